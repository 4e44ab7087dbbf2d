#include "support/PlayJudge.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>

namespace plenkor {
namespace test {

namespace {

// Frames compared to place a stretch of rendered audio in the source: long
// enough that no other place of a sound that keeps changing matches.
constexpr int64_t kProbeFrames = 4096;
// Fewer frames than this left to compare cannot place a stretch.
constexpr int64_t kShortestProbe = 256;

std::string seconds(int64_t frames, int rate) {
  char text[64];
  std::snprintf(text, sizeof text, "%.3f s", static_cast<double>(frames) / rate);
  return text;
}

std::string span(int64_t from, int64_t to, int rate) {
  return "frames " + std::to_string(from) + "-" + std::to_string(to) + " (" + seconds(from, rate) +
         " to " + seconds(to, rate) + ", " + seconds(to - from, rate) + ")";
}

struct Frames {
  const std::vector<float>& samples;
  int64_t size() const { return static_cast<int64_t>(samples.size() / 2); }
};

class Aligner {
 public:
  Aligner(const std::vector<float>& heard, const std::vector<float>& source, double noise)
      : mHeard{heard}, mSource{source}, mNoise(noise) {}

  int64_t heardFrames() const { return mHeard.size(); }
  int64_t sourceFrames() const { return mSource.size(); }

  bool same(int64_t h, int64_t s) const {
    const auto at = [](const Frames& frames, int64_t frame, int channel) {
      return frames.samples[static_cast<size_t>(2 * frame + channel)];
    };
    return std::fabs(at(mHeard, h, 0) - at(mSource, s, 0)) < mNoise &&
           std::fabs(at(mHeard, h, 1) - at(mSource, s, 1)) < mNoise;
  }

  // The frames from heard `h` and source `s` on that are the same.
  int64_t run(int64_t h, int64_t s) const {
    int64_t length = 0;
    while (h + length < mHeard.size() && s + length < mSource.size() &&
           same(h + length, s + length))
      ++length;
    return length;
  }

  // The first source frame in [from, to] where the heard frames from `h` on
  // lie, compared over a probe; none when no place fits or too little is left.
  std::optional<int64_t> place(int64_t h, int64_t from, int64_t to) const {
    const int64_t probe = std::min(kProbeFrames, mHeard.size() - h);
    if (probe < kShortestProbe) return std::nullopt;
    to = std::min(to, mSource.size() - probe);
    for (int64_t s = std::max<int64_t>(from, 0); s <= to; ++s) {
      int64_t k = 0;
      while (k < probe && same(h + k, s + k)) ++k;
      if (k == probe) return s;
    }
    return std::nullopt;
  }

 private:
  Frames mHeard;
  Frames mSource;
  double mNoise;
};

struct SkipWarning {
  int32_t index;
  int64_t fromMs;
  int64_t toMs;
  std::string line;
  bool matched = false;
};

size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

}  // namespace

std::string PlayVerdict::text() const {
  std::string out;
  for (const std::string& problem : problems) out += problem + "\n";
  return out;
}

PlayVerdict judgePlay(const ServedPlay& served, const PlayOutcome& outcome,
                      const PlayAllowance& allowance) {
  PlayVerdict verdict;
  auto& problems = verdict.problems;
  const int rate = served.sampleRate;
  const int64_t settle = 2 * served.codecFrame;

  // The records and the events.
  std::vector<std::string> warnings;
  std::vector<std::string> errors;
  std::vector<SkipWarning> skipWarnings;
  {
    std::istringstream lines(outcome.output);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.rfind("log: ", 0) != 0) continue;
      if (line.find("[error]") != std::string::npos) errors.push_back(line);
      if (line.find("[warning]") == std::string::npos) continue;
      const size_t skipped = line.find("Skipped fragment #");
      if (skipped == std::string::npos) {
        warnings.push_back(line);
        continue;
      }
      SkipWarning warning{-1, 0, 0, line};
      long long fromMs = 0;
      long long toMs = 0;
      int index = -1;
      if (std::sscanf(line.c_str() + skipped, "Skipped fragment #%d (%lld-%lld ms)", &index,
                      &fromMs, &toMs) == 3) {
        warning.index = index;
        warning.fromMs = fromMs;
        warning.toMs = toMs;
      } else {
        problems.push_back("a skip warning that names no span: " + line);
      }
      skipWarnings.push_back(warning);
    }
  }
  const size_t failures = occurrences(outcome.output, "trackInitFailed(") +
                          occurrences(outcome.output, "trackPlaybackFailed(");
  const bool finished = outcome.output.find("finishedPlayback(") != std::string::npos;
  verdict.failed = failures > 0;

