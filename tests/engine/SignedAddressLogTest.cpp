// A host that plays signed addresses hears none of their secrets back: the
// track URIs carry every form in which a CDN signs an address or a service
// hands out a token (in the query, in the path, in the fragment, as user
// information in front of the host), and the
// engine plays them from the loopback service over https://, dashurl:// and
// hlsurl://, healthy and failing (403, 404, a bad segment, a bad playlist
// line, a bad segment template), with its log at trace and its metrics
// captured. No record and no metric shows one of the secrets, while the
// records still name the host and the path's shape.
#include "engine/EngineTestSupport.h"
#include "http/HttpTestSupport.h"
#include "support/DispatcherFixture.h"
#include "support/MediaTool.h"
#include "support/SecretForms.h"
#include "support/ServedFiles.h"
#include "support/TestService.h"

#include "core/Dispatcher.h"
#include "metrics/Metrics.h"
#include "metrics/MetricsEvent.h"

#include <rapidjson/document.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace plenkor {
namespace {

// Every metrics event the engine made, as its name and attributes.
class MetricsTexts : public Metrics::MetricReporter {
 public:
  void report(const MetricsEvent& event) override {
    std::string text = event.getName();
    for (const auto& attribute : event.getAttributes())
      text += " " + attribute.first + "=" + attribute.second;
    std::lock_guard<std::mutex> lock(mMutex);
    mTexts.push_back(text);
  }
  std::vector<std::string> texts() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mTexts;
  }

 private:
  mutable std::mutex mMutex;
  std::vector<std::string> mTexts;
};

// "&" written as XML writes it.
std::string xmlEscaped(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '&' ? std::string("&amp;") : std::string(1, c);
  return out;
}

// The query forms alone, without the fragment.
std::string secretQuery() {
  const std::string both = test::secretQueryAndFragment();
  return both.substr(0, both.find('#'));
}

class SignedAddressLogTest : public test::LoopbackEngineFixture {
 protected:
  SignedAddressLogTest()
      : LoopbackEngineFixture({ServiceLife::kTest, "plenkor-signed-log", /*trustService=*/true}) {}

  void SetUp() override {
    LoopbackEngineFixture::SetUp();
    if (HasFatalFailure()) return;
    reportMetricsTo(mMetrics);
    useWavDevice(mMedia->path("out.wav"), /*freeRunning=*/true);
    initPlayer([](PlayerConfig& config) {
      std::ofstream(config.configFilePath, std::ios::binary | std::ios::trunc) << test::minimalSettings(
          R"("network": {"retryPolicy": {"streaming": {"maxTimeMS": 0}, "manifest": {"maxTimeMS": 0}}},)");
    });
    mPlayer->setLogLevel(PlayerLogLevel::Trace);
  }

  std::string origin() const { return "127.0.0.1:" + std::to_string(mService->httpsPort()); }
  // "/<every secret path segment>/"
  std::string securePath() const { return "/" + test::secretPath(); }

