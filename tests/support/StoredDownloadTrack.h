// A downloaded track for tests of offline playback: a FLAC tone in ffmpeg's
// dash muxer as byte ranges of one file, encrypted as the CENC test content
// is (cenc-aes-ctr under kCencTestKeyHex, sample encryption boxes in every
// fragment), made by the loopback service, and written into the open
// download stores through the download writer's own parser, with its
// manifest and completed entry, as a finished download leaves it.
#pragma once

#include "support/CencDashContent.h"
#include "support/DownloadedTrackWriter.h"
#include "support/MediaTool.h"
#include "support/TestService.h"

#include <rapidjson/document.h>

#include <gtest/gtest.h>

#include <filesystem>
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

// One 48000 Hz representation ("flac" or "aac", 64 kbit/s) of `seconds`
// seconds in 1 s fragments, served over plain HTTP with byte ranges;
// encrypted or clear.
inline StoredDashMedia makeRangedDash(const TestService& service, const std::string& name,
                                      int seconds, bool encrypted, const std::string& codec) {
  StoredDashMedia made;
  std::string target = "/_dash/make?name=" + name + "&mode=ranges&codec=" + codec +
                       "&rate=48000&segment=1&bitrates=64k" +
                       "&seconds=" + std::to_string(seconds) +
                       "&base=" + percentEncode(service.httpUrl(""));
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

inline StoredDashMedia makeFlacDash(const TestService& service, const std::string& name,
                                    int seconds, bool encrypted) {
  return makeRangedDash(service, name, seconds, encrypted, "flac");
}

// Writes the track "zeln://<trackId>" at quality High into the open stores
// (see writeDownloadedTrack).
inline ::testing::AssertionResult storeDownloadedTrack(
    const std::string& trackId, const StoredDashMedia& media,
    const std::filesystem::path& markerFolder, const std::optional<std::string>& substitute = {}) {
  const std::string problem =
      writeDownloadedTrack(trackId, media.mpd, media.streamBytes, markerFolder, substitute);
  if (problem.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << problem;
}

}  // namespace test
}  // namespace plenkor