  if (outcome.hung) problems.push_back("the play hung: the watchdog ended it");
  if (failures > 1) problems.push_back(std::to_string(failures) + " failures told of one track");
  if (failures > 0 && !allowance.failure) problems.push_back("the track failed");
  if (!outcome.hung) {
    const int expected = failures == 0 ? 0 : 2;
    if (outcome.exitStatus != expected) {
      problems.push_back("exit status " + std::to_string(outcome.exitStatus) + " after " +
                         std::to_string(failures) + " failures told (expected " +
                         std::to_string(expected) + ")");
    }
    // A track that never started ends with its failure.
    const bool initFailed = outcome.output.find("trackInitFailed(") != std::string::npos;
    if (!finished && !initFailed) problems.push_back("no end of playback told");
  }

  // Every rendered frame placed in the source, run by run.
  const Aligner aligner(outcome.rendered, served.decoded, served.codecNoise);
  struct Gap {
    int64_t from;  // the source frame where the run before it diverged
    int64_t frames;
  };
  std::vector<Gap> gaps;
  int64_t h = 0;
  int64_t s = 0;
  int64_t heardEnd = 0;  // the source frame after the last one heard
  bool lost = false;     // rendered audio that is no part of the source
  const int64_t maxGap = aligner.sourceFrames();
  while (h < aligner.heardFrames()) {
    // Where the audio from `h` lies: right on, or after a settling of the
    // codec's own frames that the overlap of a join makes differ.
    std::optional<int64_t> at = aligner.place(h, s, s + maxGap);
    int64_t from = h;
    if (!at) {
      const int64_t settled = std::min(h + settle, aligner.heardFrames());
      const std::optional<int64_t> later = settled < aligner.heardFrames()
                                               ? aligner.place(settled, s, s + maxGap + settle)
                                               : std::nullopt;
      if (later && *later - settle >= s) {
        at = *later - settle;
        from = settled;
      } else if (later) {
        problems.push_back("audio heard again: from rendered frame " + std::to_string(h) +
                           " the source's " + span(*later - settle, s, rate) + " repeats");
        lost = true;
        break;
      } else if (const std::optional<int64_t> earlier = settled < aligner.heardFrames()
                                                            ? aligner.place(settled, 0, s)
                                                            : std::nullopt) {
        problems.push_back("audio heard again: from rendered frame " + std::to_string(h) +
                           " the source's " + span(*earlier - (settled - h), s, rate) + " repeats");
        lost = true;
        break;
      } else if (aligner.heardFrames() - h <= settle && h > 0) {
        // The last frames of a healthy decode: the codec's own end.
        break;
      } else {
        problems.push_back("rendered audio from frame " + std::to_string(h) + " (" +
                           seconds(h, rate) + ", " + seconds(aligner.heardFrames() - h, rate) +
                           " of it) is no stretch of the source after " + seconds(s, rate));
        lost = true;
        break;
      }
    }
    const bool atJoin = std::any_of(
        served.leftOut.begin(), served.leftOut.end(), [&](const ServedSegment& segment) {
          return *at >= segment.firstFrame - settle && *at <= segment.firstFrame + settle;
        });
    if (*at > s) {
      gaps.push_back({s, *at - s});
    } else if (from != h && !atJoin) {
      problems.push_back("rendered " + span(h, from, rate) + " differ from the source at " +
                         seconds(s, rate) + " with nothing missing");
    }
    const int64_t mapped = *at + (from - h);
    const int64_t length = aligner.run(from, mapped);
    h = from + length;
    s = mapped + length;
    heardEnd = s;
    if (length == 0) {
      problems.push_back("no frame placed at rendered frame " + std::to_string(from));
      lost = true;
      break;
    }
  }
  if (!lost && h < aligner.heardFrames() && aligner.heardFrames() - h > settle) {
    problems.push_back("rendered " + span(h, aligner.heardFrames(), rate) +
                       " past the source's end");
  }

