/*
 * Builds the record of stored track counts. It starts from the base constructor that adds no
 * attributes, then fills in the source attributes and the five counts itself.
 */
#include "metrics/DownloadInfoEvent.h"

namespace plenkor {

DownloadInfoEvent::DownloadInfoEvent(const std::string& contentSubscriptionMode,
                                     uint32_t lowQualityTrackCount,
                                     uint32_t mediumQualityTrackCount,
                                     uint32_t highQualityTrackCount, uint32_t hdQualityTrackCount,
                                     uint32_t uhdQualityTrackCount)
    : DownloadEvent("downloadInfo"),
      mContentSubscriptionMode(contentSubscriptionMode),
      mLowQualityTrackCount(lowQualityTrackCount),
      mMediumQualityTrackCount(mediumQualityTrackCount),
      mHighQualityTrackCount(highQualityTrackCount),
      mHdQualityTrackCount(hdQualityTrackCount),
      mUhdQualityTrackCount(uhdQualityTrackCount) {
  // Needed here because the short base constructor adds nothing; without it the event would carry
  // no counts.
  DownloadInfoEvent::addCommonAttributes();
}

// Replaces the base version without calling it, which keeps out the quality, background flag and
// identifier.
void DownloadInfoEvent::addCommonAttributes() {
  // This is the class's own copy of the mode; the base's private field of the same name stays
  // empty here.
  addSourceAttributes(mContentSubscriptionMode);
  addAttribute("lowQualityTrackCount", std::to_string(mLowQualityTrackCount));
  addAttribute("mediumQualityTrackCount", std::to_string(mMediumQualityTrackCount));
  addAttribute("highQualityTrackCount", std::to_string(mHighQualityTrackCount));
  addAttribute("hdQualityTrackCount", std::to_string(mHdQualityTrackCount));
  addAttribute("uhdQualityTrackCount", std::to_string(mUhdQualityTrackCount));
}

}  // namespace plenkor
