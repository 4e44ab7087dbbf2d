// Small value types shared by the audio device layer's interfaces.
#pragma once

#include <cstdint>

namespace plenkor {

enum class AudioDataFlow : int32_t { kRender = 0, kCapture = 1 };

// The three roles a device can be the default for.
enum class AudioDeviceRole : int32_t { kConsole = 0, kMultimedia = 1, kCommunications = 2 };

enum class AudioShareMode : int32_t { kShared = 0, kExclusive = 1 };

// Why a session ended.
enum class AudioSessionDisconnectReason : int32_t {
  kDeviceRemoval = 0,
  kServerShutdown = 1,
  kFormatChanged = 2,
  kSessionLogoff = 3,
  kSessionDisconnected = 4,
  kExclusiveModeOverride = 5,
};

// Stream flags of AudioClient::initialize.
namespace audio_stream_flags {
// The client signals the event given with setEventHandle when buffer space is free.
constexpr uint32_t kEventCallback = 0x00040000;
// The session's volume and mute are not remembered for the next run.
constexpr uint32_t kNoPersist = 0x00080000;
}  // namespace audio_stream_flags

// Flags of AudioRenderClient::releaseBuffer.
namespace audio_buffer_flags {
// The released frames are played as silence whatever the buffer holds.
constexpr uint32_t kSilent = 0x2;
}  // namespace audio_buffer_flags

// Identifies who changed a session's volume, so that a program can tell its
// own changes from others when it is notified.
struct AudioEventContext {
  uint64_t high = 0;
  uint64_t low = 0;
};

inline bool operator==(const AudioEventContext& lhs, const AudioEventContext& rhs) {
  return lhs.high == rhs.high && lhs.low == rhs.low;
}
inline bool operator!=(const AudioEventContext& lhs, const AudioEventContext& rhs) {
  return !(lhs == rhs);
}

}  // namespace plenkor
