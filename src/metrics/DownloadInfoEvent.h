// The metrics record of how many tracks are stored at each quality.
#pragma once

#include "metrics/DownloadEvent.h"

#include <cstdint>
#include <string>

namespace plenkor {

// "downloadInfo", version "1": "source", "downloadSource",
// "contentSubscriptionMode" and the five counts; no quality, no background
// flag and no identifier, since it is about no single download.
class DownloadInfoEvent : public DownloadEvent {
 public:
  DownloadInfoEvent(const std::string& contentSubscriptionMode, uint32_t lowQualityTrackCount,
                    uint32_t mediumQualityTrackCount, uint32_t highQualityTrackCount,
                    uint32_t hdQualityTrackCount, uint32_t uhdQualityTrackCount);

  void addCommonAttributes() override;

 private:
  std::string mContentSubscriptionMode;
  uint32_t mLowQualityTrackCount;
  uint32_t mMediumQualityTrackCount;
  uint32_t mHighQualityTrackCount;
  uint32_t mHdQualityTrackCount;
  uint32_t mUhdQualityTrackCount;
};

}  // namespace plenkor
