// What a listener hears of a file streamed over HTTPS is what they hear of the
// same file played from disk, sample for sample, for every container and tag
// layout the service may deliver; files that cannot play fail quickly, and
// the demo host exits in every case. Each run goes through the demo host
// under a watchdog, so that a hang fails the test instead of blocking it.
#include "http/HttpTestSupport.h"
#include "support/MediaTool.h"
#include "support/ServedFiles.h"
#include "support/TestServiceFixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace plenkor {
namespace {

// A run longer than this is a hang: the files last seconds and render fast.
constexpr const char* kWatchdogSeconds = "60";
// The status `timeout` exits with when it had to kill the program.
constexpr int kKilledByWatchdog = 124;

// 25 s of two channels whose content changes all the time (a chirp over a
// tone), so that a shift or a lost stretch cannot go unnoticed.
std::vector<std::string> music(double seconds) {
  return {
      "-f", "lavfi", "-i",
      "aevalsrc=0.4*sin(440*2*PI*t)+0.2*sin(300*2*PI*t*t)|0.3*sin(660*2*PI*t)+0.2*sin(90*2*PI*t*t)"
      ":s=44100:d=" +
          std::to_string(seconds)};
}

// The sample bytes of a WAV file's data chunk; empty when it has none.
std::string wavSamples(const std::string& path) {
  const std::string bytes = test::readFileBytes(path);
  size_t at = 12;
  while (at + 8 <= bytes.size()) {
    uint32_t size = 0;
    std::memcpy(&size, bytes.data() + at + 4, 4);
    if (bytes.compare(at, 4, "data") == 0) return bytes.substr(at + 8, size);
    at += 8 + size + (size & 1u);
  }
  return std::string();
}

class StreamedLikeLocalTest : public test::TestServiceFixture {
 protected:
  static void SetUpTestSuite() {
    TestServiceFixture::SetUpTestSuite();
    sMedia = std::make_unique<test::MediaFolder>("plenkor-streamed-local");
    // Small ranges, so that every file arrives in many pieces.
    sSettings = sMedia->path("settings.json");
    std::ofstream(sSettings) << "{\"zarnel\":{\"progressive\":{\"fetchSizeBytes\":65536}}}";
  }
  static void TearDownTestSuite() {
    sMedia.reset();
    TestServiceFixture::TearDownTestSuite();
  }

  // plenkor-play renders the tracks into a WAV file as fast as it can.
  test::ProgramResult play(const std::vector<std::string>& tracks, const std::string& wav) const {
    std::vector<std::string> argv = {"timeout", "-s", "KILL", kWatchdogSeconds};
#ifdef PLENKOR_PLAY_PROGRAM
    argv.push_back(PLENKOR_PLAY_PROGRAM);
#endif
    argv.insert(argv.end(), {"--settings", sSettings, "--device", "wav-fast:" + wav});
    argv.insert(argv.end(), tracks.begin(), tracks.end());
    return test::runProgramMergingErrors(argv);
  }

  void SetUp() override {
#ifndef PLENKOR_PLAY_PROGRAM
    GTEST_SKIP() << "plenkor-play is not part of this build";
#endif
    // Only the test CA is trusted, whichever variable the machine sets.
    for (const char* name :
         {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "http_proxy", "HTTP_PROXY"}) {
      mEnvironment.push_back(std::make_unique<test::ScopedEnvironment>(name, nullptr));
    }
    mEnvironment.push_back(
        std::make_unique<test::ScopedEnvironment>("CURL_CA_BUNDLE", service().caFile().c_str()));
    mEnvironment.push_back(
        std::make_unique<test::ScopedEnvironment>("SSL_CERT_FILE", service().caFile().c_str()));
  }

