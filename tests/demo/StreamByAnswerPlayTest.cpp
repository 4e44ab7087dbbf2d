// An http:// or https:// address plays as what its answer is: a DASH manifest
// or an HLS playlist as that stream, whatever the Content-Type and the name,
// and media as media even under a manifest's name. Each row runs plenkor-play
// on the loopback service and is judged by the samples heard: a stream named
// by its address against the same stream named by its stream scheme, media
// against ffmpeg's decode of the file. What cannot play fails at once, with
// its cause, and the program exits.
#include "support/MediaTool.h"
#include "support/PcmSamples.h"
#include "support/PlayProgramFixture.h"
#include "support/ServedFiles.h"

#include <rapidjson/document.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace plenkor {
namespace test {
namespace {

constexpr int kRate = 48000;
constexpr int kSeconds = 3;
// The exit status of a program the watchdog killed: it hung.
constexpr int kKilledByWatchdog = 128 + 9;

class StreamByAnswerPlayTest : public PlayProgramFixture {
 protected:
  struct Run {
    ProgramResult result;
    std::vector<float> heard;
  };

  Run play(const std::string& track, const std::string& name) const {
    const std::string wav = mMedia.path(name + ".wav");
    Run run;
    run.result = PlayProgramFixture::play(track, wav, "120");
    run.heard = withoutLeadingSilence(stereoFloatDecode(wav));
    return run;
  }

  // Makes a stream at the service (`what`: "_dash" or "_hls") whose every
  // address lies under `base`; false with a failure when it was refused.
  bool make(const std::string& what, const std::string& query, const std::string& base) {
    const std::string answer =
        service().fetch("/" + what + "/make?" + query + "&base=" + percentEncode(base));
    rapidjson::Document json;
    json.Parse(answer.c_str());
    const bool ok = json.IsObject() && json.HasMember("folder");
    EXPECT_TRUE(ok) << what << " " << query << ": " << answer;
    return ok;
  }

  // Serves the service's answer to `path` again at `name` with `type`.
  void serveAgain(const std::string& path, const std::string& name, const std::string& type) {
    const std::string file = mMedia.path(percentEncode(name));
    ASSERT_TRUE(writeFileBytes(file, service().fetch(path)));
    ServedFileOptions options;
    options.contentType = type;
    ServedFiles(service()).add(name, file, options);
  }

  std::string host(bool https) const {
    return "127.0.0.1:" + std::to_string(https ? service().httpsPort() : service().httpPort());
  }

