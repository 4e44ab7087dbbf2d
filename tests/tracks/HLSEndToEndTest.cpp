// The demo host plays an HLS stream from the loopback service to its end, as a
// person runs it: `plenkor-play hlsurl://127.0.0.1:PORT/name.m3u8`. What it
// renders through the wav-fast: device is compared with ffmpeg's own decode
// of the master playlist's variant, for segment files and for one file
// addressed by byte ranges. (The choice among several variants is the
// variant-switch test's.)
#include "formats/HlsServiceContent.h"
#include "http/HttpTestSupport.h"
#include "support/MediaTool.h"
#include "support/PcmSamples.h"
#include "support/PlayProgramFixture.h"
#include "support/ServedFiles.h"

#include <plenkor/EngineError.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace plenkor {
namespace {

// A run longer than this is a hang: the streams last seconds and render fast.
constexpr const char* kHlsWatchdogSeconds = "60";
constexpr int kHlsDeviceRate = 48000;
constexpr int kHlsSourceRate = 44100;
constexpr int kHlsToneSeconds = 7;
// One AAC frame at the device's rate, rounded up.
constexpr int64_t kHlsCodecFrame = (1024 * kHlsDeviceRate + kHlsSourceRate - 1) / kHlsSourceRate;

// Every position that the host's progress lines report, in ms.
std::vector<int64_t> hlsReportedPositions(const std::string& output) {
  std::vector<int64_t> positions;
  const std::string mark = "playbackProgressed(";
  for (size_t at = output.find(mark); at != std::string::npos; at = output.find(mark, at + 1)) {
    const size_t comma = output.find(", ", at);
    if (comma == std::string::npos) break;
    positions.push_back(std::stoll(output.substr(comma + 2)));
  }
  return positions;
}

class HLSEndToEndTest : public test::PlayProgramFixture {
 protected:
  test::ProgramResult play(const std::string& track, const std::string& wav) const {
    return PlayProgramFixture::play(track, wav, kHlsWatchdogSeconds);
  }

  std::string hlsUrl(const std::string& path) const {
    return "hlsurl://127.0.0.1:" + std::to_string(service().httpsPort()) + path;
  }

  // ffmpeg's decode of the variant's media, its files joined in playlist
  // order as the player receives them, brought to the device's format.
  std::vector<float> ffmpegDecodeOfVariant(const test::HlsContent& content,
                                           const std::string& variant) {
    std::string joined;
    for (const std::string& file : content.media.at(variant)) {
      joined += test::readFileBytes(content.folder + file);
    }
    const std::string ts = mMedia.path("variant.ts");
    EXPECT_TRUE(test::writeFileBytes(ts, joined));
    const std::string raw = mMedia.path("variant.f32");
    EXPECT_TRUE(
        test::runFfmpeg({"-i", ts, "-af",
                         "aresample=" + std::to_string(kHlsDeviceRate) + ",aformat=sample_fmts=flt",
                         "-ac", "2", "-f", "f32le", raw})
            .succeeded());
    return test::pcmFloats(test::readFileBytes(raw));
  }

