// Writes a downloaded DASH track into the open download stores as a finished
// download leaves it: the whole media file through DownloadDataParser as one
// response body (the initialisation segment and each fragment land under
// their keys), then the manifest text, the substitute id when there is one,
// and the completed entry at quality High. For tests and benchmarks: needs
// the IO pool, the download sequence and initialised download storage, and
// no test framework.
#pragma once

#include "core/Dispatcher.h"
#include "core/Error.h"
#include "core/TrackURI.h"
#include "downloads/DownloadDataParser.h"
#include "formats/DASHManifest.h"
#include "formats/DASHParser.h"
#include "network/Request.h"
#include "storage/CompletedIdentifier.h"
#include "storage/DownloadStorage.h"
#include "storage/ManifestIdentifier.h"
#include "storage/StorageIdentifier.h"
#include "storage/SubstituteIdentifier.h"

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>

namespace plenkor {
namespace test {

// Waits for one (text, Error) answer of the store.
class StoreAnswer {
 public:
  DownloadStorage::Callback callback() {
    auto promise = mPromise;
    return [promise](const std::string&, const Error& error) {
      try {
        promise->set_value(error);
      } catch (const std::future_error&) {
      }
    };
  }
  // kInternalError when no answer came in time.
  Error wait() {
    if (mFuture.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
      return Error(Error::kInternalError);
    return mFuture.get();
  }

 private:
  std::shared_ptr<std::promise<Error>> mPromise = std::make_shared<std::promise<Error>>();
  std::future<Error> mFuture = mPromise->get_future();
};

// "zeln://<trackId>" from its MPD text and its one media file. `markerFolder`
// is the primary location (the parser checks that the download's folder
// exists). `reason` picks the store as a download of that reason would (8:
// the quickplay store). Empty when everything was stored, else what failed.
inline std::string writeDownloadedTrack(const std::string& trackId, const std::string& mpd,
                                        const std::string& mediaBytes,
                                        const std::filesystem::path& markerFolder,
                                        const std::optional<std::string>& substitute = {},
                                        int32_t reason = 0) {
  const TrackURI trackUri("zeln://" + trackId);
  std::shared_ptr<DASHManifest> manifest;
  DASHParser::parseOnDemandManifest(
      mpd, trackUri,
      [&manifest](std::shared_ptr<TrackManifest> parsed) {
        manifest = std::dynamic_pointer_cast<DASHManifest>(parsed);
      },
      [](const Error&) {}, std::nullopt);
  if (!manifest || manifest->getFragmentCount() == 0) return "the MPD did not parse";

  StoreAnswer finished;
  auto onFinished = finished.callback();
  auto parser = std::make_shared<DownloadDataParser>(
      trackUri.getURI(), PlayerAudioQuality::High, reason, manifest, StorageIdentifier(trackId),
      [](const URI&, float, const Http::Request&) {},
      [onFinished](const StorageIdentifier&, const Error& error) {
        onFinished(std::string(), error);
      });
  const Http::Request request(manifest->getFragment(0, 0).uri, markerFolder / (trackId + ".High"));
  Dispatcher::post(Dispatcher::kDownloadThread, [parser, request, mediaBytes] {
    parser->setRequest(request);
    parser->handleRequestData(mediaBytes, request);
  });
  if (const Error error = finished.wait(); error.isError())
    return "the transfer ended with " + error.toString();

  StoreAnswer manifestStored;
  DownloadStorage::setManifest(ManifestIdentifier(trackUri), reason, mpd,
                               manifestStored.callback());
  if (const Error error = manifestStored.wait(); error.isError()) {
    return "the manifest was not stored: " + error.toString();
  }
  if (substitute) {
    StoreAnswer substituteStored;
    DownloadStorage::setSubstituteZeln(SubstituteIdentifier(trackUri), *substitute,
                                       substituteStored.callback());
    if (const Error error = substituteStored.wait(); error.isError()) {
      return "the substitute id was not stored: " + error.toString();
    }
  }
  StoreAnswer completed;
  DownloadStorage::setCompletedTracks(CompletedIdentifier(trackUri, PlayerAudioQuality::High),
                                      reason, completed.callback());
  if (const Error error = completed.wait(); error.isError()) {
    return "the completed entry was not stored: " + error.toString();
  }
  return std::string();
}

}  // namespace test
}  // namespace plenkor
