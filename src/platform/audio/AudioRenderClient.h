// Writes frames into an audio client's buffer.
#pragma once

#include "platform/audio/AudioResult.h"

#include <cstdint>

namespace plenkor {

class AudioRenderClient {
 public:
  virtual ~AudioRenderClient() = default;

  // Hands out room for `frames` frames in the client's mix format. No more
  // than the buffer size minus the padding may be asked for; a request of 0
  // succeeds and leaves data untouched. One request at a time.
  virtual AudioResult getBuffer(uint32_t frames, uint8_t** data) = 0;
  // Queues the first `frames` frames of the last request for playing;
  // audio_buffer_flags::kSilent plays them as silence.
  virtual AudioResult releaseBuffer(uint32_t frames, uint32_t flags) = 0;
};

}  // namespace plenkor
