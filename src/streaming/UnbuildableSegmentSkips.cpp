#include "streaming/UnbuildableSegmentSkips.h"

#include "core/Error.h"
#include "core/Log.h"
#include "formats/TrackManifest.h"
#include "metrics/Metrics.h"
#include "streaming/FragmentSkippedEvent.h"
#include "streaming/PrebufferController.h"

#include <algorithm>
#include <climits>
#include <stdexcept>

namespace plenkor {

namespace {

// A segment that arrived but could not be made into packets: the ones
// after it may well play.
bool isUnbuildableSegment(const Error& error) {
  switch (error.getCode()) {
    case Error::kFileFormat:
    case Error::kAudioStreamNotFound:
    case Error::kDecodeFailed:
    case Error::kFragmentBuilderFailed:
    case Error::kFragmentBuilderInitFailed:
    case Error::kFragmentNotBuilt:
    // Asked again, and broken off again: the segment never arrives whole.
    case Error::kPartialContentResponseFailed:
      return true;
    default:
      return false;
  }
}

// Consecutive segments that cannot be built, this much audio in all (in
// microseconds), fail the track: past that, nothing suggests the rest will
// play.
constexpr int64_t kMaxSkippedRunUs = 10000000;

}  // namespace

UnbuildableSegmentSkips::UnbuildableSegmentSkips(PrebufferController* controller)
    : mController(controller) {}

bool UnbuildableSegmentSkips::passOverFirst(Fragment::Ptr& failed, const Error& error,
                                            const TrackManifest* manifest) {
  // A track's only fragment passed over would leave nothing to start with.
  if (!failed || !manifest || failed->getIndex() + 1 >= manifest->getFragmentCount()) return false;
  if (!passOver(failed, error, manifest)) return false;
  mPassedOverFirst = true;
  return true;
}

bool UnbuildableSegmentSkips::passOver(Fragment::Ptr& failed, const Error& error,
                                       const TrackManifest* manifest) {
  // Kept until the controller was asked to load on, after `failed` is emptied.
  const Fragment::Ptr fragment = failed;
  if (!fragment || !isUnbuildableSegment(error)) return false;
  const char* why =
      error == Error::kPartialContentResponseFailed ? "never arrived whole" : "could not be built";
  if (!admit(*fragment, error, manifest, why)) return false;
  failed.reset();
  // An error fragment starts no loading of its own: the one after it must.
  mController->loadMoreIfNeeded();
  return true;
}

bool UnbuildableSegmentSkips::passOverUndecodable(const Fragment& fragment, int64_t startMs,
                                                  int64_t lostUs, bool last, const Error& error,
                                                  const TrackManifest* manifest) {
  if (manifest == nullptr) {
    tellUndecodable();
    return false;
  }
  const int32_t index = fragment.getIndex();
  if (index != mUndecodableIndex) tellUndecodable();
  const int64_t spanUs = std::max<int64_t>(lostUs, 0);
  if (mRunUs + spanUs >= kMaxSkippedRunUs) {
    tellUndecodable();
    ENGINE_LOG(error) << "Audio that cannot be decoded for " << (mRunUs + spanUs) / 1000
                      << " ms running; the track fails at fragment #" << index;
    return false;
  }
  if (index != mUndecodableIndex) {
    try {
      mUndecodableLocator = locate(*manifest, index, fragment.getQualityIndex());
    } catch (const std::out_of_range&) {
      mUndecodableLocator = FragmentLocator();
    }
    mUndecodablePackets = 0;
    mUndecodableRefused = 0;
    mUndecodableFromUs = INT64_MAX;
    mUndecodableToUs = INT64_MIN;
  }
  // A fragment still being cut is read in copies that grow: its packets are
  // as many as the latest copy holds, not the one of the first refusal.
  mUndecodablePackets = std::max(mUndecodablePackets, fragment.getPackets().size());
  // Only a time inside the segment's own, with a second of room at each
  // end, counts: random bytes may carry any timestamp.
  if (startMs >= mUndecodableLocator.startTimeMs - 1000 &&
      startMs <= mUndecodableLocator.endTimeMs + 1000) {
    mUndecodableFromUs = std::min(mUndecodableFromUs, startMs * 1000);
    mUndecodableToUs = std::max(mUndecodableToUs, startMs * 1000 + spanUs);
  }
  mRunUs += spanUs;
  mUndecodableIndex = index;
  mUndecodableUs += spanUs;
  ++mUndecodableRefused;
  mUndecodableError = error;
  // Nothing is decoded after the track's last packet to tell it then.
  if (last) tellUndecodable();
  return true;
}

void UnbuildableSegmentSkips::endRun(int32_t decodedIndex, bool atEnd, int64_t decodedEndMs) {
  // Refused packets of the fragment still being decoded may be followed by
  // more of its own: told once it is left, as one bad segment.
  if (decodedIndex != mUndecodableIndex || atEnd) tellUndecodable();
  mRunUs = 0;
  mDecodedIndex = decodedIndex;
  mDecodedEndMs = decodedEndMs;
}

FragmentLocator UnbuildableSegmentSkips::locate(const TrackManifest& manifest, int32_t index,
                                                int32_t qualityIndex) const {
  FragmentLocator locator = manifest.getFragment(index, qualityIndex);
  // Segments cut at codec frames run a little longer than a list of round
  // durations says, and the last one holds what is left: its audio starts
  // as far after where the list puts it as the audio decoded last ended
  // after where the list puts the segment after that, less than a segment
  // away. An end before it is the decoded end's own rounding (a last packet
  // whose length is not known yet), not the segments'.
  const int64_t spanMs = locator.endTimeMs - locator.startTimeMs;
  if (index + 1 != static_cast<int32_t>(manifest.getFragmentCount()) || mDecodedIndex < 0 ||
      mDecodedIndex >= index || spanMs <= 0) {
    return locator;
  }
  const int64_t driftMs =
      mDecodedEndMs - manifest.getFragment(mDecodedIndex + 1, qualityIndex).startTimeMs;
  if (driftMs > 0 && driftMs < spanMs) {
    locator.startTimeMs = std::min(locator.startTimeMs + driftMs, locator.endTimeMs);
  }
  return locator;
}

void UnbuildableSegmentSkips::tellUndecodable() {
  if (mUndecodableIndex < 0) return;
  // From the first refused packet to the end of the last: packets that
  // random bytes seemed to hold between them made no audio either.
  const int64_t extentUs =
      mUndecodableToUs > mUndecodableFromUs ? mUndecodableToUs - mUndecodableFromUs : 0;
  int64_t spanMs = (std::max(mUndecodableUs, extentUs) + 500) / 1000;
  // Every packet of the segment refused: all of it is lost, however few
  // packets its random bytes seemed to hold.
  if (mUndecodablePackets > 0 && mUndecodableRefused >= mUndecodablePackets) {
    spanMs = std::max(spanMs, mUndecodableLocator.endTimeMs - mUndecodableLocator.startTimeMs);
  }
  tell(mUndecodableIndex, mUndecodableLocator, spanMs, mUndecodableError, "could not be decoded");
  mUndecodableIndex = -1;
  mUndecodableUs = 0;
}

bool UnbuildableSegmentSkips::admit(const Fragment& fragment, const Error& error,
                                    const TrackManifest* manifest, const char* why) {
  tellUndecodable();
  if (manifest == nullptr || !mController->loadsPastAFailedFragment()) return false;
  const int32_t index = fragment.getIndex();
  FragmentLocator locator;
  try {
    locator = locate(*manifest, index, fragment.getQualityIndex());
  } catch (const std::out_of_range&) {
    return false;
  }
  const int64_t spanMs = std::max<int64_t>(locator.endTimeMs - locator.startTimeMs, 0);
  if (mRunUs + spanMs * 1000 >= kMaxSkippedRunUs) {
    ENGINE_LOG(error) << "Segments that cannot be built for " << mRunUs / 1000 + spanMs
                      << " ms running; the track fails at fragment #" << index;
    return false;
  }
  mRunUs += spanMs * 1000;
  tell(index, locator, spanMs, error, why);
  return true;
}

void UnbuildableSegmentSkips::tell(int32_t index, const FragmentLocator& locator, int64_t spanMs,
                                   const Error& error, const char* why) const {
  tell(mController->getTrackURI(), index, locator, spanMs, error, why);
}

void UnbuildableSegmentSkips::tell(const TrackURI& track, int32_t index,
                                   const FragmentLocator& locator, int64_t spanMs,
                                   const Error& error, const char* why) {
  ENGINE_LOG(warning) << "Skipped fragment #" << index << " (" << locator.startTimeMs << "-"
                      << locator.endTimeMs << " ms) of track uri " << track << " that " << why
                      << ", " << spanMs << " ms of audio: " << error;
  Metrics::report(FragmentSkippedEvent(track.getScheme(), error, index, spanMs));
}

void UnbuildableSegmentSkips::tellSkipped(const TrackURI& track, const TrackManifest* manifest,
                                          int32_t index, int32_t qualityIndex, int64_t spanMs,
                                          const Error& error, const char* why) {
  FragmentLocator locator;
  if (manifest != nullptr) {
    try {
      locator = manifest->getFragment(index, qualityIndex);
    } catch (const std::out_of_range&) {
      locator = FragmentLocator();
    }
  }
  if (spanMs < 0) spanMs = std::max<int64_t>(locator.endTimeMs - locator.startTimeMs, 0);
  tell(track, index, locator, spanMs, error, why);
}

}  // namespace plenkor
