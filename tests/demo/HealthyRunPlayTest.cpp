// A healthy run is quiet: plenkor-play, showing the engine's records from
// info up, plays each kind of track to its end, in real time and as fast as
// it decodes, with no record at warning or error level and no event for a
// stall, a pause or attributes that did not happen.
#include "support/FakeLocator.h"
#include "support/HealthyRunOutput.h"
#include "support/MediaTool.h"
#include "support/ServedFiles.h"
#include "support/TestServiceFixture.h"
#include "support/TestVolume.h"

#include <rapidjson/document.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace plenkor {
namespace test {
namespace {

// Only a guard against a hung program; each run lasts seconds.
constexpr const char* kHealthyRunLimitSeconds = "120";

struct HealthyKind {
  const char* name;
  RunSource source;
  // The tracks to play, made on the service when needed; empty when they
  // could not be made.
  std::function<std::vector<std::string>()> tracks;
};

class HealthyRunPlayTest : public TestServiceFixture {
 protected:
  void SetUp() override {
    TestServiceFixture::SetUp();
    if (HasFatalFailure()) return;
    // The streaming-status reports of streamed tracks go to the locator fake,
    // which answers them as the service does.
    mLocator = std::make_unique<FakeLocator>(service(), "healthy-run");
    ASSERT_TRUE(
        writeFileBytes(mSettings, withoutFreeSpaceFloor(withoutConfigurationQuery(
                                      R"({"zarnel": {"belvo": {"endpoint": "http://127.0.0.1:1/"},)"
                                      R"("endpoints": {)" +
                                      mLocator->endpointSettings("MKT-US") + "}}}"))));
  }

  std::string port() const { return std::to_string(service().httpsPort()); }

  // Asks the service to make content; the track that plays it, none when
  // the service refused.
  std::vector<std::string> made(const std::string& target, const std::string& track) const {
    const std::string answer =
        service().fetch(target + "&base=" + percentEncode(service().httpsUrl("")));
    rapidjson::Document json;
    json.Parse(answer.c_str());
    const bool ok = json.IsObject() && json.HasMember("folder");
    EXPECT_TRUE(ok) << target << ": " << answer;
    return ok ? std::vector<std::string>{track} : std::vector<std::string>{};
  }

  std::vector<HealthyKind> kinds() {
    return {
        {"local AAC, FLAC and MP3", RunSource::kLocal,
         [this] {
           std::vector<std::string> paths = {
               mMedia.makeTone("a.m4a", 44100, 1.5, {"-c:a", "aac"}),
               mMedia.makeTone("b.flac", 48000, 1.2, {"-c:a", "flac"}),
               mMedia.makeTone("c.mp3", 44100, 1.4, {"-c:a", "libmp3lame"}),
           };
           for (const std::string& path : paths) {
             if (path.empty()) return std::vector<std::string>();
           }
           return paths;
         }},
        {"progressive HTTPS", RunSource::kNetwork,
         [this] {
           const std::string file = mMedia.makeTone("served.m4a", 44100, 3, {"-c:a", "aac"});
           if (file.empty()) return std::vector<std::string>();
           ServedFiles(service()).add("healthy.m4a", file);
           return std::vector<std::string>{ServedFiles(service()).httpsUrl("healthy.m4a")};
         }},
        // The next track's first fragment is read while a local one plays.
        {"local FLAC, then HTTPS FLAC", RunSource::kNetwork,
         [this] {
           const std::string local = mMedia.makeTone("first.flac", 44100, 1.5, {"-c:a", "flac"});
           const std::string served = mMedia.makeTone("next.flac", 44100, 2, {"-c:a", "flac"});
           if (local.empty() || served.empty()) return std::vector<std::string>();
           ServedFiles(service()).add("healthy-next.flac", served);
           return std::vector<std::string>{local,
                                           ServedFiles(service()).httpsUrl("healthy-next.flac")};
         }},
        {"DASH segment list", RunSource::kNetwork,
         [this] {
           return made("/_dash/make?name=healthylist&mode=list&seconds=4",
                       "dashurl://127.0.0.1:" + port() + "/healthylist.mpd");
         }},
        {"DASH byte ranges", RunSource::kNetwork,
         [this] {
           return made("/_dash/make?name=healthyranges&mode=ranges&seconds=4",
                       "dashurl://127.0.0.1:" + port() + "/healthyranges.mpd");
         }},
        {"HLS", RunSource::kNetwork,
         [this] {
           return made("/_hls/make?name=healthyhls&seconds=4",
                       "hlsurl://127.0.0.1:" + port() + "/healthyhls.m3u8");
         }},
        {"live DASH", RunSource::kNetwork,
         [this] {
           return made("/_live/make?name=healthylive&seconds=6&segment=2&delay=4&age_ms=4000",
                       "liveurl://127.0.0.1:" + port() + "/live/healthylive.mpd");
         }},
    };
  }

