// A downloaded track for tests of offline playback: a FLAC tone in ffmpeg's
// dash muxer as byte ranges of one file, encrypted as the CENC test content
// is (cenc-aes-ctr under kCencTestKeyHex, sample encryption boxes in every
// fragment), made by the loopback service, and written into the open
// download stores through the download writer's own parser, with its
// manifest and completed entry, as a finished download leaves it.
#pragma once

#include "core/Dispatcher.h"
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
#include "support/CencDashContent.h"
#include "support/MediaTool.h"
#include "support/TestService.h"

#include <rapidjson/document.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>

namespace plenkor {
namespace test {

struct StoredDashMedia {
  // The MPD as the service wrote it: its BaseURL names the served file.
  std::string mpd;
  // The one media file of the representation, and the name it is served at.
  std::string streamName;
  std::string streamPath;
  std::string streamBytes;
  bool made = false;
};

// One 48000 Hz FLAC representation of `seconds` seconds in 1 s fragments,
// served over plain HTTP with byte ranges; encrypted or clear.
inline StoredDashMedia makeFlacDash(const TestService& service, const std::string& name, int seconds,
                                    bool encrypted) {
  StoredDashMedia made;
  std::string target = "/_dash/make?name=" + name + "&mode=ranges&codec=flac&rate=48000&segment=1&bitrates=64k" +
                       "&seconds=" + std::to_string(seconds) + "&base=" + percentEncode(service.httpUrl(""));
  if (encrypted) target += std::string("&key=") + kCencTestKeyHex + "&kid=" + kCencTestKeyIdHex;
  const std::string answer = service.fetch(target);
  rapidjson::Document json;
  json.Parse(answer.c_str());
  if (!json.IsObject() || !json.HasMember("folder") || !json.HasMember("files")) {
    ADD_FAILURE() << "the service made no DASH content: " << answer;
    return made;
  }
  const std::string folder = json["folder"].GetString();
  made.mpd = readFileBytes(folder + "/" + name + ".mpd");
  for (const auto& file : json["files"].GetArray()) {
    const std::string entry = file.GetString();
    if (entry.find("-stream-") != std::string::npos) made.streamName = entry;
  }
  if (!made.streamName.empty()) {
    made.streamPath = folder + "/" + made.streamName;
    made.streamBytes = readFileBytes(made.streamPath);
  }
  made.made = !made.mpd.empty() && !made.streamBytes.empty();
  return made;
}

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
    if (mFuture.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return Error(Error::kInternalError);
    return mFuture.get();
  }

 private:
  std::shared_ptr<std::promise<Error>> mPromise = std::make_shared<std::promise<Error>>();
  std::future<Error> mFuture = mPromise->get_future();
};

// Writes the track "zeln://<trackId>" at quality High into the open stores:
// the whole media file goes through DownloadDataParser as one response body
// (the initialisation segment and each fragment land under their keys), then
// the manifest text, the substitute id when there is one, and the completed
// entry. Needs the IO pool. `markerFolder` is the primary location (the
// parser checks that the download's folder exists).
inline ::testing::AssertionResult storeDownloadedTrack(const std::string& trackId, const StoredDashMedia& media,
                                                       const std::filesystem::path& markerFolder,
                                                       const std::optional<std::string>& substitute = {}) {
  const TrackURI trackUri("zeln://" + trackId);
  std::shared_ptr<DASHManifest> manifest;
  DASHParser::parseOnDemandManifest(
      media.mpd, trackUri,
      [&manifest](std::shared_ptr<TrackManifest> parsed) {
        manifest = std::dynamic_pointer_cast<DASHManifest>(parsed);
      },
      [](const Error&) {}, std::nullopt);
  if (!manifest) return ::testing::AssertionFailure() << "the MPD did not parse";

  StoreAnswer finished;
  auto onFinished = finished.callback();
  auto parser = std::make_shared<DownloadDataParser>(
      trackUri.getURI(), PlayerAudioQuality::High, 0, manifest, StorageIdentifier(trackId),
      [](const URI&, float, const Http::Request&) {},
      [onFinished](const StorageIdentifier&, const Error& error) { onFinished(std::string(), error); });
  const Http::Request request(manifest->getFragment(0, 0).uri, markerFolder / (trackId + ".High"));
  const std::string body = media.streamBytes;
  Dispatcher::post(Dispatcher::kIOThread, [parser, request, body] {
    parser->setRequest(request);
    parser->handleRequestData(body, request);
  });
  const Error written = finished.wait();
  if (written.isError()) return ::testing::AssertionFailure() << "the transfer ended with " << written;

  StoreAnswer manifestStored;
  DownloadStorage::setManifest(ManifestIdentifier(trackUri), 0, media.mpd, manifestStored.callback());
  if (const Error error = manifestStored.wait(); error.isError()) {
    return ::testing::AssertionFailure() << "the manifest was not stored: " << error;
  }
  if (substitute) {
    StoreAnswer substituteStored;
    DownloadStorage::setSubstituteZeln(SubstituteIdentifier(trackUri), *substitute, substituteStored.callback());
    if (const Error error = substituteStored.wait(); error.isError()) {
      return ::testing::AssertionFailure() << "the substitute id was not stored: " << error;
    }
  }
  StoreAnswer completed;
  DownloadStorage::setCompletedTracks(CompletedIdentifier(trackUri, PlayerAudioQuality::High), 0,
                                      completed.callback());
  if (const Error error = completed.wait(); error.isError()) {
    return ::testing::AssertionFailure() << "the completed entry was not stored: " << error;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace test
}  // namespace plenkor
