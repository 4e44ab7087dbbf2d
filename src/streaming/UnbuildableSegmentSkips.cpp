#include "streaming/UnbuildableSegmentSkips.h"

#include "core/Error.h"
#include "core/Log.h"
#include "formats/TrackManifest.h"
#include "metrics/Metrics.h"
#include "streaming/FragmentSkippedEvent.h"
#include "streaming/PrebufferController.h"

#include <algorithm>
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

// Consecutive segments that cannot be built, this much audio in all, fail
// the track: past that, nothing suggests the rest will play.
constexpr int64_t kMaxSkippedRunMs = 10000;

}  // namespace

UnbuildableSegmentSkips::UnbuildableSegmentSkips(PrebufferController* controller)
    : mController(controller) {}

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

bool UnbuildableSegmentSkips::passOverUndecodable(const Fragment& fragment, int64_t lostMs,
                                                  bool last, const Error& error,
                                                  const TrackManifest* manifest) {
  if (manifest == nullptr || last) {
    tellUndecodable();
    return false;
  }
  const int32_t index = fragment.getIndex();
  if (index != mUndecodableIndex) tellUndecodable();
  const int64_t spanMs = std::max<int64_t>(lostMs, 0);
  if (mRunMs + spanMs >= kMaxSkippedRunMs) {
    tellUndecodable();
    ENGINE_LOG(error) << "Audio that cannot be decoded for " << (mRunMs + spanMs)
                      << " ms running; the track fails at fragment #" << index;
    return false;
  }
  if (index != mUndecodableIndex) {
    try {
      mUndecodableLocator = manifest->getFragment(index, fragment.getQualityIndex());
    } catch (const std::out_of_range&) {
      mUndecodableLocator = FragmentLocator();
    }
  }
  mRunMs += spanMs;
  mUndecodableIndex = index;
  mUndecodableMs += spanMs;
  mUndecodableError = error;
  return true;
}

void UnbuildableSegmentSkips::endRun() {
  tellUndecodable();
  mRunMs = 0;
}

void UnbuildableSegmentSkips::tellUndecodable() {
  if (mUndecodableIndex < 0) return;
  tell(mUndecodableIndex, mUndecodableLocator, mUndecodableMs, mUndecodableError,
       "could not be decoded");
  mUndecodableIndex = -1;
  mUndecodableMs = 0;
}

bool UnbuildableSegmentSkips::admit(const Fragment& fragment, const Error& error,
                                    const TrackManifest* manifest, const char* why) {
  tellUndecodable();
  if (manifest == nullptr || !mController->loadsPastAFailedFragment()) return false;
  const int32_t index = fragment.getIndex();
  // The last fragment has nothing after it to play on with.
  if (index + 1 >= manifest->getFragmentCount()) return false;
  FragmentLocator locator;
  try {
    locator = manifest->getFragment(index, fragment.getQualityIndex());
  } catch (const std::out_of_range&) {
    return false;
  }
  const int64_t spanMs = std::max<int64_t>(locator.endTimeMs - locator.startTimeMs, 0);
  if (mRunMs + spanMs >= kMaxSkippedRunMs) {
    ENGINE_LOG(error) << "Segments that cannot be built for " << (mRunMs + spanMs)
                      << " ms running; the track fails at fragment #" << index;
    return false;
  }
  mRunMs += spanMs;
  tell(index, locator, spanMs, error, why);
  return true;
}

void UnbuildableSegmentSkips::tell(int32_t index, const FragmentLocator& locator, int64_t spanMs,
                                   const Error& error, const char* why) const {
  ENGINE_LOG(warning) << "Skipped fragment #" << index << " (" << locator.startTimeMs << "-"
                      << locator.endTimeMs << " ms) of track uri " << mController->getTrackURI()
                      << " that " << why << ", " << spanMs << " ms of audio: " << error;
  Metrics::report(
      FragmentSkippedEvent(mController->getTrackURI().getScheme(), error, index, spanMs));
}

}  // namespace plenkor
