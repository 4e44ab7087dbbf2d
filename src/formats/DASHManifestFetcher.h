// Fetches the MPD of an on-demand DASH track and has the DASH reader turn it
// into a DASHManifest. Three roads lead to the text: the locator service
// answers with the manifest itself ("zeln", "aac"), the locator service gives
// its URL ("staticmcid"), or the track URI with the scheme "https" is the URL
// ("dashurl" and the rest).
//
// fetch() runs on the caller's thread; HTTP and locator answers arrive on the
// transport's thread, and the fetcher posts the parse to the IO pool, where
// the on-manifest callback then runs. Failures are reported where they are
// found. Owned by a shared pointer: a request in flight holds the fetcher.
#pragma once

#include "core/TrackURI.h"
#include "core/URI.h"
#include "formats/DashLocator.h"
#include "formats/TrackManifestFetcher.h"
#include "network/ResponseBodyHandler.h"

#include <memory>
#include <optional>
#include <string>

namespace plenkor {

struct DownloadItem;

class DASHManifestFetcher : public TrackManifestFetcher, public Http::ResponseBodyHandler {
 public:
  DASHManifestFetcher(const URI& uri, ManifestCallback onManifest, FailureCallback onFailure,
                      std::shared_ptr<DashLocator> locator = DashLocator::service());
  ~DASHManifestFetcher() override;

  void fetch() override;
  // Hands the text to the DASH reader, which reports through this fetcher's
  // callbacks. Derived fetchers read their own kind here.
  virtual void parseManifest(const std::string& text,
                             const std::optional<std::string>& substitutedZeln);

  void onComplete(const Http::Request& request, const Http::Response& response) override;
  void onBody(const Http::Request& request, const std::string& body) override;
  void takeBody(const Http::Request& request, std::string&& body) override;

  // A GET of the manifest's URL.
  void fetchFromUrl(const URI& url);
  // The download road: catalogue tracks go to the locator's offline request,
  // whose answer reaches `onManifest`, also after this fetcher is gone (with
  // the item for "zeln"); other schemes take the roads of fetch(), which need
  // a fetcher owned by a shared pointer.
  void fetchForDownload(DashLocator::ManifestSuccess onManifest, const DownloadItem* item);

 protected:
  // Where the fetched manifest came from, after redirects; empty for a
  // manifest the locator answers with.
  const std::string& fetchedManifestUrl() const { return mManifestUrl; }
  // Posts parseManifest to the IO pool; the text goes once it is parsed.
  void parseOnIOThread(std::string text, const std::optional<std::string>& substitutedZeln);

  std::string mBody;

 private:
  // Where the fetched manifest came from, after redirects; set before the
  // parse is posted, empty for a manifest the locator answers with.
  std::string mManifestUrl;
  std::shared_ptr<DASHManifestFetcher> self();
  // "staticmcid": the locator's URL, then a GET; otherwise a GET of the
  // track URI over https.
  void fetchByUrl();
  // The failure callback of a play's request to the locator: a locator that
  // cannot be reached at all tells the track unavailable (it is not stored).
  FailureCallback serviceFailure() const;

  TrackURI mTrackUri;
  std::shared_ptr<DashLocator> mLocator;
};

}  // namespace plenkor