  MediaFolder mMedia{"plenkor-stream-by-answer"};
};

TEST_F(StreamByAnswerPlayTest, AStreamsAddressPlaysTheStreamWhateverItsTypeAndName) {
  // One bitrate each: the engine picks a stream's variant by the measured
  // network rate, which differs from run to run (and more under load), while
  // every row is judged against its reference sample for sample. What plays
  // by its answer does not depend on how many variants there are.
  const std::string seconds =
      "&bitrates=128k&rate=" + std::to_string(kRate) + "&seconds=" + std::to_string(kSeconds);
  for (const bool https : {true, false}) {
    const std::string base = https ? service().httpsUrl("") : service().httpUrl("");
    const std::string tag = https ? "s" : "p";
    ASSERT_TRUE(make("_dash", "name=byanswer" + tag + "&mode=list" + seconds, base));
    ASSERT_TRUE(make("_hls", "name=byanswerhls" + tag + seconds, base));
  }
  // The references: each stream named by its scheme, over HTTPS.
  const Run dash = play("dashurl://" + host(true) + "/byanswers.mpd", "reference-dash");
  ASSERT_EQ(dash.result.exitStatus, 0) << dash.result.output;
  const Run hls = play("hlsurl://" + host(true) + "/byanswerhlss.m3u8", "reference-hls");
  ASSERT_EQ(hls.result.exitStatus, 0) << hls.result.output;
  // A media playlist plays as its own stream, not as the master's variant.
  const Run variant = play("hlsurl://" + host(true) + "/byanswerhlss-v0.m3u8", "reference-variant");
  ASSERT_EQ(variant.result.exitStatus, 0) << variant.result.output;
  for (const Run* reference : {&dash, &hls, &variant}) {
    const int64_t frames = static_cast<int64_t>(reference->heard.size() / 2);
    EXPECT_GE(frames, kSeconds * kRate - kRate / 20);
    EXPECT_LE(frames, kSeconds * kRate + kRate / 5);
  }

  const struct {
    const char* served;  // the service's own path of the list
    const char* name;    // the name it is served at again
    const char* type;    // its Content-Type; "none": no such header
    bool https;
    const Run& expected;
  } rows[] = {
      {"/byanswers.mpd", "a/x.mpd", "none", true, dash},
      {"/byanswers.mpd", "b/x.mpd", "text/plain", true, dash},
      {"/byanswers.mpd", "c/x.mpd", "application/dash+xml", true, dash},
      // Bytes decide, not the name.
      {"/byanswers.mpd", "d/stream", "application/octet-stream", true, dash},
      {"/byanswerhlss.m3u8", "a/master.m3u8", "none", true, hls},
      {"/byanswerhlss.m3u8", "b/master.m3u8", "text/plain", true, hls},
      {"/byanswerhlss.m3u8", "c/master.m3u8", "application/vnd.apple.mpegurl", true, hls},
      {"/byanswerhlss-v0.m3u8", "d/media.m3u8", "application/vnd.apple.mpegurl", true, variant},
      {"/byanswerhlss-v0.m3u8", "e/media.m3u8", "none", true, variant},
      // Named over plain HTTP, a stream is fetched over plain HTTP: the
      // plain port speaks no TLS, so an upgraded request would fail.
      {"/byanswerp.mpd", "p/x.mpd", "application/dash+xml", false, dash},
      {"/byanswerhlsp.m3u8", "p/master.m3u8", "application/vnd.apple.mpegurl", false, hls},
  };
  for (const auto& row : rows) {
    const std::string address =
        (row.https ? "https://" : "http://") + host(row.https) + "/" + row.name;
    SCOPED_TRACE(address + " as " + row.type);
    serveAgain(row.served, row.name, row.type);
    if (HasFatalFailure()) return;
    const Run run = play(address, "row");
    ASSERT_NE(run.result.exitStatus, kKilledByWatchdog) << "the host hung:\n" << run.result.output;
    ASSERT_EQ(run.result.exitStatus, 0) << run.result.output;
    EXPECT_EQ(run.result.output.find("Failed("), std::string::npos) << run.result.output;
    EXPECT_NE(run.result.output.find("finishedPlayback("), std::string::npos) << run.result.output;
    // A healthy hand-over is no fault: nothing is logged above info.
    EXPECT_EQ(run.result.output.find("] [warning] "), std::string::npos) << run.result.output;
    EXPECT_EQ(run.result.output.find("] [error] "), std::string::npos) << run.result.output;
    EXPECT_TRUE(run.heard == row.expected.heard)
        << run.heard.size() << " samples heard, " << row.expected.heard.size() << " expected";
  }
}

TEST_F(StreamByAnswerPlayTest, MediaUnderAStreamsNamePlaysAsMediaAndABrokenListFailsAtOnce) {
  const std::string flac = mMedia.makeTone("tone.flac", kRate, kSeconds, {"-c:a", "flac"});
  ASSERT_FALSE(flac.empty());
  const std::vector<float> decoded = withoutLeadingSilence(stereoFloatDecode(flac));
  ASSERT_GT(decoded.size(), static_cast<size_t>(kSeconds * kRate));
  const struct {
    const char* name;
    const char* type;
  } media[] = {
      {"tone.mpd", "application/dash+xml"},
      {"tone.m3u8", "application/vnd.apple.mpegurl"},
      {"tone-untyped.m3u8", "none"},
  };
  for (const auto& each : media) {
    SCOPED_TRACE(each.name);
    ServedFileOptions options;
    options.contentType = each.type;
    ServedFiles(service()).add(each.name, flac, options);
    const Run run = play(ServedFiles(service()).httpsUrl(each.name), "media");
    ASSERT_EQ(run.result.exitStatus, 0) << run.result.output;
    EXPECT_TRUE(run.heard == decoded)
        << run.heard.size() << " samples heard, " << decoded.size() << " decoded";
  }

  // Lists that name nothing that plays: each fails its only track at once,
  // with the cause, and the program exits 2 as for any failed track.
  const std::string noPeriod = mMedia.path("noperiod.mpd");
  ASSERT_TRUE(
      writeFileBytes(noPeriod,
                     "<?xml version=\"1.0\"?>\n<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" "
                     "type=\"static\"></MPD>\n"));
  const std::string missing = mMedia.path("missing.m3u8");
  ASSERT_TRUE(writeFileBytes(missing, "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\n" +
                                          service().httpsUrl("/not-there.ts") +
                                          "\n#EXT-X-ENDLIST\n"));
  const struct {
    const char* name;
    std::string file;
    const char* cause;  // in the output: the stream's own
  } broken[] = {
      {"noperiod.mpd", noPeriod, "Failed to parse DASH manifest"},
      {"missing.m3u8", missing, "could not be loaded: Error Code::kFragmentRequestFailed"},
  };
  for (const auto& each : broken) {
    SCOPED_TRACE(each.name);
    ServedFiles(service()).add(each.name, each.file);
    const Run run = play(ServedFiles(service()).httpsUrl(each.name), "broken");
    ASSERT_NE(run.result.exitStatus, kKilledByWatchdog) << "the host hung:\n" << run.result.output;
    EXPECT_EQ(run.result.exitStatus, 2) << run.result.output;
    EXPECT_NE(run.result.output.find("Failed("), std::string::npos) << run.result.output;
    EXPECT_NE(run.result.output.find(each.cause), std::string::npos) << run.result.output;
  }
}

}  // namespace
}  // namespace test
}  // namespace plenkor
