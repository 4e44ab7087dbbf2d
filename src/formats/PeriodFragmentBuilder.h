// The fragment builder of a Period that starts its audio afresh: another
// encode, whose packets count their times from its own start, which lies
// `startMs` into the track. Its times are moved to the track's timeline, so
// that positions, seeks and the manifest's fragment times run on across the
// Period's start. The encode's own start (its edit list's lead-in) is its
// own, not the track's first encode's. Used by one thread at a time, as its
// base.
#pragma once

#include "decode/FragmentBuilder.h"

#include <cstdint>
#include <optional>

namespace plenkor {

class PeriodFragmentBuilder : public FragmentBuilder {
 public:
  explicit PeriodFragmentBuilder(int64_t startMs) : mStartMs(startMs) {}
  ~PeriodFragmentBuilder() override;

  std::shared_ptr<AVPacket> readNextPacket(int& status, int64_t& timeMs) override;

 protected:
  int64_t timelineOffset() const override;
  // The encode's own start: its edit list puts the lead-in before 0.
  std::optional<int64_t> audibleFrom() const override { return 0; }

 private:
  int64_t mStartMs;
};

}  // namespace plenkor
