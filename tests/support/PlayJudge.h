// One judge of a play: given what was served (ffmpeg's decode of the source
// and where each segment lies in it) and what came out (the rendered PCM,
// the host's event lines and log records, the exit status), it says whether
// every part of the source is accounted for. Every rendered frame must be
// the source's, in order, across every join, resume and switch; a span of
// the source not heard is either one announced skip of exactly one
// segment's span (or a run of them) or the tail after one failure. The
// verdict lists every unaccounted span and every extra record, so that a
// failed play explains itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace plenkor {
namespace test {

// One segment (or fragment) of the source as served: its index as the
// engine counts it, and the frames of the source's decode it makes.
struct ServedSegment {
  int32_t index = 0;
  int64_t firstFrame = 0;
  int64_t frames = 0;
};

struct ServedPlay {
  // ffmpeg's decode of everything served, interleaved stereo 32-bit float,
  // lined up by its first sound as the rendered PCM is.
  std::vector<float> decoded;
  int sampleRate = 48000;
  // In play order; empty for a plain file, which has nothing to skip.
  std::vector<ServedSegment> segments;
  // The codec's own frame: after a gap, this many frames twice over may
  // differ (the first frame after a gap lacks its overlap), and the two
  // ends may differ by as much as a healthy decode's ends do.
  int64_t codecFrame = 1024;
  // The same decoder on the same packets: only float rounding differs.
  double codecNoise = 1e-4;
  // Segments already left out of `decoded`, for audio resampled on its way
  // to the device, where a skip shifts what follows by a fraction of a
  // frame: `decoded` is then what must be heard with them passed over, and
  // each must have been told skipped once. `firstFrame` is where in
  // `decoded` its join lies (the codec may settle there), `frames` its
  // length at the rendered rate.
  std::vector<ServedSegment> leftOut;
};

// What the play may do with the fault it met.
struct PlayAllowance {
  // A segment passed over, announced.
  bool skip = false;
  // One failure of the track, with every frame before it heard.
  bool failure = false;
  // No fault at all: no warning or error record either.
  bool healthy = true;
  // With a failure: the tail may begin no earlier than this frame of the
  // source (what was received before the fault); 0 for anywhere.
  int64_t failureNotBefore = 0;
};

// A skip the metrics reported: the fragment and the audio it lost.
struct SkipMetric {
  int32_t index = 0;
  int64_t skippedMs = 0;
};

struct PlayOutcome {
  // The rendered PCM, interleaved stereo, lined up by its first sound.
  std::vector<float> rendered;
  // The host's lines: listener events ("finishedPlayback(", ...) and log
  // records ("log: [warning] ...").
  std::string output;
  int exitStatus = 0;
  // The watchdog ended the play.
  bool hung = false;
  // The skip metrics, when the way the play ran can see them.
  std::optional<std::vector<SkipMetric>> skipMetrics;
};

struct PlayVerdict {
  // Empty: the play is accounted for.
  std::vector<std::string> problems;
  // What was found, for a table: heard spans, skips, the failure.
  size_t skips = 0;
  bool failed = false;
  bool accounted() const { return problems.empty(); }
  // Every problem on a line of its own.
  std::string text() const;
};

PlayVerdict judgePlay(const ServedPlay& served, const PlayOutcome& outcome,
                      const PlayAllowance& allowance);

}  // namespace test
}  // namespace plenkor