  inline static std::unique_ptr<test::MediaFolder> sMedia;
  inline static std::string sSettings;
  std::vector<std::unique_ptr<test::ScopedEnvironment>> mEnvironment;
};

struct Layout {
  const char* name;
  std::vector<std::string> arguments;  // after the music input
};

std::vector<Layout> layouts() {
  const std::vector<std::string> aac = {"-c:a", "aac", "-b:a", "128k"};
  const std::vector<std::string> lame = {"-c:a", "libmp3lame", "-b:a", "160k"};
  return {
      {"aac-front.m4a", test::joinArgs({aac, {"-movflags", "+faststart"}})},
      {"aac-end.m4a", aac},
      {"isom-front.mp4", test::joinArgs({aac, {"-movflags", "+faststart"}})},
      {"isom-end.mp4", aac},
      {"alac.m4a", {"-c:a", "alac"}},
      {"lossless.flac", {"-c:a", "flac"}},
      {"untagged.mp3", test::joinArgs({lame, {"-id3v2_version", "0"}})},
      // The ID3v1 tag is added after (the 128 bytes at the end of the file).
      {"id3v1.mp3", test::joinArgs({lame, {"-id3v2_version", "0"}})},
      {"id3v2-text.mp3", test::joinArgs({lame,
                                         {"-id3v2_version", "3", "-metadata", "title=Text",
                                          "-metadata", "artist=Someone"}})},
  };
}

TEST_F(StreamedLikeLocalTest, EveryLayoutStreamsToTheSamplesItPlaysLocally) {
  const test::ServedFiles files(service());
  std::vector<Layout> cases = layouts();
  // An MP3 whose ID3v2 tag carries a cover image of a few hundred KiB.
  const std::string cover = sMedia->make(
      "cover.png",
      {"-f", "lavfi", "-i", "nullsrc=s=480x480:d=1,geq=random(1)*255:128:128", "-frames:v", "1"});
  ASSERT_FALSE(cover.empty());
  cases.push_back({"id3v2-cover.mp3",
                   {"-i", cover, "-map", "0:a", "-map", "1:v", "-c:a", "libmp3lame", "-b:a", "160k",
                    "-c:v", "png", "-id3v2_version", "3", "-metadata:s:v", "title=Album cover",
                    "-metadata:s:v", "comment=Cover (front)"}});
  for (const Layout& each : cases) {
    SCOPED_TRACE(each.name);
    const std::string file = sMedia->make(each.name, test::joinArgs({music(25), each.arguments}));
    ASSERT_FALSE(file.empty()) << "ffmpeg could not make the file";
    if (std::string(each.name) == "id3v1.mp3") {
      std::string tag = "TAG" + std::string("One") + std::string(27, '\0');
      tag.resize(128, '\0');
      ASSERT_TRUE(test::writeFileBytes(file, test::readFileBytes(file) + tag));
    }
    files.add(each.name, file);

    const std::string local = sMedia->path(std::string(each.name) + ".local.wav");
    const test::ProgramResult localRun = play({file}, local);
    ASSERT_EQ(localRun.exitStatus, 0) << localRun.output;
    const std::string streamed = sMedia->path(std::string(each.name) + ".streamed.wav");
    const test::ProgramResult streamedRun = play({files.httpsUrl(each.name)}, streamed);
    EXPECT_EQ(streamedRun.exitStatus, 0) << streamedRun.output;
    EXPECT_EQ(streamedRun.output.find("Failed("), std::string::npos) << streamedRun.output;
    // A healthy download logs no error: the engine's own cancel of a request
    // it no longer needs (the head of a moov-at-end file) is none.
    std::istringstream lines(streamedRun.output);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_FALSE(line.find("[error]") != std::string::npos &&
                   line.find(files.httpsUrl(each.name)) != std::string::npos)
          << line;
    }

    const std::string expected = wavSamples(local);
    const std::string heard = wavSamples(streamed);
    // About the 25 s made, and identical to the byte.
    EXPECT_GT(expected.size(), 24u * 44100 * 4);
    EXPECT_EQ(heard.size(), expected.size());
    EXPECT_TRUE(heard == expected) << "the streamed samples differ from the local ones";
    EXPECT_GT(files.requests(each.name).size(), 1u);
  }
}