  // `settingsFile` is given with --settings; empty, the program writes its
  // own settings, as a run without --settings does.
  ProgramResult play(const std::string& device, const std::vector<std::string>& tracks,
                     const std::string& settingsFile) const {
    std::vector<std::string> settings = {"--settings", settingsFile};
    if (settingsFile.empty()) settings.clear();
    return runProgramMergingErrors(joinArgs(
        {{"env", "-u", "https_proxy", "-u", "HTTPS_PROXY", "-u", "all_proxy", "-u", "ALL_PROXY",
          "SSL_CERT_FILE=" + service().caFile(), "CURL_CA_BUNDLE=" + service().caFile(), "timeout",
          "-k", "5", kHealthyRunLimitSeconds, PLENKOR_PLAY_PROGRAM, "--log-level", "info"},
         settings,
         {"--device", device},
         tracks}));
  }

  MediaFolder mMedia{"plenkor-healthy-play"};
  std::unique_ptr<FakeLocator> mLocator;
  const std::string mSettings = mMedia.path("settings.json");
};

TEST_F(HealthyRunPlayTest, EveryKindOfTrackPlaysToItsEndWithoutAWarningOrAFalseEvent) {
  for (const HealthyKind& kind : kinds()) {
    SCOPED_TRACE(kind.name);
    const std::vector<std::string> tracks = kind.tracks();
    ASSERT_FALSE(tracks.empty()) << "the tracks could not be made";
    for (const char* pace : {"wav:", "wav-fast:"}) {
      SCOPED_TRACE(pace);
      const std::string wav =
          mMedia.path(std::string("heard-") + (pace[3] == '-' ? "fast" : "real") + ".wav");
      const ProgramResult run = play(pace + wav, tracks, mSettings);
      ASSERT_EQ(run.exitStatus, 0) << run.output;
      EXPECT_NE(run.output.find("finishedPlayback("), std::string::npos) << run.output;
      EXPECT_EQ(run.output.find("Failed("), std::string::npos) << run.output;
      // The info records are there: the run did log, only nothing above info.
      EXPECT_NE(run.output.find("[info]"), std::string::npos) << run.output;
      const std::vector<std::string> problems = unhealthyLines(run.output, kind.source);
      EXPECT_TRUE(problems.empty())
          << problems.size() << " problems, the first: " << problems.front() << "\n"
          << run.output;
      EXPECT_GT(ffprobeDurationMs(wav), 900);
    }
    // The demo's own settings, and the offline settings file of examples/,
    // point every service at a closed local port and send no
    // streaming-status report: as quiet a run.
    for (const std::string& settings :
         {std::string(),
          std::string(PLENKOR_TEST_SERVICE_DIR) + "/../../examples/offline-settings.json"}) {
      SCOPED_TRACE(settings.empty() ? "built-in settings" : settings);
      const std::string wav = mMedia.path("heard-built-in.wav");
      const ProgramResult run = play("wav-fast:" + wav, tracks, settings);
      ASSERT_EQ(run.exitStatus, 0) << run.output;
      EXPECT_EQ(run.output.find("Failed("), std::string::npos) << run.output;
      const std::vector<std::string> problems = unhealthyLines(run.output, kind.source);
      EXPECT_TRUE(problems.empty())
          << problems.size() << " problems, the first: " << problems.front() << "\n"
          << run.output;
    }
  }
}

}  // namespace
}  // namespace test
}  // namespace plenkor
