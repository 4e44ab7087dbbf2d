// The demo host plays a protected "zeln" track as a person runs it:
// `plenkor-play --settings S zeln://X`, the settings pointing the locator
// service at the loopback fake and naming a device certificate. The host's
// own storage folder holds the DRM folder.
#include "support/FakeLocator.h"
#include "support/HealthyRunOutput.h"
#include "support/MediaTool.h"
#include "support/ProtectedZelnContent.h"
#include "support/ServedFiles.h"
#include "support/TestServiceFixture.h"
#include "support/TestVolume.h"

#include <rapidjson/document.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace plenkor {
namespace test {
namespace {

class ProtectedZelnPlayTest : public TestServiceFixture {
 protected:
  // plenkor-play of the track at the engine's own settings (the locator's
  // endpoints, a device certificate of `name`), to the WAV file as fast as
  // it decodes.
  ProgramResult playAsFastAsItDecodes(const FakeLocator& locator, const std::string& name,
                                      const std::string& wav) {
    const std::string certificate = mMedia.path(name + ".cert");
    EXPECT_TRUE(writeProtectedZelnCertificate(certificate));
    const std::string settings = mMedia.path(name + ".json");
    EXPECT_TRUE(writeFileBytes(settings, withoutFreeSpaceFloor(withoutConfigurationQuery(
                                             protectedZelnSettings(locator, certificate)))));
    // The timeout only guards against a hung program.
    return runProgramMergingErrors(
        {"env", "SSL_CERT_FILE=" + service().caFile(), "CURL_CA_BUNDLE=" + service().caFile(),
         "timeout", "-k", "5", "120", PLENKOR_PLAY_PROGRAM, "--log-level", "info", "--device",
         "wav-fast:" + wav, "--settings", settings, "--storage", mMedia.path(name + "-storage"),
         std::string("zeln://") + kProtectedZelnId});
  }

  MediaFolder mMedia{"plenkor-play-protected"};
};

TEST_F(ProtectedZelnPlayTest, PlenkorPlayPlaysTheProtectedTrackToTheEnd) {
  const FakeLocator locator(service(), "protected-zeln-demo");
  const CencDashContent content = makeProtectedZeln(service(), locator, "protected-zeln-demo");
  ASSERT_TRUE(content.made);
  const std::vector<float> clear = clearRenditionSamples(content, mMedia);
  ASSERT_FALSE(clear.empty());
  const std::string certificate = mMedia.path("device.cert");
  ASSERT_TRUE(writeProtectedZelnCertificate(certificate));
  const std::string settings = mMedia.path("settings.json");
  ASSERT_TRUE(writeFileBytes(settings, withoutFreeSpaceFloor(withoutConfigurationQuery(
                                           protectedZelnSettings(locator, certificate)))));
  const std::string storage = mMedia.path("storage");

  const std::string wav = mMedia.path("protected.wav");
  // The timeout only guards against a hung program; the track lasts 4 s.
  const auto play = [&](const std::string& device) {
    return runProgramMergingErrors({"env", "SSL_CERT_FILE=" + service().caFile(),
                                    "CURL_CA_BUNDLE=" + service().caFile(), "timeout", "-k", "5",
                                    "120", PLENKOR_PLAY_PROGRAM, "--log-level", "info", "--device",
                                    device, "--settings", settings, "--storage", storage,
                                    std::string("zeln://") + kProtectedZelnId});
  };
  const ProgramResult run = play("wav:" + wav);
  ASSERT_EQ(run.exitStatus, 0) << run.output;
  EXPECT_NE(run.output.find("finishedPlayback("), std::string::npos) << run.output;
  // A healthy run: nothing above info, no event that did not happen.
  const std::vector<std::string> problems = unhealthyLines(run.output, RunSource::kNetwork);
  EXPECT_TRUE(problems.empty()) << problems.size() << " problems, the first: " << problems.front()
                                << "\n"
                                << run.output;

  EXPECT_TRUE(isOneStreamingLicenceRequest(
      service().fetch("/_locator/" + locator.tag() + "/licenses"), protectedZelnLicenceRequest()));
  // The module kept its files in the DRM folder inside the host's storage.
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(storage) / "DRM" / "cert.bin"));

  EXPECT_TRUE(soundsLikeClearRendition(wav, clear));

  // As fast as it decodes, as quietly.
  const std::string fastWav = mMedia.path("protected-fast.wav");
  const ProgramResult fast = play("wav-fast:" + fastWav);
  ASSERT_EQ(fast.exitStatus, 0) << fast.output;
  const std::vector<std::string> fastProblems = unhealthyLines(fast.output, RunSource::kNetwork);
  EXPECT_TRUE(fastProblems.empty())
      << fastProblems.size() << " problems, the first: " << fastProblems.front() << "\n"
      << fast.output;
  EXPECT_TRUE(soundsLikeClearRendition(fastWav, clear));
}