TEST_F(StreamedLikeLocalTest, TwoStreamedTracksJoinAsTheyDoLocally) {
  const test::ServedFiles files(service());
  const std::vector<std::string> aac = {"-c:a", "aac", "-b:a", "128k"};
  const std::string first = sMedia->make("join-1.m4a", test::joinArgs({music(12), aac}));
  const std::string second =
      sMedia->make("join-2.m4a", test::joinArgs({music(9), aac, {"-movflags", "+faststart"}}));
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  files.add("join-1.m4a", first);
  files.add("join-2.m4a", second);

  const std::string local = sMedia->path("join.local.wav");
  ASSERT_EQ(play({first, second}, local).exitStatus, 0);
  const std::string streamed = sMedia->path("join.streamed.wav");
  const test::ProgramResult run =
      play({files.httpsUrl("join-1.m4a"), files.httpsUrl("join-2.m4a")}, streamed);
  EXPECT_EQ(run.exitStatus, 0) << run.output;
  const std::string expected = wavSamples(local);
  EXPECT_GT(expected.size(), 20u * 44100 * 4);
  EXPECT_TRUE(wavSamples(streamed) == expected) << "the streamed join differs from the local one";
}

// Servers label media with all kinds of Content-Type, or none: the bytes
// decide. Media plays exactly as it does from disk whatever its label and
// name; an answer that is neither media nor a stream's list fails its track
// at once, with a cause, whatever its label says.
TEST_F(StreamedLikeLocalTest, AnAnswerIsJudgedByItsBytesNotByItsContentTypeOrName) {
  const test::ServedFiles files(service());
  const std::string media =
      sMedia->make("typed.m4a", test::joinArgs({music(8), {"-c:a", "aac", "-b:a", "128k"}}));
  ASSERT_FALSE(media.empty());
  const std::string local = sMedia->path("typed.local.wav");
  ASSERT_EQ(play({media}, local).exitStatus, 0);
  const std::string expected = wavSamples(local);
  ASSERT_GT(expected.size(), 7u * 44100 * 4);

  const struct {
    const char* name;
    const char* type;
  } playable[] = {
      {"untyped.m4a", "none"},
      {"mp4-typed.m4a", "application/mp4"},
      {"ogg-typed.m4a", "application/ogg"},
      {"text-typed.m4a", "text/plain"},
      {"html-typed.m4a", "text/html"},
      {"named.mpd", "application/dash+xml"},
      {"named.m3u8", "application/vnd.apple.mpegurl"},
  };
  for (const auto& each : playable) {
    SCOPED_TRACE(std::string(each.name) + " as " + each.type);
    test::ServedFileOptions options;
    options.contentType = each.type;
    files.add(each.name, media, options);
    const std::string heard = sMedia->path(std::string(each.name) + ".wav");
    const test::ProgramResult run = play({files.httpsUrl(each.name)}, heard);
    ASSERT_EQ(run.exitStatus, 0) << run.output;
    EXPECT_TRUE(wavSamples(heard) == expected) << "the samples differ from the local ones";
  }

  const std::string text = sMedia->path("page.txt");
  ASSERT_TRUE(test::writeFileBytes(text, "<html><body>Not here</body></html>\n"));
  const std::string playlist = sMedia->path("list.m3u8");
  ASSERT_TRUE(test::writeFileBytes(
      playlist, "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\na.ts\n#EXT-X-ENDLIST\n"));
  const std::string manifest = sMedia->path("list.mpd");
  ASSERT_TRUE(
      test::writeFileBytes(manifest,
                           "<?xml version=\"1.0\"?>\n<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" "
                           "type=\"static\"></MPD>\n"));
  // A stream's list is played as that stream, and these two name nothing
  // that plays: they fail as that stream fails.
  const struct {
    const char* name;
    std::string file;
    const char* type;
    const char* error;  // the code the host hears
    const char* cause;  // in the output
  } refused[] = {
      {"page.m4a", text, "audio/mp4", "error 5 ", "avformat_open_input failed"},
      {"page.html", text, "text/html", "error 5 ", "avformat_open_input failed"},
      // Its one segment is named by a relative address, which leads nowhere.
      {"playlist.m3u8", playlist, "application/vnd.apple.mpegurl", "error 29 ",
       "kFragmentRequestFailed"},
      {"manifest.mpd", manifest, "application/dash+xml", "error 15 ",
       "Failed to parse DASH manifest"},
  };
  for (const auto& each : refused) {
    SCOPED_TRACE(each.name);
    test::ServedFileOptions options;
    options.contentType = each.type;
    files.add(each.name, each.file, options);
    const test::ProgramResult run = play({files.httpsUrl(each.name)}, sMedia->path("refused.wav"));
    ASSERT_NE(run.exitStatus, kKilledByWatchdog) << "the host hung:\n" << run.output;
    // Its only track failed, as a file or a stream of the same bytes fails.
    EXPECT_EQ(run.exitStatus, 2) << run.output;
    EXPECT_NE(run.output.find("Failed("), std::string::npos) << run.output;
    EXPECT_NE(run.output.find(each.error), std::string::npos) << run.output;
    EXPECT_NE(run.output.find(each.cause), std::string::npos) << run.output;
  }
}

