// The manifest of a progressive track: one audio file downloaded over HTTP in
// byte ranges. There is no manifest document; this one is built locally. It
// holds the URL the file is downloaded from and one fragment locator per
// fragment of the file, which the progressive prebuffer controller creates
// once the file's duration is known and fills in as the parser cuts the file,
// so that a later seek can start at the right byte.
//
// The locator operations run on the main thread (the controller's); the
// streaming URL is replaced by a refresh, which the track also runs there.
#pragma once

#include "core/Mutex.h"
#include "core/URI.h"
#include "formats/TrackManifest.h"

#include <cstdint>
#include <memory>
#include <mutex>

namespace plenkor {

class ProgressiveManifest : public TrackManifest {
 public:
  ProgressiveManifest(const URI& trackUri, const URI& streamingUri);
  ~ProgressiveManifest() override;

  // A fetcher that renews this manifest's streaming URL in place (refetch).
  std::shared_ptr<TrackManifestFetcher> createFetcher(const URI& uri, ManifestCallback onManifest,
                                                      FailureCallback onFailure) override;

  // A copy: a library track's refresh replaces the URL on the locator
  // client's thread while the controller reads it on the main thread.
  URI getStreamingURI() const;
  // The locators keep the URL they were made with.
  void setStreamingURI(const URI& uri);

  // The most locators a manifest makes: over two weeks of audio in fragments
  // of the default 10 s. A file that states a longer duration is damaged,
  // and its locators alone would take more memory than any real track needs.
  static constexpr int64_t kMaxFragmentLocators = int64_t{1} << 17;

  // The duration the fragment at `index` is cut to. A reader takes whole
  // fragments, so the first fragment alone decides how much of the file must
  // arrive before the first sound: it lasts kFirstFragmentMs, and each one
  // after it lasts 7/5 of the one before, up to the fragment duration. Each
  // fragment then arrives before the ones before it have played, on a link
  // a little faster than the audio's rate. A fragment duration that is not
  // positive takes the default of the fragment-duration setting.
  static int64_t fragmentTargetMs(int64_t index, int64_t fragmentDurationMs);
  static constexpr int64_t kFirstFragmentMs = 2000;

  // The fewest fragments of fragmentTargetMs whose durations add up to the
  // duration at least; 0 for a duration that is not positive.
  static int64_t fragmentCountFor(int64_t durationMs, int64_t fragmentDurationMs);

  // Sets the duration and makes fragmentCountFor(duration, fragment duration)
  // empty locators. A count above kMaxFragmentLocators is refused with an
  // error log and changes nothing (the parser fails such a file first).
  void initFragmentLocators(int64_t durationMs, int64_t fragmentDurationMs);
  // Fills the locator at `index` once; a filled locator keeps its first values.
  void updateFragmentLocator(uint32_t index, int64_t startMs, int64_t endMs, int64_t firstByte,
                             int64_t lastByte, int64_t firstPacketPts);
  // Drops the locators from `count` on (the file holds fewer fragments than
  // its duration announced); answers the number kept.
  uint32_t truncateFragmentLocators(uint32_t count);

 private:
  mutable Mutex mStreamingURIMutex;
  URI mStreamingURI PLENKOR_GUARDED_BY(mStreamingURIMutex);
};

}  // namespace plenkor