// The service answers the initialisation segment after the first media
// segment, or at once: AAC and FLAC, encrypted with cenc (ffmpeg's own
// AES-CTR) or cbcs (the clear segments protected by the service with
// openssl's AES-CBC from a constant IV), play as the clear rendition in every
// case, as each fragment waits for its own track's declaration of how it is
// encrypted and is decrypted with nothing else.
TEST_F(ProtectedZelnPlayTest,
       EachSchemeAndCodecPlaysExactWhetherTheInitialisationSegmentComesLateOrEarly) {
  struct Row {
    const char* codec;
    const char* scheme;
    bool late;
  };
  const Row rows[] = {
      {"aac", "cenc", true},  {"aac", "cenc", false},  {"aac", "cbcs", true},
      {"aac", "cbcs", false}, {"flac", "cenc", true},  {"flac", "cenc", false},
      {"flac", "cbcs", true}, {"flac", "cbcs", false},
  };
  for (const Row& row : rows) {
    const std::string name = std::string("protected-zeln-") + row.codec + "-" + row.scheme +
                             (row.late ? "-late" : "-early");
    SCOPED_TRACE(name);
    const bool flac = std::string(row.codec) == "flac";
    const FakeLocator locator(service(), name);
    const CencDashContent content =
        makeProtectedZeln(service(), locator, name, std::string("&codec=") + row.codec,
                          std::string("&scheme=") + row.scheme);
    ASSERT_TRUE(content.made);
    if (row.late) {
      // The served names are the files' own names in the content's folder.
      std::string init;
      std::string firstChunk;
      for (const auto& entry :
           std::filesystem::directory_iterator(content.protectedContent.folder)) {
        const std::string file = entry.path().filename().string();
        if (file.find("-init-") != std::string::npos) init = file;
        if (file.find("-chunk-") != std::string::npos &&
            (firstChunk.empty() || file < firstChunk)) {
          firstChunk = file;
        }
      }
      ASSERT_FALSE(init.empty());
      ASSERT_FALSE(firstChunk.empty());
      ServedFileOptions held;
      held.steps = {"after:" + firstChunk};
      ServedFiles(service()).add(
          init, std::filesystem::path(content.protectedContent.folder) / init, held);
    }
    const std::vector<float> clear = clearRenditionSamples(content, mMedia, flac ? 0 : 1024);
    ASSERT_FALSE(clear.empty());
    const std::string wav = mMedia.path(name + ".wav");
    const ProgramResult run = playAsFastAsItDecodes(locator, name, wav);
    ASSERT_EQ(run.exitStatus, 0) << run.output;
    EXPECT_NE(run.output.find("finishedPlayback("), std::string::npos) << run.output;
    EXPECT_TRUE(soundsLikeClearRendition(wav, clear)) << run.output;
  }
}

// A licence answer that trickles in at 1 byte a second never completes: the
// request's deadline ends it, and the play fails as a time-out instead of
// waiting for the rest of the answer.
TEST_F(ProtectedZelnPlayTest, ALicenceAnswerThatTricklesInEndsAtTheRequestDeadline) {
  const std::string name = "protected-zeln-slow-licence";
  const FakeLocator locator(service(), name);
  const CencDashContent content = makeProtectedZeln(service(), locator, name);
  ASSERT_TRUE(content.made);
  const std::string licencePath = "/t/" + locator.tag() + "/vexl/getLicenseForPlaybackV2";
  service().fetch("/_throttle?prefix=" + percentEncode(licencePath) + "&rate=1");
  const std::string certificate = mMedia.path(name + ".cert");
  ASSERT_TRUE(writeProtectedZelnCertificate(certificate));
  // One licence attempt with a licence deadline of 3 s; the other requests
  // answer at once.
  std::string settingsText = protectedZelnSettings(locator, certificate);
  const std::string retries = R"("retryPolicy": {"streaming": {"maxTimeMS": 0}})";
  const size_t retriesAt = settingsText.find(retries);
  ASSERT_NE(retriesAt, std::string::npos) << settingsText;
  settingsText.replace(retriesAt, retries.size(),
                       R"("retryPolicy": {"streaming": {"maxTimeMS": 0}, )"
                       R"("playbackLicense": {"maxRetries": 0, "requestTimeoutMS": 3000}})");
  const std::string settings = mMedia.path(name + ".json");
  ASSERT_TRUE(
      writeFileBytes(settings, withoutFreeSpaceFloor(withoutConfigurationQuery(settingsText))));
  const ProgramResult run = runProgramMergingErrors(
      {"env", "SSL_CERT_FILE=" + service().caFile(), "CURL_CA_BUNDLE=" + service().caFile(),
       "timeout", "-k", "5", "120", PLENKOR_PLAY_PROGRAM, "--log-level", "info", "--device",
       "wav-fast:" + mMedia.path(name + ".wav"), "--settings", settings, "--storage",
       mMedia.path(name + "-storage"), std::string("zeln://") + kProtectedZelnId});
  service().fetch("/_throttle?prefix=" + percentEncode(licencePath) + "&rate=0");
  // The hang guard did not end it: the program reported the failure itself.
  ASSERT_NE(run.exitStatus, 124) << run.output;
  EXPECT_NE(run.exitStatus, 0) << run.output;
  EXPECT_NE(run.output.find("no complete answer within 3000 ms"), std::string::npos) << run.output;
  // The track fails with the request's time-out, before or after its
  // playback started.
  EXPECT_NE(run.output.find(
                "Failed(2) track 1/1 " + std::string(kProtectedZelnId) +
                ": error 51 scope 1: Error Code::kNetworkRequestFailed, Scope::kSystemTemporary, "
                "Platform Network Error: Timeout"),
            std::string::npos)
      << run.output;
}

