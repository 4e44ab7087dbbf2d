// The judge itself, on made-up plays of a made-up source: each row is a way
// a play can go wrong (or right), and what the judge must say of it.
#include "support/PlayJudge.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace plenkor {
namespace {

constexpr int kRate = 48000;
constexpr int64_t kSegmentFrames = kRate;  // 1 s segments
constexpr int kSegments = 5;
// The judge's default codec frame (AAC's).
constexpr int64_t kCodecFrame = 1024;

// A sound whose pitch keeps moving: no stretch of it matches another.
std::vector<float> source() {
  std::vector<float> samples;
  for (int64_t i = 0; i < kSegments * kSegmentFrames; ++i) {
    const double t = static_cast<double>(i) / kRate;
    samples.push_back(static_cast<float>(0.3 * std::sin(2 * M_PI * (300 + 40 * t) * t) + 0.1));
    samples.push_back(static_cast<float>(0.3 * std::sin(2 * M_PI * (410 + 31 * t) * t) + 0.1));
  }
  return samples;
}

test::ServedPlay served() {
  test::ServedPlay play;
  play.decoded = source();
  play.sampleRate = kRate;
  for (int k = 0; k < kSegments; ++k)
    play.segments.push_back({k, k * kSegmentFrames, kSegmentFrames});
  return play;
}

// The source's frames [from, to).
std::vector<float> frames(int64_t from, int64_t to) {
  const std::vector<float> all = source();
  return std::vector<float>(all.begin() + 2 * from, all.begin() + 2 * to);
}

std::vector<float> operator+(std::vector<float> a, const std::vector<float>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The first frames after a join differ, as a codec's overlap makes them.
std::vector<float> smeared(std::vector<float> samples, int64_t at, int64_t count) {
  for (int64_t i = 2 * at; i < 2 * (at + count) && i < static_cast<int64_t>(samples.size()); ++i)
    samples[static_cast<size_t>(i)] *= 0.5f;
  return samples;
}

const std::string kFinished = "startedPlayback(1)\nfinishedPlayback(1)\n";
const std::string kSkip2 =
    "log: [warning] Skipped fragment #2 (2000-3000 ms) of track uri x that could not be built\n";
const std::string kFailed = "trackPlaybackFailed(1) error 2\nfinishedPlayback(1)\n";

struct Row {
  const char* name;
  std::vector<float> rendered;
  std::string output;
  int exitStatus;
  test::PlayAllowance allowance;
  bool accounted;
  // A part of a problem the verdict must name ("" for none).
  const char* says;
  bool hung = false;
};

test::PlayAllowance allowing(bool skip, bool failure, int64_t notBefore = 0) {
  test::PlayAllowance allowance;
  allowance.skip = skip;
  allowance.failure = failure;
  allowance.healthy = !skip && !failure;
  allowance.failureNotBefore = notBefore;
  return allowance;
}

TEST(PlayJudgeTest, AccountsForEveryFrameOrNamesWhatIsNot) {
  const int64_t end = kSegments * kSegmentFrames;
  const int64_t lost = 2 * kSegmentFrames + 9600;  // 200 ms into segment #2
  const Row rows[] = {
      {"healthy", frames(0, end), kFinished, 0, allowing(false, false), true, ""},
      {"healthy, the codec's own end a frame short", frames(0, end - 700), kFinished, 0,
       allowing(false, false), true, ""},
      {"a warning in a healthy play", frames(0, end), "log: [warning] slow\n" + kFinished, 0,
       allowing(false, false), false, "a warning of a healthy play"},
      {"an announced skip of exactly one segment, the join smeared",
       smeared(frames(0, 2 * kSegmentFrames) + frames(3 * kSegmentFrames, end), 2 * kSegmentFrames,
               1500),
       kSkip2 + kFinished, 0, allowing(true, false), true, ""},
      {"the same skip untold", frames(0, 2 * kSegmentFrames) + frames(3 * kSegmentFrames, end),
       kFinished, 0, allowing(true, false), false, "no skip of it was told"},
      {"a skip where none may be", frames(0, 2 * kSegmentFrames) + frames(3 * kSegmentFrames, end),
       kSkip2 + kFinished, 0, allowing(false, true), false, "segments were passed over"},
      {"a skip told, 200 ms more lost",
       frames(0, 2 * kSegmentFrames) + frames(3 * kSegmentFrames + 9600, end), kSkip2 + kFinished,
       0, allowing(true, false), false, "no whole segment"},
      // The codec's own frame is no tolerance of a skip's length, even with
      // the join smeared.
      {"a skip told, one codec frame more lost",
       smeared(frames(0, 2 * kSegmentFrames) + frames(3 * kSegmentFrames + kCodecFrame, end),
               2 * kSegmentFrames, 1500),
       kSkip2 + kFinished, 0, allowing(true, false), false, "no whole segment"},
      {"a skip told, one codec frame of the segment heard",
       smeared(frames(0, 2 * kSegmentFrames) + frames(3 * kSegmentFrames - kCodecFrame, end),
               2 * kSegmentFrames, 1500),
       kSkip2 + kFinished, 0, allowing(true, false), false, "no whole segment"},
      {"200 ms lost, nothing told", frames(0, lost) + frames(lost + 9600, end), kFinished, 0,
       allowing(true, true), false, "no whole segment"},
      {"a resume that repeats 100 ms", frames(0, lost) + frames(lost - 4800, end), kFinished, 0,
       allowing(true, true), false, "repeats"},
      {"noise heard", frames(0, lost) + std::vector<float>(2 * 20000, 0.9f) + frames(lost, end),
       kFinished, 0, allowing(true, true), false, "no stretch of the source"},
      {"the tail after one failure", frames(0, 3 * kSegmentFrames), kFailed, 2,
       allowing(false, true, 3 * kSegmentFrames), true, ""},
      {"the tail lost with no failure", frames(0, 3 * kSegmentFrames), kFinished, 0,
       allowing(true, true), false, "no failure was told"},
      {"a failure that lost what had arrived", frames(0, 2 * kSegmentFrames), kFailed, 2,
       allowing(false, true, 3 * kSegmentFrames), false, "lost audio that had arrived"},
      {"a failure with exit status 0", frames(0, 3 * kSegmentFrames), kFailed, 0,
       allowing(false, true), false, "exit status 0"},
      {"an error record of a play that played on", frames(0, end),
       "log: [error] Request failed\n" + kFinished, 0, allowing(false, false), false,
       "an error of a healthy play"},
      {"a hang", frames(0, 2 * kSegmentFrames), "startedPlayback(1)\n", 137, allowing(true, true),
       false, "the watchdog", true},
      {"the first segment skipped and told", frames(kSegmentFrames, end),
       "log: [warning] Skipped fragment #0 (0-1000 ms) of track uri x\n" + kFinished, 0,
       allowing(true, false), true, ""},
      {"a skip told with a wrong span",
       frames(0, 2 * kSegmentFrames) + frames(3 * kSegmentFrames, end),
       "log: [warning] Skipped fragment #2 (8000--4000000000000000 ms) of track uri x\n" +
           kFinished,
       0, allowing(true, false), false, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::PlayOutcome outcome;
    outcome.rendered = row.rendered;
    outcome.output = row.output;
    outcome.exitStatus = row.exitStatus;
    outcome.hung = row.hung;
    const test::PlayVerdict verdict = test::judgePlay(served(), outcome, row.allowance);
    EXPECT_EQ(verdict.accounted(), row.accounted) << verdict.text();
    if (*row.says != '\0') {
      EXPECT_NE(verdict.text().find(row.says), std::string::npos) << verdict.text();
    }
  }
}

// With the metrics in view, each skip needs exactly one metric of its segment.
TEST(PlayJudgeTest, ASkipNeedsOneMetricOfItsSegmentWhenMetricsAreSeen) {
  test::PlayOutcome outcome;
  outcome.rendered =
      frames(0, 2 * kSegmentFrames) + frames(3 * kSegmentFrames, kSegments * kSegmentFrames);
  outcome.output = kSkip2 + kFinished;
  outcome.skipMetrics = std::vector<test::SkipMetric>{{2, 1000}};
  EXPECT_TRUE(test::judgePlay(served(), outcome, allowing(true, false)).accounted());
  outcome.skipMetrics = std::vector<test::SkipMetric>{{3, 1000}};
  const test::PlayVerdict verdict = test::judgePlay(served(), outcome, allowing(true, false));
  EXPECT_NE(verdict.text().find("0 skip metrics of segment #2"), std::string::npos)
      << verdict.text();
}

// Resampled audio: the decode already leaves the skipped segment out, so the
// play must sound like it throughout, settling at the join, and the segment
// must have been told skipped once.
TEST(PlayJudgeTest, ASegmentLeftOutOfTheDecodeMustHaveBeenToldSkipped) {
  const int64_t end = kSegments * kSegmentFrames;
  test::ServedPlay without = served();
  without.decoded = frames(0, 2 * kSegmentFrames) + frames(3 * kSegmentFrames, end);
  without.segments.clear();
  without.leftOut = {{2, 2 * kSegmentFrames, kSegmentFrames}};
  test::PlayOutcome outcome;
  outcome.rendered = smeared(without.decoded, 2 * kSegmentFrames, 1500);
  outcome.output = kSkip2 + kFinished;
  EXPECT_TRUE(test::judgePlay(without, outcome, allowing(true, false)).accounted());
  outcome.output = kFinished;
  const test::PlayVerdict untold = test::judgePlay(without, outcome, allowing(true, false));
  EXPECT_NE(untold.text().find("no skip of it was told"), std::string::npos) << untold.text();
  // A codec frame more or less passed over than the segment: no settling
  // of the join accounts for it.
  outcome.output = kSkip2 + kFinished;
  for (const int64_t off : {kCodecFrame, -kCodecFrame}) {
    SCOPED_TRACE(off);
    outcome.rendered =
        smeared(frames(0, 2 * kSegmentFrames) + frames(3 * kSegmentFrames + off, end),
                2 * kSegmentFrames, 1500);
    const test::PlayVerdict verdict = test::judgePlay(without, outcome, allowing(true, false));
    EXPECT_FALSE(verdict.accounted());
    EXPECT_EQ(verdict.text().find("no skip of it was told"), std::string::npos) << verdict.text();
  }
  // Smeared away from any join: a fault of its own.
  outcome.rendered = smeared(without.decoded, kSegmentFrames, 1500);
  const test::PlayVerdict smearedElsewhere =
      test::judgePlay(without, outcome, allowing(true, false));
  EXPECT_NE(smearedElsewhere.text().find("with nothing missing"), std::string::npos)
      << smearedElsewhere.text();
}

}  // namespace
}  // namespace plenkor
