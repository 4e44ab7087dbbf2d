// A stream to one audio device in shared mode: its format, its buffer, its
// event, its start and stop, and the services that come with it.
//
// Calls may come from two threads at once: the thread that opens, starts and
// stops the stream, and the render thread that asks for the padding and
// fills the buffer. Once the device is gone every call answers
// AUDCLNT_E_DEVICE_INVALIDATED.
#pragma once

#include "platform/audio/AudioDeviceTypes.h"
#include "platform/audio/AudioResult.h"
#include "platform/audio/DeviceMixFormat.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace plenkor {

class AudioEvent;
class AudioRenderClient;
class AudioSessionControl;
class SimpleAudioVolume;

class AudioClient {
 public:
  virtual ~AudioClient() = default;

  // The format the device mixes in; shared-mode streams use it as it is.
  virtual AudioResult getMixFormat(DeviceMixFormat& format) = 0;
  // kOk when the stream could be opened in the format, else
  // AUDCLNT_E_UNSUPPORTED_FORMAT.
  virtual AudioResult isFormatSupported(AudioShareMode mode, const DeviceMixFormat& format) = 0;
  // bufferDuration in 100-nanosecond units; 0 asks for the device's default.
  // periodicity must be 0 in shared mode.
  virtual AudioResult initialize(AudioShareMode mode, uint32_t streamFlags, int64_t bufferDuration,
                                 int64_t periodicity, const DeviceMixFormat& format) = 0;

  // Frames the buffer holds in all.
  virtual AudioResult getBufferSize(uint32_t& frames) = 0;
  // Frames written and not yet played.
  virtual AudioResult getCurrentPadding(uint32_t& frames) = 0;
  // The event to signal when buffer space is free (event-callback streams).
  virtual AudioResult setEventHandle(std::shared_ptr<AudioEvent> event) = 0;

  virtual AudioResult start() = 0;
  // Pauses playing; what is queued stays until reset.
  virtual AudioResult stop() = 0;
  // Drops what is queued; only while stopped.
  virtual AudioResult reset() = 0;

  virtual AudioResult getRenderClient(std::shared_ptr<AudioRenderClient>& renderClient) = 0;
  virtual AudioResult getSimpleAudioVolume(std::shared_ptr<SimpleAudioVolume>& volume) = 0;
  virtual AudioResult getSessionControl(std::shared_ptr<AudioSessionControl>& control) = 0;
  // The renderer has new frames to write. A device that plays as fast as it
  // is fed signals its event at once when it was waiting for them; a device
  // that plays in real time keeps its period and ignores this. Any thread;
  // never blocks.
  virtual void onDataQueued() {}
  // At the end of what is to be played, before the stream is stopped: waits
  // until the device has played what it was given, never longer than that
  // takes and a margin (a device whose clock stands still must not hold the
  // caller). No render thread may run meanwhile. A device that plays what
  // it is given at once has nothing to wait for.
  virtual AudioResult playOut() { return audio_result::kOk; }
  // Once the device is gone, or stopped to be replaced: the frames it was
  // given and never played, in order, in the mix format (what it held when
  // it went, by its own count at the last look). A device whose frames are
  // heard as they are released (a file) has none. Taken once; any thread,
  // after the render thread stopped calling in.
  virtual std::vector<uint8_t> takeUnplayed() { return {}; }
};

}  // namespace plenkor