  // The segments left out of what must be heard: each told once.
  const auto expectTold = [&](const ServedSegment& segment) {
    ++verdict.skips;
    const auto warning =
        std::find_if(skipWarnings.begin(), skipWarnings.end(),
                     [&](const SkipWarning& each) { return each.index == segment.index; });
    if (warning == skipWarnings.end()) {
      problems.push_back("segment #" + std::to_string(segment.index) + " (" +
                         span(segment.firstFrame, segment.firstFrame + segment.frames, rate) +
                         ") was never heard, and no skip of it was told");
      return;
    }
    warning->matched = true;
    const double spanMs = static_cast<double>(segment.frames) * 1000.0 / rate;
    const double frameMs = static_cast<double>(served.codecFrame) * 1000.0 / rate;
    if (std::fabs(static_cast<double>(warning->toMs - warning->fromMs) - spanMs) > frameMs + 1) {
      problems.push_back("the skip of segment #" + std::to_string(segment.index) +
                         " told a span of " + std::to_string(warning->toMs - warning->fromMs) +
                         " ms, not " + std::to_string(static_cast<int64_t>(std::lround(spanMs))) +
                         " ms: " + warning->line);
    }
    if (outcome.skipMetrics) {
      const auto metrics =
          std::count_if(outcome.skipMetrics->begin(), outcome.skipMetrics->end(),
                        [&](const SkipMetric& metric) { return metric.index == segment.index; });
      if (metrics != 1) {
        problems.push_back(std::to_string(metrics) + " skip metrics of segment #" +
                           std::to_string(segment.index));
      }
    }
  };
  if (!served.leftOut.empty() && !allowance.skip) {
    problems.push_back("segments were passed over: " + std::to_string(served.leftOut.size()));
  }
  for (const ServedSegment& segment : served.leftOut) expectTold(segment);

  // Each gap: one announced skip of exactly the segments it spans.
  for (const Gap& gap : gaps) {
    // The divergence may show a little after the gap's start: the first
    // frame after it keeps the tail of the one before it.
    const auto first = std::find_if(
        served.segments.begin(), served.segments.end(), [&](const ServedSegment& segment) {
          return segment.firstFrame <= gap.from && segment.firstFrame >= gap.from - settle;
        });
    int64_t covered = 0;
    std::vector<const ServedSegment*> spanned;
    for (auto each = first; each != served.segments.end() && covered < gap.frames; ++each) {
      covered += each->frames;
      spanned.push_back(&*each);
    }
    const std::string where = span(gap.from, gap.from + gap.frames, rate);
    if (first == served.segments.end() || covered != gap.frames) {
      problems.push_back("the source's " + where +
                         " was never heard, and is no whole segment or run of segments");
      continue;
    }
    if (!allowance.skip) problems.push_back("segments were passed over: " + where);
    for (const ServedSegment* segment : spanned) expectTold(*segment);
  }
  std::map<int32_t, size_t> told;
  for (const SkipWarning& warning : skipWarnings) {
    if (warning.index >= 0 && ++told[warning.index] > 1) {
      problems.push_back("the skip of segment #" + std::to_string(warning.index) +
                         " told again: " + warning.line);
    } else if (!warning.matched) {
      problems.push_back("a skip was told of a segment that was heard, or of no whole one: " +
                         warning.line);
    }
  }

  // The tail not heard: the codec's own end, or what followed one failure.
  if (!lost) {
    const int64_t tail = aligner.sourceFrames() - heardEnd;
    if (tail > settle) {
      const std::string where = span(heardEnd, aligner.sourceFrames(), rate);
      if (failures == 0) {
        problems.push_back("the source's last " + where +
                           " were never heard, and no failure was told");
      } else if (heardEnd + settle < allowance.failureNotBefore) {
        problems.push_back("the failure lost audio that had arrived: the source's " +
                           span(heardEnd, allowance.failureNotBefore, rate) + " was never heard");
      }
    }
  }

  // The records: none from a healthy play, no error from one that played on.
  if (allowance.healthy) {
    for (const std::string& line : warnings)
      problems.push_back("a warning of a healthy play: " + line);
    for (const std::string& line : errors)
      problems.push_back("an error of a healthy play: " + line);
  } else if (failures == 0) {
    for (const std::string& line : errors)
      problems.push_back("an error of a play that played on: " + line);
  }
  return verdict;
}

}  // namespace test
}  // namespace plenkor