TEST_F(StreamedLikeLocalTest, WhatCannotPlayFailsTheTrackAndTheHostStillExits) {
  const test::ServedFiles files(service());
  const std::string ogg =
      sMedia->make("tone.ogg", test::joinArgs({music(20), {"-c:a", "libvorbis"}}));
  const std::string wav = sMedia->make("tone.wav", music(20));
  const std::string aac = sMedia->make("refused.m4a", test::joinArgs({music(20), {"-c:a", "aac"}}));
  ASSERT_FALSE(ogg.empty());
  ASSERT_FALSE(wav.empty());
  ASSERT_FALSE(aac.empty());
  // The bytes of an M4A whose media data is gone: its head promises samples
  // that are not there.
  const std::string damaged = sMedia->path("damaged.m4a");
  {
    std::string bytes = test::readFileBytes(aac);
    ASSERT_GT(bytes.size(), 100000u);
    for (size_t at = bytes.size() / 3; at < bytes.size() / 3 + 60000; ++at) bytes[at] = '\x5a';
    ASSERT_TRUE(test::writeFileBytes(damaged, bytes));
  }
  const struct {
    const char* name;
    std::string file;
    test::ServedFileOptions options;
    const char* error;  // the code the host hears, "" for any
  } cases[] = {
      {"tone.ogg", ogg, {}, "error 5 "},
      {"tone.wav", wav, {}, "error 5 "},
      // The track builder reports a refused fragment as a failed request.
      {"refused.m4a", aac, test::withSteps({"403"}), "error 29 "},
      {"refused-later.m4a", aac, test::withSteps({"pass", "403"}), "error 29 "},
      {"wrong-offset.m4a", aac, test::withSteps({"pass", "shift:1000"}), ""},
      {"damaged.m4a", damaged, {}, ""},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    files.add(each.name, each.file, each.options);
    const test::ProgramResult run = play({files.httpsUrl(each.name)}, sMedia->path("failed.wav"));
    ASSERT_NE(run.exitStatus, kKilledByWatchdog) << "the host hung:\n" << run.output;
    ASSERT_NE(run.exitStatus, 128 + 9) << "the host hung:\n" << run.output;
    if (std::string(each.name) == "damaged.m4a" &&
        run.output.find("Failed(") == std::string::npos) {
      // Damaged media data may still decode to noise; it must not hang.
      continue;
    }
    EXPECT_NE(run.output.find("Failed("), std::string::npos) << run.output;
    if (*each.error != '\0') {
      EXPECT_NE(run.output.find(each.error), std::string::npos) << run.output;
    }
  }
}

}  // namespace
}  // namespace plenkor
