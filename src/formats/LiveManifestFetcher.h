// Fetches the MPD of a live track and has the live translation turn it into
// a LiveManifest. A "livemcid" track's manifest URL (with the stream's start
// time and the URL's expiry) comes from the locator service; any other live
// track is fetched from its own URI over https; a refresh before expiry
// fetches the known URL again.
//
// fetch() runs on the caller's thread; the answers arrive on the transport's
// thread and the parse runs on the IO pool, where the callbacks then run.
// Owned by a shared pointer: a request in flight holds the fetcher.
#pragma once

#include "core/TrackURI.h"
#include "core/URI.h"
#include "formats/DASHManifestFetcher.h"

#include <cstdint>
#include <optional>
#include <string>

namespace plenkor {

class LiveManifestFetcher : public DASHManifestFetcher {
 public:
  // The manifest URL is not known yet.
  LiveManifestFetcher(const URI& trackUri, ManifestCallback onManifest, FailureCallback onFailure);
  // A refresh of a URL that has not expired.
  LiveManifestFetcher(const URI& manifestUri, const URI& trackUri, ManifestCallback onManifest,
                      FailureCallback onFailure, int64_t liveStartTimeMs, int64_t expirationTimeMs);
  ~LiveManifestFetcher() override;

  void fetch() override;
  void parseManifest(const std::string& text,
                     const std::optional<std::string>& substitutedZeln) override;
  // The locator service's answer: the URL and two times in seconds.
  void onStreamingUrl(const URI& manifestUri, int64_t streamStartSeconds,
                      int64_t expirationSeconds);

  const URI& getManifestUri() const { return mManifestUri; }
  int64_t getLiveStartTimeMs() const { return mLiveStartTimeMs; }
  int64_t getExpirationTimeMs() const { return mExpirationTimeMs; }

 private:
  TrackURI mTrack;
  URI mManifestUri;
  int64_t mLiveStartTimeMs = 0;
  int64_t mExpirationTimeMs = 0;
};

}  // namespace plenkor
