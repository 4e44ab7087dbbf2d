// What a Track and its builder need of the track's packet reader and packet
// decoder pair: the reader reads the prebuffer controller's fragments, the
// decoder decodes them. The Track drives both through this one interface and
// hears from them through its signals, all on the main thread.
#pragma once

#include "core/Error.h"
#include "decode/AudioDriver.h"

#include <plenkor/AudioAttributes.h>
#include <plenkor/PlayerAudioQuality.h>

#include <boost/signals2/signal.hpp>

#include <cstdint>
#include <functional>
#include <memory>

namespace plenkor {

class TrackComponentFetchResults;
class TrackManifest;

class TrackDecoder {
 public:
  using FirstFragmentCallback =
      std::function<void(const Error&, const TrackComponentFetchResults&)>;
  using AttributesCallback = std::function<void(const AudioAttributes&)>;

  virtual ~TrackDecoder() = default;

  // The reader's signals: a fragment became current (index, new fragment,
  // caused by a seek, its quality); loading a fragment failed; the reader's
  // codec context is to be taken again (flag, seeking); a seek that asked for
  // notification finished (position ms); the manifest must be refreshed
  // (retry).
  boost::signals2::signal<void(uint32_t, bool, bool, PlayerAudioQuality)> mFragmentChangedSignal;
  boost::signals2::signal<void(const Error&)> mLoadFailedSignal;
  boost::signals2::signal<void(bool, bool)> mCodecRefreshSignal;
  boost::signals2::signal<void(int64_t)> mSeekFinishedSignal;
  boost::signals2::signal<void(bool)> mRefreshManifestSignal;
  // The decoder could not decode a frame.
  boost::signals2::signal<void(const Error&)> mDecoderFailureSignal;

  // Loads the reader's start fragment and reports the outcome once.
  virtual void loadFirstFragment(FirstFragmentCallback onReady) = 0;
  // The decoder's own initialisation result.
  virtual Error initialize() = 0;
  virtual void setAttributesCallback(AttributesCallback callback) = 0;

  virtual bool hasCodecContext() const = 0;
  virtual int64_t getPosition() const = 0;
  virtual int64_t getDuration() const = 0;
  virtual bool isAtLastPacket() const = 0;
  virtual int32_t getBitrate() const = 0;
  // The start, in ms, of the current fragment's clip range; 0 without one.
  virtual int64_t getClipStartMs() const = 0;

  // False when the position maps to no fragment; `deferred` comes back true
  // when the target fragment must be loaded first.
  virtual bool seek(int64_t positionMs, bool notifyWhenFinished, bool& deferred) = 0;
  virtual void setOutputFormat(const AudioDriver::AudioFormat& format) = 0;
  virtual void setRangeFlag(bool enabled) = 0;
  virtual void raiseTargetToMax() = 0;
  virtual void notifyPaused() = 0;
  virtual void notifyResumed() = 0;

  // What the Track's refresh and accounting need of the reader; a decoder
  // side without a streaming controller keeps these defaults.
  // The refreshed (or, after a failure, the same) manifest.
  virtual void setManifest(const std::shared_ptr<TrackManifest>& /*manifest*/, bool /*retry*/) {}
  // Answers the end, in ms, of what the controller has buffered.
  virtual int64_t setQualitySetting(int32_t /*setting*/) { return 0; }
  virtual bool isSeekPending() const { return false; }
  virtual void startRebuffer() {}
};

}  // namespace plenkor
