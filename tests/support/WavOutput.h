// What a program rendered through the wav: or wav-fast: device.
#pragma once

#include <cstdint>
#include <string>

namespace plenkor {
namespace test {

// Stereo frames of the 32-bit float WAV from its first sample that is not
// silent to its end: the device plays silence before the first track, so this
// is what the tracks filled. -1 when ffmpeg cannot read the file.
int64_t wavFramesFromFirstSound(const std::string& wavPath);

// Stereo frames of the 32-bit float WAV in which any sample is not silent:
// with signals that never touch zero, the frames the tracks filled, however
// much silence the device played between them. -1 when ffmpeg cannot read
// the file.
int64_t wavSoundingFrames(const std::string& wavPath);

// Frames in the last run of frames that are not silent: with signals that
// never touch zero, the last track heard. -1 when ffmpeg cannot read the file.
int64_t wavLastSoundingRun(const std::string& wavPath);

}  // namespace test
}  // namespace plenkor