// What the licence server does, at the engine's own settings: an answer
// that takes 20 s is waited for and plays exact; an empty answer, one that
// is not JSON and a server that answers 500 for ever fail the track with a
// cause that names what happened, each after one request, the 500s after
// the back-off's few requests rather than bursts of them.
TEST_F(ProtectedZelnPlayTest, EachLicenceServerFaultPlaysOrFailsWithItsOwnCause) {
  struct Row {
    const char* fault;
    const char* query;
    // Empty when the track plays; else the failure line's code and text.
    const char* failure;
    size_t requests;
  };
  const Row rows[] = {
      {"late", "fault=late&delay_ms=20000", "", 1},
      {"empty", "fault=empty", "error 11 scope 2: Error Code::kUnrecognizedResponseStructure", 1},
      {"garbage", "fault=garbage", "error 12 scope 2: Error Code::kJSONParseError", 1},
      // One request and the back-off's three further ones.
      {"500", "fault=fail&reply_status=500", "Error Code::kInternalError", 4},
  };
  // The rows play side by side, each with a locator of its own: the late
  // answer's 20 s and the back-off's waits then overlap.
  struct Play {
    std::string name;
    std::unique_ptr<FakeLocator> locator;
    CencDashContent content;
    std::future<ProgramResult> run;
  };
  std::vector<Play> plays;
  for (const Row& row : rows) {
    Play play;
    play.name = std::string("protected-zeln-licence-") + row.fault;
    play.locator = std::make_unique<FakeLocator>(service(), play.name);
    play.content = makeProtectedZeln(service(), *play.locator, play.name);
    ASSERT_TRUE(play.content.made) << play.name;
    service().fetch("/_locator/" + play.locator->tag() + "/license_fault?" + row.query);
    play.run =
        std::async(std::launch::async, [this, locator = play.locator.get(), name = play.name] {
          return playAsFastAsItDecodes(*locator, name, mMedia.path(name + ".wav"));
        });
    plays.push_back(std::move(play));
  }
  for (size_t i = 0; i < plays.size(); ++i) {
    const Row& row = rows[i];
    const std::string& name = plays[i].name;
    SCOPED_TRACE(name);
    const FakeLocator& locator = *plays[i].locator;
    const CencDashContent& content = plays[i].content;
    const std::string wav = mMedia.path(name + ".wav");
    const ProgramResult run = plays[i].run.get();
    ASSERT_NE(run.exitStatus, 124) << run.output;
    rapidjson::Document requests;
    requests.Parse(service().fetch("/_locator/" + locator.tag() + "/licenses").c_str());
    EXPECT_EQ(requests.IsArray() ? requests.Size() : 0u, row.requests) << run.output;
    if (std::string(row.failure).empty()) {
      ASSERT_EQ(run.exitStatus, 0) << run.output;
      EXPECT_NE(run.output.find("finishedPlayback("), std::string::npos) << run.output;
      const std::vector<float> clear = clearRenditionSamples(content, mMedia);
      ASSERT_FALSE(clear.empty());
      EXPECT_TRUE(soundsLikeClearRendition(wav, clear)) << run.output;
      continue;
    }
    EXPECT_NE(run.exitStatus, 0) << run.output;
    std::vector<std::string> failures;
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("trackInitFailed(", 0) == 0 || line.rfind("trackPlaybackFailed(", 0) == 0) {
        failures.push_back(line);
      }
    }
    ASSERT_EQ(failures.size(), 1u) << run.output;
    EXPECT_NE(failures[0].find(row.failure), std::string::npos) << failures[0];
  }
}

}  // namespace
}  // namespace test
}  // namespace plenkor
