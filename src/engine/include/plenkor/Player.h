// The player: the host's interface to the playback engine, made by
// PlayerFactory::create and unusable until init has returned success.
//
// Threads: the host calls every operation from its own threads. Init, the
// commands and shutdown must not run concurrently; the engine serialises them.
// The not-initialised report of an operation (the playback listener's
// trackPlaybackFailed with sequence id 0 and kEngineNotInitialized) runs on
// the calling thread, before the operation returns.
#pragma once

#include <plenkor/ClientInfo.h>
#include <plenkor/EngineError.h>
#include <plenkor/Export.h>
#include <plenkor/PlayerConfig.h>

#include <cstdint>
#include <string>

namespace plenkor {

class PLENKOR_EXPORT Player {
 public:
  virtual ~Player();

  // Brings up the engine's services with the host's configuration.
  // equalizerBandLayout: 0 five bands, 1 ten bands. Results: kNoError;
  // kInvalidConfiguration for a configuration path that cannot be excluded
  // from backup, an empty device type id, device id or application version,
  // or a second init on an engine that already holds its audio pipeline; the
  // audio driver's own error when the device cannot be opened (the engine
  // then stays uninitialised).
  virtual EngineError init(const PlayerConfig& config, const ClientInfo& clientInfo,
                           int32_t equalizerBandLayout) = 0;

  // 1 before init; the "zarnel.playbackEngine.queueSizeHint" setting after.
  virtual int32_t getQueueSizeHint() = 0;
  // True while nothing plays; reports not initialised before init.
  virtual bool isPaused() = 0;

  // Whether the track string can be played at all: a "file" track when its
  // file really decodes, any other track when its scheme is one the engine
  // plays. Needs no engine; never throws for bad input.
  static bool isPlayable(const std::string& trackUri);
};

}  // namespace plenkor