  test::MediaFolder mMedia{"plenkor-hls-e2e"};
};

TEST_F(HLSEndToEndTest, PlenkorPlayPlaysTheMasterPlaylistsVariantToTheEnd) {
  const struct {
    const char* name;
    const char* options;
    bool rangesIgnored;  // the media files answer every Range with the whole file
  } cases[] = {
      {"e2e-segments", "", false},
      {"e2e-ranges", "&mode=single", false},
      {"e2e-ranges-ignored", "&mode=single", true},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    const test::HlsContent content = test::makeHlsContent(
        service(), each.name,
        std::string("&bitrates=96k&seconds=") + std::to_string(kHlsToneSeconds) + each.options);
    ASSERT_TRUE(content.made);
    ASSERT_EQ(content.variants.size(), 1u);
    const std::string chosen = content.variants[0];
    if (each.rangesIgnored) {
      test::ServedFileOptions whole = test::withoutRanges();
      whole.contentType = "video/mp2t";
      for (const std::string& file : content.media.at(chosen)) {
        test::ServedFiles(service()).add(file.substr(1), content.folder + file, whole);
      }
    }

    const std::string wav = mMedia.path(std::string(each.name) + ".wav");
    const test::ProgramResult run = play(hlsUrl(content.master), wav);
    EXPECT_EQ(run.exitStatus, 0) << run.output;
    EXPECT_NE(run.output.find("finishedPlayback("), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("Failed("), std::string::npos) << run.output;

    // Positions count from the track's start, not from the stream's own
    // first timestamp, and stay within the track.
    const std::vector<int64_t> positions = hlsReportedPositions(run.output);
    ASSERT_FALSE(positions.empty()) << run.output;
    EXPECT_GE(*std::min_element(positions.begin(), positions.end()), 0);
    EXPECT_LE(*std::max_element(positions.begin(), positions.end()), kHlsToneSeconds * 1000 + 50);

    // The variant's media was asked for.
    const test::ServedFiles files(service());
    for (const std::string& file : content.media.at(chosen)) {
      EXPECT_GT(files.requests(file.substr(1)).size(), 0u) << file;
    }

    const std::vector<float> heard = test::withoutLeadingSilentFrames(test::stereoFloatDecode(wav));
    const std::vector<float> wanted =
        test::withoutLeadingSilentFrames(ffmpegDecodeOfVariant(content, chosen));
    const int64_t heardFrames = static_cast<int64_t>(heard.size() / 2);
    const int64_t wantedFrames = static_cast<int64_t>(wanted.size() / 2);
    // As long as the source, give or take a codec frame at each end.
    EXPECT_NEAR(static_cast<double>(heardFrames),
                static_cast<double>(kHlsToneSeconds * kHlsDeviceRate),
                static_cast<double>(2 * kHlsCodecFrame));
    EXPECT_NEAR(static_cast<double>(heardFrames), static_cast<double>(wantedFrames),
                static_cast<double>(kHlsCodecFrame));
    // Nothing lost or repeated: sample for sample what ffmpeg decodes, within
    // codec noise.
    const size_t common = std::min(heard.size(), wanted.size());
    ASSERT_GT(common, 0u);
    double largest = 0.0;
    double squares = 0.0;
    for (size_t i = 0; i < common; ++i) {
      const double difference = static_cast<double>(heard[i]) - wanted[i];
      largest = std::max(largest, std::abs(difference));
      squares += difference * difference;
    }
    const double rms = std::sqrt(squares / static_cast<double>(common));
    EXPECT_LT(largest, 1e-3) << "rms difference " << rms;
    EXPECT_LT(rms, 1e-4);
  }
}

// Playlists the engine cannot play end the track at once with the parsing
// failure, before any segment is asked for; the demo host hears it and exits.
TEST_F(HLSEndToEndTest, PlaylistsTheEngineCannotPlayFailAtOnce) {
  const std::string segment = "refused-segment.ts";
  const std::string segmentUrl = service().httpsUrl("/" + segment);
  const struct {
    const char* name;
    std::string lines;
    const char* logged;
  } cases[] = {
      {"refused-sample-aes",
       "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"" + service().httpsUrl("/refused.key") + "\"\n",
       "#EXT-X-KEY with METHOD=SAMPLE-AES is not supported"},
      {"refused-map-aes",
       "#EXT-X-KEY:METHOD=AES-128,URI=\"" + service().httpsUrl("/refused.key") +
           "\"\n#EXT-X-MAP:URI=\"" + service().httpsUrl("/refused-init.mp4") + "\"\n",
       "#EXT-X-MAP encrypted with METHOD=AES-128 needs the IV of its #EXT-X-KEY"},
      {"refused-negative", "#EXTINF:-5,\n" + segmentUrl + "\n", "negative duration in #EXTINF:-5,"},
  };
  const test::ServedFiles files(service());
  files.add(segment, mMedia.path("never-read.ts"));
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    const std::string playlist = mMedia.path(std::string(each.name) + ".m3u8");
    ASSERT_TRUE(test::writeFileBytes(
        playlist, "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:2\n" + each.lines +
                      "#EXTINF:2,\n" + segmentUrl + "\n#EXT-X-ENDLIST\n"));
    files.add(std::string(each.name) + ".m3u8", playlist);

    const test::ProgramResult run =
        play(hlsUrl("/" + std::string(each.name) + ".m3u8"), mMedia.path("refused.wav"));
    // Ended by itself, not by the watchdog.
    EXPECT_GE(run.exitStatus, 0) << run.output;
    EXPECT_NE(run.output.find("trackInitFailed("), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("error " + std::to_string(EngineError::kManifestParsingFailed) + " "),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find(each.logged), std::string::npos) << run.output;
  }
  EXPECT_TRUE(files.requests(segment).empty());
}

// Every segment refused with 403: the track asks once for a refreshed
// playlist, is refused again, and fails (its first fragment never loads) with
// the fragment's own cause; the program ends instead of waiting for ever.
TEST_F(HLSEndToEndTest, ASegmentAlwaysForbiddenFailsTheTrackAndThePlayerExits) {
  const test::HlsContent content =
      test::makeHlsContent(service(), "e2e-forbidden", "&seconds=4&bitrates=64k&segment_steps=403");
  ASSERT_TRUE(content.made);
  const test::ProgramResult run = play(hlsUrl(content.master), mMedia.path("forbidden.wav"));
  // Its only track failed.
  EXPECT_EQ(run.exitStatus, 2) << run.output;
  const std::string failed = "trackInitFailed(";
  const size_t at = run.output.find(failed);
  ASSERT_NE(at, std::string::npos) << run.output;
  const std::string line = run.output.substr(at, run.output.find('\n', at) - at);
  EXPECT_NE(line.find("error " + std::to_string(EngineError::kFragmentRequestFailed) + " "),
            std::string::npos)
      << line;
  EXPECT_EQ(run.output.find("finishedPlayback("), std::string::npos) << run.output;
}

}  // namespace
}  // namespace plenkor
