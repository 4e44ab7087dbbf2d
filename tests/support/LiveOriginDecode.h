// ffmpeg's decode of what the loopback live origin served: the segments a
// player asked for, joined after the initialisation segment, as the
// reference that the rendered output of a live track is held to.
#pragma once

#include "support/MediaTool.h"
#include "support/PcmSamples.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace plenkor {
namespace test {

// The initialisation segment of the origin's stream `name` (representation
// 0) in `folder`, then the segments whose file names end in `numbers`,
// joined into the file `joined` and decoded to interleaved stereo floats.
// Nothing before the stream's time zero is kept: the edit list puts the
// encoder's priming there, and a player starting at the first segment drops
// it, where ffmpeg would otherwise shift the timeline to start at the
// priming and keep it.
inline std::vector<float> liveSegmentsDecode(const std::string& folder, const std::string& name,
                                             const std::vector<std::string>& numbers,
                                             const std::string& joined) {
  std::string bytes = readFileBytes(folder + "/" + name + "-init-0.m4s");
  for (const std::string& number : numbers)
    bytes += readFileBytes(folder + "/" + name + "-chunk-0-" + number + ".m4s");
  EXPECT_TRUE(writeFileBytes(joined, bytes));
  const ProgramResult decoded = runFfmpeg({"-copyts", "-i", joined, "-map", "0:a:0", "-af",
                                           "atrim=start=0", "-f", "f32le", "-ac", "2", "-"});
  EXPECT_TRUE(decoded.succeeded()) << joined;
  return pcmFloats(decoded.output);
}

}  // namespace test
}  // namespace plenkor