  // Serves every file of the folder whose name starts with `prefix` under
  // the secret path, with the options.
  void serveUnderSecretPath(const std::string& folder, const std::string& prefix,
                            const test::ServedFileOptions& options = {}) {
    test::ServedFiles files(*mService);
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(prefix, 0) == 0) files.add(test::secretPath() + name, entry.path(), options);
    }
  }

  // A file of this text, served under the secret path.
  void serveText(const std::string& name, const std::string& text, const std::string& type) {
    const std::string path = mMedia->path(name);
    ASSERT_TRUE(test::writeFileBytes(path, text));
    test::ServedFileOptions options;
    options.contentType = type;
    test::ServedFiles(*mService).add(test::secretPath() + name, path, options);
  }

  // DASH content whose segments the MPD addresses under the secret path.
  std::string makeDash(const std::string& name) {
    const std::string answer = mService->fetch(
        "/_dash/make?name=" + name + "&base=" +
        test::percentEncode(mService->httpsUrl("") + "/" +
                            test::secretPath().substr(0, test::secretPath().size() - 1)) +
        "&bitrates=128k&rate=48000&seconds=6");
    rapidjson::Document json;
    json.Parse(answer.c_str());
    EXPECT_TRUE(json.IsObject() && json.HasMember("folder")) << answer;
    return json.IsObject() && json.HasMember("folder") ? json["folder"].GetString() : std::string();
  }

  std::string makeHls(const std::string& name, const std::string& options = "") {
    const std::string answer = mService->fetch(
        "/_hls/make?name=" + name + "&seconds=4&base=" +
        test::percentEncode(mService->httpsUrl("") + "/" +
                            test::secretPath().substr(0, test::secretPath().size() - 1)) +
        options);
    rapidjson::Document json;
    json.Parse(answer.c_str());
    EXPECT_TRUE(json.IsObject() && json.HasMember("folder")) << answer;
    return json.IsObject() && json.HasMember("folder") ? json["folder"].GetString() : std::string();
  }

  // Plays the track until it finished or failed: the call that told its
  // end ("finishedPlayback", "trackPlaybackFailed", "trackInitFailed"), or
  // empty when there was none.
  std::string playToItsEnd(const std::string& uri) {
    const TrackListResult played = mPlayer->play({uri});
    EXPECT_EQ(played.error.code, EngineError::kNoError);
    if (played.entries.empty()) return std::string();
    const std::string id = std::to_string(played.entries[0].sequenceId);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (std::chrono::steady_clock::now() < deadline) {
      for (const std::string& call : mPlaybackListener->log.calls()) {
        for (const std::string end :
             {"finishedPlayback", "trackPlaybackFailed", "trackInitFailed"}) {
          if (call.rfind(end + "(" + id, 0) == 0) return end;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::string();
  }

  std::shared_ptr<MetricsTexts> mMetrics = std::make_shared<MetricsTexts>();
};

TEST_F(SignedAddressLogTest, NoSecretOfASignedTrackAddressReachesARecordOrAMetric) {
  const std::string tone =
      mMedia->makeTone("tone.m4a", 44100, 1.0, {"-c:a", "aac", "-movflags", "+faststart"});
  ASSERT_FALSE(tone.empty());
  test::ServedFiles files(*mService);
  files.add(test::secretPath() + "tone.m4a", tone);
  files.add(test::secretPath() + "forbidden.m4a", tone, test::withSteps({"403"}));
  files.add(test::secretPath() + "missing.m4a", tone, test::withSteps({"404"}));

  const std::string dashFolder = makeDash("signeddash");
  ASSERT_FALSE(dashFolder.empty());
  serveUnderSecretPath(dashFolder, "signeddash");
  const std::string spoiltFolder = makeDash("spoiltdash");
  ASSERT_FALSE(spoiltFolder.empty());
  const std::string spoilt = spoiltFolder + "/spoiltdash-chunk-0-00002.m4s";
  ASSERT_TRUE(
      test::writeFileBytes(spoilt, std::string(test::readFileBytes(spoilt).size(), '\x5a')));
  serveUnderSecretPath(spoiltFolder, "spoiltdash");
  // A segment template with a token, and an identifier no MPD may use.
  const std::string base = "https://" + origin() + securePath();
  serveText("badtemplate.mpd",
            R"(<?xml version="1.0" encoding="UTF-8"?>
<MPD xmlns="urn:mpeg:dash:schema:mpd:2011" type="static" mediaPresentationDuration="PT4S" minBufferTime="PT2S" profiles="urn:mpeg:dash:profile:isoff-live:2011">
  <Period>
    <AdaptationSet mimeType="audio/mp4" contentType="audio">
      <Representation id="0" bandwidth="128000" codecs="mp4a.40.2" audioSamplingRate="48000">
        <SegmentTemplate timescale="1000" duration="2000" startNumber="1" initialization=")" +
                xmlEscaped(base + "init-$RepresentationID$.m4s" + secretQuery()) + R"(" media=")" +
                xmlEscaped(base + "chunk-$Bogus" + test::secretForms()[4].secrets[0] + "$.m4s" +
                           secretQuery()) +
                R"("/>
      </Representation>
    </AdaptationSet>
  </Period>
</MPD>
)",
            "application/dash+xml");

  const std::string hlsFolder = makeHls("signedhls");
  ASSERT_FALSE(hlsFolder.empty());
  serveUnderSecretPath(hlsFolder, "signedhls");
  const std::string missingFolder = makeHls("missinghls");
  ASSERT_FALSE(missingFolder.empty());
  serveUnderSecretPath(missingFolder, "missinghls.m3u8");
  serveUnderSecretPath(missingFolder, "missinghls-v");
  for (const auto& entry : std::filesystem::directory_iterator(missingFolder)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > 3 && name.substr(name.size() - 3) == ".ts") {
      files.add(test::secretPath() + name, entry.path(), test::withSteps({"404"}));
    }
  }
  // A segment address without its "#EXTINF".
  serveText("badline.m3u8",
            "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n" + base + "seg-0.ts" +
                secretQuery() + "\n#EXT-X-ENDLIST\n",
            "application/vnd.apple.mpegurl");

  const std::string signature = test::secretQueryAndFragment();
  const struct {
    const char* name;
    std::string uri;
    bool finishes;
    // A record that tells what went wrong, or what went right.
    const char* told;
  } cases[] = {
      {"https healthy",
       "https://" + test::secretUserInfo() + origin() + securePath() + "tone.m4a" + signature, true,
       "Progressive fragment request successfully completed"},
      {"https 403",
       "https://" + test::secretUserInfo() + origin() + securePath() + "forbidden.m4a" + signature,
       false, "403"},
      {"https 404",
       "https://" + test::secretUserInfo() + origin() + securePath() + "missing.m4a" + signature,
       false, "404"},
      {"dashurl healthy",
       "dashurl://" + test::secretUserInfo() + origin() + securePath() + "signeddash.mpd" +
           signature,
       true, "Dash fragment successfully received"},
      {"dashurl bad segment",
       "dashurl://" + test::secretUserInfo() + origin() + securePath() + "spoiltdash.mpd" +
           signature,
       true, "Skipped fragment #"},
      {"dashurl 403",
       "dashurl://" + test::secretUserInfo() + origin() + securePath() + "signeddash.mpd" +
           signature,
       false, "403"},
      {"dashurl bad template",
       "dashurl://" + test::secretUserInfo() + origin() + securePath() + "badtemplate.mpd" +
           signature,
       false, "The segment template "},
      {"hlsurl healthy",
       "hlsurl://" + test::secretUserInfo() + origin() + securePath() + "signedhls.m3u8" +
           signature,
       true, "HLS fragment successfully received"},
      {"hlsurl 404",
       "hlsurl://" + test::secretUserInfo() + origin() + securePath() + "missinghls.m3u8" +
           signature,
       false, "404"},
      {"hlsurl bad playlist line",
       "hlsurl://" + test::secretUserInfo() + origin() + securePath() + "badline.m3u8" + signature,
       false, "no EXT-X-STREAM-INF or EXTINF tag related to uri: "},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    if (std::string(each.name) == "dashurl 403") {
      // From here on the MPD is refused.
      serveUnderSecretPath(dashFolder, "signeddash.mpd", test::withSteps({"403"}));
    }
    const size_t before = mLoggingListener->records().size();
    const std::string end = playToItsEnd(each.uri);
    ASSERT_FALSE(end.empty()) << "the track neither finished nor failed";
    EXPECT_EQ(end == "finishedPlayback", each.finishes) << end;
    // The record that tells what became of the track may reach the host
    // after the outcome itself.
    EXPECT_TRUE(mLoggingListener->waitForRecord(each.told, before)) << each.told;
    const std::vector<test::LoggedRecord> records = mLoggingListener->records();
    bool named = false;
    for (size_t i = before; i < records.size(); ++i) {
      EXPECT_TRUE(test::secretsIn(records[i].message).empty()) << records[i].message;
      named = named || records[i].message.find(origin() + "/s/****/") != std::string::npos;
    }
    // The records still say which address it was, by its shape.
    EXPECT_TRUE(named);
  }
  ASSERT_TRUE(test::drain(Dispatcher::kApplicationCallbackThread));
  const std::vector<std::string> metrics = mMetrics->texts();
  EXPECT_FALSE(metrics.empty());
  for (const std::string& metric : metrics) EXPECT_TRUE(test::secretsIn(metric).empty()) << metric;
  for (const std::string& call : mMetricsListener->log.calls())
    EXPECT_TRUE(test::secretsIn(call).empty()) << call;
}

}  // namespace
}  // namespace plenkor
