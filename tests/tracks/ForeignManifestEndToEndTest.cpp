// The demo host plays manifests as ffmpeg's own muxers write them, from the
// loopback service: DASH segment templates inside the representation, with
// and without a timeline, $Number$ or $Time$ addresses, single files whose
// segment index lists their fragments, HLS playlists (also
// of fragmented MP4 segments), and every address relative to the manifest (also behind a redirect
// and nested BaseURLs). What it renders through the wav-fast: device is compared with ffmpeg's
// decode of the same segments joined.
#include "http/HttpTestSupport.h"
#include "support/DashPeriodText.h"
#include "support/HealthyRunOutput.h"
#include "support/MediaTool.h"
#include "support/PcmSamples.h"
#include "support/PlayProgramFixture.h"
#include "support/SegmentBaseFiles.h"
#include "support/ServedFiles.h"

#include <plenkor/EngineError.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace plenkor {
namespace {

constexpr int kDashRate = 48000;
constexpr int kDashToneSeconds = 9;
// The lead-in of ffmpeg's E-AC-3 encoder, which its edit list cuts.
constexpr int64_t kEac3LeadIn = 256;
constexpr int64_t kDashCodecFrame = 1024;

// ffmpeg names the first segment of a $Time$ template by its time before
// the encoder's priming is cut ("-1024"), while its manifest says 0; the
// file is renamed to the address the manifest gives it.
void renameNegativeTimeSegments(const std::string& folder) {
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string file = entry.path().filename().string();
    const size_t negative = file.find("--");
    if (file.rfind("chunk-", 0) != 0 || negative == std::string::npos) continue;
    std::filesystem::rename(entry.path(), folder + "/" + file.substr(0, negative) + "-0.m4s");
  }
}

// Segment files in play order: the same prefix and a number, padded or not.
bool playOrder(const std::string& a, const std::string& b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

class ForeignManifestEndToEndTest : public test::PlayProgramFixture {
 protected:
  std::string dashUrl(const std::string& path) const {
    return "dashurl://127.0.0.1:" + std::to_string(service().httpsPort()) + path;
  }

  std::string hlsUrl(const std::string& path) const {
    return "hlsurl://127.0.0.1:" + std::to_string(service().httpsPort()) + path;
  }

  // The stereo tone through ffmpeg's hls muxer with `options`: a master
  // playlist ("master.m3u8") leading to "index.m3u8" and its segments, all
  // named relative to one another.
  std::string makeHls(const std::string& name, const std::vector<std::string>& options) {
    const std::string folder = mMedia.path(name);
    std::filesystem::create_directories(folder);
    std::vector<std::string> arguments = {
        "-f",
        "lavfi",
        "-i",
        "sine=frequency=440:sample_rate=48000:duration=" + std::to_string(kDashToneSeconds),
        "-ac",
        "2",
        "-c:a",
        "aac",
        "-b:a",
        "128k",
        "-f",
        "hls",
        "-hls_time",
        "2",
        "-hls_playlist_type",
        "vod",
        "-master_pl_name",
        "master.m3u8"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.push_back(folder + "/index.m3u8");
    EXPECT_TRUE(test::runFfmpeg(arguments).succeeded()) << name;
    return folder;
  }

  // The folder of an ffmpeg HLS output served at "/<name>/" and played from
  // its master playlist to the end, every file asked for; the wav rendered.
  std::string playServedHls(const std::string& name, const std::string& folder,
                            const test::ServedFileOptions& options = {},
                            const std::string& playlist = "master.m3u8") {
    std::vector<std::string> served;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
      if (!entry.is_regular_file()) continue;
      const std::string file = std::filesystem::relative(entry.path(), folder).string();
      test::ServedFiles(service()).add(name + "/" + file, entry.path(), options);
      // The playlist names what is to be asked for: the parts' own
      // playlists are not.
      if (file.find('/') == std::string::npos || file.find(".m3u8") == std::string::npos)
        served.push_back(name + "/" + file);
    }
    const std::string wav = mMedia.path(name + ".wav");
    const test::ProgramResult run = play(hlsUrl("/" + name + "/" + playlist), wav);
    EXPECT_EQ(run.exitStatus, 0) << run.output;
    EXPECT_NE(run.output.find("finishedPlayback("), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("Failed("), std::string::npos) << run.output;
    const test::ServedFiles files(service());
    for (const std::string& file : served) EXPECT_FALSE(files.requests(file).empty()) << file;
    return wav;
  }

  // Every file of the folder served at "/<prefix><file>"; the names served.
  std::vector<std::string> serveFolder(const std::string& folder, const std::string& prefix,
                                       const test::ServedFileOptions& options = {}) const {
    const test::ServedFiles files(service());
    std::vector<std::string> served;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      files.add(prefix + entry.path().filename().string(), entry.path(), options);
      served.push_back(prefix + entry.path().filename().string());
    }
    return served;
  }

  // The folder served at "/<name>/", its key "key.bin" answering with
  // `servedKey` as `keyStep` says, played from its master playlist (or the
  // playlist named) into `wav`; the names served.
  test::ProgramResult playWithKey(const std::string& name, const std::string& folder,
                                  const std::string& servedKey, const std::string& keyStep,
                                  const std::string& wav, std::vector<std::string>& served,
                                  const std::string& playlist = "master.m3u8") {
    served = serveFolder(folder, name + "/");
    const std::string keyFile = mMedia.path(name + ".served-key");
    EXPECT_TRUE(test::writeFileBytes(keyFile, servedKey));
    test::ServedFiles(service()).add(name + "/key.bin", keyFile, test::withSteps({keyStep}));
    return play(hlsUrl("/" + name + "/" + playlist), wav);
  }

  // Ended by itself, not by the watchdog, with one `failure` call for the
  // track naming `error`, `logged` in the output and never the key.
  static void expectFailedOnce(const test::ProgramResult& run, const std::string& failure,
                               int error, const std::string& logged, const std::string& key) {
    // The run's only track failed.
    EXPECT_EQ(run.exitStatus, 2) << run.output;
    const size_t at = run.output.find(failure);
    ASSERT_NE(at, std::string::npos) << run.output;
    EXPECT_EQ(run.output.find(failure, at + 1), std::string::npos) << run.output;
    const std::string line = run.output.substr(at, run.output.find('\n', at) - at);
    EXPECT_NE(line.find("error " + std::to_string(error) + " "), std::string::npos) << line;
    EXPECT_NE(run.output.find(logged), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("finishedPlayback("), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find(key), std::string::npos);
  }

  // The media files a playlist names, in its order, joined and decoded by
  // ffmpeg (the initialisation section first where there is one); each one
  // first decrypted by the openssl program where `keyHex` and `ivHex` say.
  std::vector<float> ffmpegDecodeOfPlaylist(const std::string& folder, const std::string& init = "",
                                            const std::string& keyHex = "",
                                            const std::string& ivHex = "") {
    std::string joined = init.empty() ? std::string() : test::readFileBytes(folder + "/" + init);
    std::string extension = ".ts";
    const std::string playlist = test::readFileBytes(folder + "/index.m3u8");
    size_t at = 0;
    while (at < playlist.size()) {
      size_t end = playlist.find('\n', at);
      if (end == std::string::npos) end = playlist.size();
      const std::string line = playlist.substr(at, end - at);
      if (!line.empty() && line[0] != '#') {
        std::string file = folder + "/" + line;
        if (!keyHex.empty()) {
          const std::string clear = folder + ".clear";
          EXPECT_TRUE(test::runProgram({"openssl", "aes-128-cbc", "-d", "-K", keyHex, "-iv", ivHex,
                                        "-in", file, "-out", clear})
                          .succeeded())
              << line;
          file = clear;
        }
        joined += test::readFileBytes(file);
        extension = line.substr(line.rfind('.'));
      }
      at = end + 1;
    }
    const std::string whole = folder + ".joined" + (init.empty() ? extension : ".mp4");
    EXPECT_TRUE(test::writeFileBytes(whole, joined));
    return test::stereoFloatDecode(whole);
  }

  // ffmpeg's stereo float decode of `path` alone, resampled to the device's
  // rate as the engine resamples (the same resampler at its defaults).
  // `leadIn` samples at the start left out first, and all after the next
  // `kept` (when above 0), at the file's own rate.
  std::vector<float> decodeAtDeviceRate(const std::string& path, int64_t leadIn = 0,
                                        int64_t kept = 0) {
    std::vector<float> decoded = test::stereoFloatDecodeAt(path, kDashRate, leadIn, kept);
    EXPECT_FALSE(decoded.empty()) << path;
    return decoded;
  }

  // A stereo tone through ffmpeg's dash muxer with `options`, into a folder
  // of its own.
  std::string makeDash(const std::string& name, const std::vector<std::string>& options) {
    const std::string folder = mMedia.path(name);
    std::filesystem::create_directories(folder);
    std::vector<std::string> arguments = {
        "-f",   "lavfi",
        "-i",   "sine=frequency=440:sample_rate=48000:duration=" + std::to_string(kDashToneSeconds),
        "-ac",  "2",
        "-c:a", "aac",
        "-b:a", "128k"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.insert(arguments.end(), {"-f", "dash", folder + "/m.mpd"});
    EXPECT_TRUE(test::runFfmpeg(arguments).succeeded()) << name;
    return folder;
  }

  // The rendered output against ffmpeg's decode, sample for sample from the
  // first sound to the last, joins included: the same decoder on the same
  // packets, and not one sample more or fewer.
  void expectHeardAsDecoded(const std::string& wav, const std::vector<float>& decoded) const {
    const std::vector<float> heard = test::withoutLeadingSilentFrames(test::stereoFloatDecode(wav));
    const std::vector<float> wanted = test::withoutLeadingSilentFrames(decoded);
    ASSERT_EQ(heard.size() / 2, wanted.size() / 2) << "stereo samples heard and wanted";
    ASSERT_GT(wanted.size(), 0u);
    const test::SampleDifference difference = test::largestDifference(heard, wanted);
    EXPECT_LT(difference.largest, 1e-4) << "at stereo sample " << difference.at / 2;
  }

  // A decode that starts with the source's samples (after `keptLeadIn`
  // frames of the encoder's lead-in that no edit list cuts) up to the
  // source's end: the codec padding after it cut, as the fragments' stated
  // duration cuts it.
  static std::vector<float> sourceSamples(std::vector<float> decoded, int64_t keptLeadIn = 0) {
    const size_t frames = static_cast<size_t>(int64_t{kDashToneSeconds} * kDashRate + keptLeadIn);
    decoded.resize(std::min(decoded.size(), 2 * frames));
    return decoded;
  }

  // The initialisation segment, then the media segments in order (or the one
  // file that holds them all), as ffmpeg decodes them joined, without the
  // encoder's lead-in frame that the initialisation segment's edit list cuts
  // (ffmpeg's decode of the joined fragments keeps it).
  std::vector<float> ffmpegDecodeOfSegments(const std::string& folder) {
    std::string init;
    std::vector<std::string> chunks;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      const std::string file = entry.path().filename().string();
      if (file.rfind("init-", 0) == 0) init = file;
      if (file.rfind("chunk-", 0) == 0) chunks.push_back(file);
      // The single-file layout: everything in one.
      if (entry.path().extension() == ".mp4") init = file;
    }
    std::sort(chunks.begin(), chunks.end(), playOrder);
    chunks.insert(chunks.begin(), init);
    return ffmpegDecodeOfFragments(folder, chunks);
  }

  // The files of the folder joined in the order given (initialisation
  // section first), as ffmpeg decodes them less `leadIn` frames.
  std::vector<float> ffmpegDecodeOfFragments(const std::string& folder,
                                             const std::vector<std::string>& files,
                                             int64_t leadIn = kDashCodecFrame) {
    std::string joined;
    for (const std::string& file : files) joined += test::readFileBytes(folder + "/" + file);
    const std::string whole = folder + ".joined.mp4";
    EXPECT_TRUE(test::writeFileBytes(whole, joined));
    std::vector<float> decoded = test::stereoFloatDecode(whole);
    decoded.erase(decoded.begin(), decoded.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(
                                                         decoded.size(), 2 * leadIn)));
    return decoded;
  }

  // The initialisation segment and the chunks of ffmpeg's stream `id`, in
  // play order.
  static std::vector<std::string> streamFiles(const std::string& folder, int id) {
    const std::string chunk = "chunk-stream" + std::to_string(id) + "-";
    std::vector<std::string> chunks;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      const std::string file = entry.path().filename().string();
      if (file.rfind(chunk, 0) == 0) chunks.push_back(file);
    }
    std::sort(chunks.begin(), chunks.end(), playOrder);
    chunks.insert(chunks.begin(), "init-stream" + std::to_string(id) + ".m4s");
    return chunks;
  }

  // A settings file with `device` as the "zarnel.device" settings, and no
  // configuration query during the run.
  std::string settingsFile(const std::string& name, const std::string& device) {
    const std::string path = mMedia.path(name + ".settings.json");
    std::ofstream(path) << test::withoutConfigurationQuery(
        R"({"zarnel": {"belvo": {"endpoint": "http://127.0.0.1:1/"}, "device": {)" + device +
        "}}}");
    return path;
  }

  test::MediaFolder mMedia{"plenkor-foreign-manifest-e2e"};
};

TEST_F(ForeignManifestEndToEndTest, FfmpegDashOutputPlaysAsFfmpegDecodesIt) {
  const struct {
    const char* name;
    std::vector<std::string> options;
    // Wanted in the manifest, so that the case tests what it says.
    const char* written;
    // BaseURLs added at the MPD's and the period's level, the files moved
    // below them and the manifest asked through a redirect.
    bool nested;
    // The segment list replaced by the SegmentBase of the file's sidx box.
    bool segmentBase;
  } cases[] = {
      {"dash-timeline", {}, "<SegmentTimeline>", false, false},
      {"dash-duration", {"-use_timeline", "0"}, "duration=\"", false, false},
      // 9 s of 3 s segments on the media's timeline, which runs the encoder's
      // lead-in ahead of the presentation: the last packets are in a fourth
      // segment that the manifest's length alone does not count.
      {"dash-duration-whole-segments",
       {"-use_timeline", "0", "-seg_duration", "3"},
       "duration=\"",
       false,
       false},
      {"dash-time",
       {"-media_seg_name", "chunk-stream$RepresentationID$-$Time$.m4s"},
       "$Time$",
       false,
       false},
      {"dash-nested", {}, "<SegmentTimeline>", true, false},
      // A file per segment, each named by the list.
      {"dash-list",
       {"-use_template", "0", "-use_timeline", "0"},
       "<SegmentURL media=\"",
       false,
       false},
      // One file, its segments as byte ranges below a relative BaseURL.
      {"dash-single-file",
       {"-single_file", "1", "-use_template", "0", "-use_timeline", "0"},
       "mediaRange=\"",
       false,
       false},
      // One file whose fragments only its segment index lists.
      {"dash-segment-base",
       {"-single_file", "1", "-global_sidx", "1"},
       "mediaRange=\"",
       false,
       true},
  };
  const test::ServedFiles files(service());
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    const std::string folder = makeDash(each.name, each.options);
    renameNegativeTimeSegments(folder);
    std::string manifest = test::readFileBytes(folder + "/m.mpd");
    ASSERT_NE(manifest.find(each.written), std::string::npos) << manifest;
    if (each.segmentBase) {
      manifest = test::withSegmentBases(manifest, folder);
      ASSERT_NE(manifest.find("<SegmentBase indexRange="), std::string::npos) << manifest;
      ASSERT_TRUE(test::writeFileBytes(folder + "/m.mpd", manifest));
    }
    // ffmpeg writes a template inside the representation.
    if (manifest.find("<SegmentTemplate") != std::string::npos) {
      ASSERT_LT(manifest.find("<Representation"), manifest.find("<SegmentTemplate")) << manifest;
    }

    const std::string prefix = each.name;
    std::string mediaPrefix = prefix + "/";
    std::string manifestName = prefix + "/m.mpd";
    if (each.nested) {
      // https://host/N/list/m.mpd, "../" -> https://host/N/, "media/" ->
      // https://host/N/media/.
      mediaPrefix = prefix + "/media/";
      manifestName = prefix + "/list/m.mpd";
      const size_t period = manifest.find("<Period");
      manifest.insert(period, "<BaseURL>../</BaseURL>\n");
      const size_t periodEnd = manifest.find('>', manifest.find("<Period")) + 1;
      manifest.insert(periodEnd, "\n<BaseURL>media/</BaseURL>");
      ASSERT_TRUE(test::writeFileBytes(folder + "/nested.mpd", manifest));
      files.add(manifestName, folder + "/nested.mpd");
    } else {
      files.add(manifestName, folder + "/m.mpd");
    }
    std::vector<std::string> served;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      const std::string file = entry.path().filename().string();
      if (file == "m.mpd" || file == "nested.mpd") continue;
      files.add(mediaPrefix + file, entry.path());
      served.push_back(mediaPrefix + file);
    }
    const std::string track =
        each.nested ? dashUrl("/_redirect?to=" + test::percentEncode("/" + manifestName))
                    : dashUrl("/" + manifestName);

    // Twice in a row: the second starts where the first's last source
    // sample ends, with no codec padding between them.
    const std::string wav = mMedia.path(prefix + ".wav");
    const test::ProgramResult run = playInOrder({track, track}, wav);
    EXPECT_EQ(run.exitStatus, 0) << run.output;
    EXPECT_NE(run.output.find("finishedPlayback("), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("Failed("), std::string::npos) << run.output;
    for (const std::string& name : served) EXPECT_FALSE(files.requests(name).empty()) << name;

    const std::vector<float> once = sourceSamples(ffmpegDecodeOfSegments(folder));
    std::vector<float> wanted = once;
    wanted.insert(wanted.end(), once.begin(), once.end());
    expectHeardAsDecoded(wav, wanted);
  }
}

// A template of 2 s segments over a presentation of whole segments, where
// the last segment listed ends the media or does not. ffmpeg's E-AC-3: the
// encoder's lead-in (256 samples) counts in the manifest's length, and the
// fourth segment's last packet ends on the segment's end, the media's last:
// the track plays to its end and never asks for a fifth (registered here, so
// the server's log would show it); named by "liveurl", the same static MPD
// plays as on demand, with a warning. ffmpeg's AAC: the last packet listed
// runs past its segment's end, and the presentation's last samples are in a
// fourth segment, asked for; missing on the server, its 404 ends the track
// cleanly where the served segments end.
TEST_F(ForeignManifestEndToEndTest, SegmentsThatEndThePresentationAreAllThatIsAskedFor) {
  const struct {
    const char* name;
    const char* codec;
    int seconds;
    const char* scheme;
    size_t segments;  // listed in the manifest
    bool lengthened;  // a segment past those is asked for once
    int64_t leadIn;
  } cases[] = {
      {"eac3", "eac3", 8, "dashurl", 4, false, kEac3LeadIn},
      {"eac3-live", "eac3", 8, "liveurl", 4, false, kEac3LeadIn},
      {"aac-missing", "aac", 6, "dashurl", 3, true, kDashCodecFrame},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    const std::string name = std::string("dash-end-") + each.name;
    const std::string folder = mMedia.path(name);
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(test::runFfmpeg({"-f", "lavfi", "-i",
                                 "sine=frequency=440:sample_rate=48000:duration=" +
                                     std::to_string(each.seconds),
                                 "-ac", "2", "-c:a", each.codec, "-use_timeline", "0",
                                 "-seg_duration", "2", "-f", "dash", folder + "/m.mpd"})
                    .succeeded());
    std::vector<std::string> files = streamFiles(folder, 0);
    // The segment past those listed: made (and then taken off the server)
    // where the listed ones do not end the media.
    const std::string next = "chunk-stream0-0000" + std::to_string(each.segments + 1) + ".m4s";
    ASSERT_EQ(files.size(), 1 + each.segments + (each.lengthened ? 1 : 0));
    if (each.lengthened) {
      ASSERT_EQ(files.back(), next);
      files.pop_back();
      std::filesystem::remove(folder + "/" + next);
    }
    const std::string prefix = name + "/";
    serveFolder(folder, prefix);
    const test::ServedFiles served(service());
    served.add(prefix + next, folder + "/" + next);
    const std::string wav = mMedia.path(name + ".wav");
    const test::ProgramResult run =
        play(std::string(each.scheme) + "://127.0.0.1:" + std::to_string(service().httpsPort()) +
                 "/" + prefix + "m.mpd",
             wav);
    EXPECT_EQ(run.exitStatus, 0) << run.output;
    EXPECT_NE(run.output.find("finishedPlayback("), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("Failed("), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("is static: it plays as on demand") != std::string::npos,
              std::string(each.scheme) == "liveurl")
        << run.output;
    EXPECT_EQ(served.requests(prefix + next).size(), each.lengthened ? 1u : 0u);
    for (const std::string& file : files)
      EXPECT_FALSE(served.requests(prefix + file).empty()) << file;
    expectHeardAsDecoded(wav, ffmpegDecodeOfFragments(folder, files, each.leadIn));
  }
}

// Two languages of two qualities each, as ffmpeg writes them (an
// AdaptationSet per language), and as other packagers spell the same: the
// language on the Representations, a plain tag against a setting with a
// region, a set in a container the engine cannot read listed first. One
// language is heard from the first sample to the last, whichever quality the
// selector takes (the qualities of one language are the same audio, so any
// mix of them decodes as that language's one stream), and the other
// language's files are never asked for. The first listed plays by default;
// the setting picks the other.
TEST_F(ForeignManifestEndToEndTest, OneLanguageOfTwoIsHeardFromFirstSampleToLast) {
  const std::string name = "dash-languages";
  const std::string folder = mMedia.path(name);
  std::filesystem::create_directories(folder);
  const std::string tone = ":sample_rate=48000:duration=" + std::to_string(kDashToneSeconds);
  ASSERT_TRUE(test::runFfmpeg({"-f",
                               "lavfi",
                               "-i",
                               "sine=frequency=440" + tone,
                               "-f",
                               "lavfi",
                               "-i",
                               "sine=frequency=660" + tone,
                               "-map",
                               "0:a",
                               "-map",
                               "0:a",
                               "-map",
                               "1:a",
                               "-map",
                               "1:a",
                               "-ac",
                               "2",
                               "-c:a",
                               "aac",
                               "-b:a",
                               "128k",
                               "-metadata:s:a:0",
                               "language=eng",
                               "-metadata:s:a:1",
                               "language=eng",
                               "-metadata:s:a:2",
                               "language=fre",
                               "-metadata:s:a:3",
                               "language=fre",
                               "-adaptation_sets",
                               "id=0,streams=0,1 id=1,streams=2,3",
                               "-seg_duration",
                               "2",
                               "-f",
                               "dash",
                               folder + "/m.mpd"})
                  .succeeded());
  std::string manifest = test::readFileBytes(folder + "/m.mpd");
  ASSERT_NE(manifest.find("lang=\"eng\""), std::string::npos) << manifest;
  ASSERT_NE(manifest.find("lang=\"fre\""), std::string::npos) << manifest;
  // The lower quality of each language announced as such.
  for (const char* id : {"<Representation id=\"0\"", "<Representation id=\"2\""}) {
    const size_t at = manifest.find("bandwidth=\"128000\"", manifest.find(id));
    ASSERT_NE(at, std::string::npos) << manifest;
    manifest.replace(at, std::strlen("bandwidth=\"128000\""), "bandwidth=\"64000\"");
  }

  const auto replacedAll = [](std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
    return text;
  };
  // Each set's lang moved onto its Representations.
  const auto languageOnRepresentations = [&replacedAll](std::string text) {
    for (const std::string lang : {"eng", "fre"}) {
      const std::string attribute = " lang=\"" + lang + "\"";
      const size_t set = text.find(attribute);
      const size_t end = text.find("</AdaptationSet>", set);
      std::string block = text.substr(set, end - set);
      block = replacedAll(block.substr(attribute.size()), "<Representation ",
                          "<Representation" + attribute + " ");
      text.replace(set, end - set, block);
    }
    return text;
  };
  const size_t englishSet = manifest.find("<AdaptationSet id=\"0\"");
  const size_t englishEnd = manifest.find("</AdaptationSet>", englishSet);
  ASSERT_NE(englishEnd, std::string::npos) << manifest;
  const std::string english =
      manifest.substr(englishSet, englishEnd + std::strlen("</AdaptationSet>") - englishSet);
  const std::string french = replacedAll(english, "lang=\"eng\"", "lang=\"fre\"");
  const struct {
    const char* name;
    const char* device;  // the "zarnel.device" settings
    std::string mpd;
    std::vector<int> heard, unheard;  // ffmpeg's stream ids
  } cases[] = {
      {"default", "", manifest, {0, 1}, {2, 3}},
      {"setting", R"("audioLanguage": "fre")", manifest, {2, 3}, {0, 1}},
      {"replang", R"("audioLanguage": "fre")", languageOnRepresentations(manifest), {2, 3}, {0, 1}},
      {"region",
       R"("audioLanguage": "fr-FR")",
       replacedAll(replacedAll(manifest, "lang=\"eng\"", "lang=\"en\""), "lang=\"fre\"",
                   "lang=\"fr\""),
       {2, 3},
       {0, 1}},
      // The English files under a French WebM set's name: taken, they would
      // be asked for and heard.
      {"webmfirst",
       R"("audioLanguage": "fre")",
       std::string(manifest).insert(
           englishSet,
           replacedAll(replacedAll(french, "mimeType=\"audio/mp4\"", "mimeType=\"audio/webm\""),
                       "codecs=\"mp4a.40.2\"", "codecs=\"opus\"") +
               "\n\t\t"),
       {2, 3},
       {0, 1}},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    const std::string prefix = name + "-" + each.name;
    ASSERT_TRUE(test::writeFileBytes(folder + "/m.mpd", each.mpd));
    serveFolder(folder, prefix + "/");
    const test::ServedFiles files(service());
    const std::string wav = mMedia.path(prefix + ".wav");
    const test::ProgramResult run =
        playWithSettings(dashUrl("/" + prefix + "/m.mpd"), wav, settingsFile(prefix, each.device));
    EXPECT_EQ(run.exitStatus, 0) << run.output;
    EXPECT_NE(run.output.find("finishedPlayback("), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("Failed("), std::string::npos) << run.output;
    for (const int id : each.unheard) {
      for (const std::string& file : streamFiles(folder, id)) {
        EXPECT_TRUE(files.requests(prefix + "/" + file).empty()) << file;
      }
    }
    // Both qualities of the language played: the first segment at the
    // lower, as nothing is known of the network yet, then the higher that
    // the loopback network carries.
    for (const int id : each.heard) {
      size_t asked = 0;
      for (const std::string& file : streamFiles(folder, id))
        asked += files.requests(prefix + "/" + file).size();
      EXPECT_GT(asked, 0u) << "stream " << id;
    }
    expectHeardAsDecoded(wav, sourceSamples(ffmpegDecodeOfFragments(
                                  folder, streamFiles(folder, each.heard.front()))));
  }
}

// One ffmpeg output split into two and three Periods (its segments listed
// period by period, the one initialisation segment shared): the whole
// presentation is heard in order, as ffmpeg decodes the segments joined.
TEST_F(ForeignManifestEndToEndTest, PeriodsOfOneAudioAreHeardWholeInOrder) {
  const std::string folder = makeDash("dash-periods", {"-seg_duration", "2", "-use_timeline", "0"});
  const std::vector<std::string> files = streamFiles(folder, 0);
  ASSERT_EQ(files.size(), 6u);  // the initialisation and 2 + 2 + 2 + 2 + 1 s
  const struct {
    const char* name;
    std::vector<size_t> firstSegments;  // each period's first, from 0
  } cases[] = {
      {"two periods", {0, 2}},
      {"three periods", {0, 2, 4}},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    std::string periods;
    for (size_t p = 0; p < each.firstSegments.size(); ++p) {
      const size_t first = each.firstSegments[p];
      const size_t end =
          p + 1 < each.firstSegments.size() ? each.firstSegments[p + 1] : files.size() - 1;
      periods +=
          "<Period id=\"" + std::to_string(p) + "\" start=\"PT" + std::to_string(2 * first) +
          "S\"><AdaptationSet mimeType=\"audio/mp4\" lang=\"eng\"><Representation id=\"0\" "
          "bandwidth=\"128000\" codecs=\"mp4a.40.2\" audioSamplingRate=\"48000\"><SegmentList>"
          "<Initialization sourceURL=\"" +
          files.front() + "\"/>";
      for (size_t s = first; s < end; ++s)
        periods += "<SegmentURL media=\"" + files[s + 1] + "\"/>";
      periods += "</SegmentList></Representation></AdaptationSet></Period>\n";
    }
    const std::string manifest =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" "
        "type=\"static\" mediaPresentationDuration=\"PT" +
        std::to_string(kDashToneSeconds) + "S\" maxSegmentDuration=\"PT2S\">\n" + periods +
        "</MPD>\n";
    const std::string prefix =
        std::string("dash-periods-") + (each.firstSegments.size() == 2 ? "2" : "3");
    ASSERT_TRUE(test::writeFileBytes(folder + "/" + prefix + ".mpd", manifest));
    const std::vector<std::string> served = serveFolder(folder, prefix + "/");
    const std::string wav = mMedia.path(prefix + ".wav");
    const test::ProgramResult run = play(dashUrl("/" + prefix + "/" + prefix + ".mpd"), wav);
    EXPECT_EQ(run.exitStatus, 0) << run.output;
    EXPECT_NE(run.output.find("finishedPlayback("), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("Failed("), std::string::npos) << run.output;
    const test::ServedFiles requests(service());
    for (const std::string& file : files)
      EXPECT_FALSE(requests.requests(prefix + "/" + file).empty()) << file;
    expectHeardAsDecoded(wav, sourceSamples(ffmpegDecodeOfFragments(folder, files)));
  }
}

// Periods that are separate encodes, as ad insertion and chaptered releases
// write them: each Period's representation has an initialisation segment of
// its own, in another codec or at another rate. The track plays on across
// each Period's start as one track (one start, no failure), every Period
// heard as ffmpeg decodes its own segments alone (the encoder's lead-in that
// its edit list cuts left out), at the device's rate.
TEST_F(ForeignManifestEndToEndTest, PeriodsOfSeparateEncodesAreHeardEachAsDecodedAlone) {
  struct Part {
    const char* codec;
    int rate;
    int frequency;
  };
  const struct {
    const char* name;
    std::vector<Part> parts;
  } cases[] = {
      {"aac-flac-aac", {{"aac", 48000, 440}, {"flac", 48000, 550}, {"aac", 48000, 660}}},
      {"48k-44k", {{"aac", 48000, 440}, {"aac", 44100, 660}}},
      {"two-aac-encodes", {{"aac", 48000, 440}, {"aac", 48000, 660}}},
  };
  constexpr int kPartSeconds = 2;
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    const std::string name = std::string("dash-afresh-") + each.name;
    const std::string folder = mMedia.path(name);
    std::string periods;
    std::vector<float> wanted;
    for (size_t p = 0; p < each.parts.size(); ++p) {
      const Part& part = each.parts[p];
      const bool aac = part.codec == std::string("aac");
      const std::string sub = "p" + std::to_string(p);
      std::filesystem::create_directories(folder + "/" + sub);
      ASSERT_TRUE(test::runFfmpeg({"-f", "lavfi", "-i",
                                   "sine=frequency=" + std::to_string(part.frequency) +
                                       ":sample_rate=" + std::to_string(part.rate) +
                                       ":duration=" + std::to_string(kPartSeconds),
                                   "-ac", "2", "-c:a", part.codec, "-strict", "-2", "-f", "dash",
                                   "-use_template", "0", "-use_timeline", "0", "-seg_duration", "2",
                                   folder + "/" + sub + "/m.mpd"})
                      .succeeded());
      const std::vector<std::string> files = streamFiles(folder + "/" + sub, 0);
      periods += test::dashSegmentListPeriod(p, kPartSeconds, aac ? "mp4a.40.2" : "flac", part.rate,
                                             sub, files);
      std::string joined;
      for (const std::string& file : files)
        joined += test::readFileBytes(folder + "/" + sub + "/" + file);
      const std::string whole = mMedia.path(name + "-" + sub + ".mp4");
      ASSERT_TRUE(test::writeFileBytes(whole, joined));
      // ffmpeg's decode of the joined fragments keeps the lead-in that the
      // edit list cuts: it is cut at the part's own rate, before resampling.
      // The track ends where the presentation does, without the codec
      // padding after the last Period's source.
      const bool last = p + 1 == each.parts.size();
      const std::vector<float> decoded = decodeAtDeviceRate(
          whole, aac ? kDashCodecFrame : 0, last ? int64_t{kPartSeconds} * part.rate : 0);
      ASSERT_FALSE(decoded.empty()) << sub;
      wanted.insert(wanted.end(), decoded.begin(), decoded.end());
    }
    const std::string manifest =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" "
        "type=\"static\" mediaPresentationDuration=\"PT" +
        std::to_string(kPartSeconds * each.parts.size()) + "S\" maxSegmentDuration=\"PT2S\">\n" +
        periods + "</MPD>\n";
    ASSERT_TRUE(test::writeFileBytes(folder + "/m.mpd", manifest));
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
      if (!entry.is_regular_file()) continue;
      test::ServedFiles(service()).add(
          name + "/" + std::filesystem::relative(entry.path(), folder).string(), entry.path());
    }
    const std::string wav = mMedia.path(name + ".wav");
    const test::ProgramResult run = play(dashUrl("/" + name + "/m.mpd"), wav);
    EXPECT_EQ(run.exitStatus, 0) << run.output;
    EXPECT_EQ(run.output.find("Failed("), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("finishedPlayback("), std::string::npos) << run.output;
    const size_t started = run.output.find("startedPlayback(");
    ASSERT_NE(started, std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("startedPlayback(", started + 1), std::string::npos) << run.output;
    expectHeardAsDecoded(wav, wanted);
  }
}

// ffmpeg's HLS output as it stands: the master playlist names its variant,
// and the variant its segments, relative to themselves.
TEST_F(ForeignManifestEndToEndTest, FfmpegHlsOutputWithRelativeUrisPlaysAsFfmpegDecodesIt) {
  const std::string name = "hls-relative";
  const std::string folder = makeHls(name, {"-hls_segment_type", "mpegts"});
  const std::string variant = test::readFileBytes(folder + "/index.m3u8");
  ASSERT_EQ(variant.find("://"), std::string::npos) << variant;
  expectHeardAsDecoded(playServedHls(name, folder), ffmpegDecodeOfPlaylist(folder));
}

// A media playlist whose segments change their audio inside the track, as
// separate encodes joined by a packager write it: 4 s of a 48 kHz AAC
// encode, then 4 s of another at 48 or 44.1 kHz, after an
// #EXT-X-DISCONTINUITY (MPEG-TS) or an #EXT-X-MAP of its own (fragmented
// MP4, which needs no discontinuity to start afresh). Each part is heard as
// ffmpeg decodes it alone at the device's rate: the second from its first
// sample at its own rate, decoded afresh, with nothing of the first part's
// decoder or resampler in it; the track ends with the second's source.
TEST_F(ForeignManifestEndToEndTest, HlsAudioThatStartsAfreshIsHeardAsEachPartDecodedAlone) {
  const struct {
    const char* name;
    const char* type;
    const char* secondRate;
  } cases[] = {{"hls-discontinuity-same-rate", "mpegts", "48000"},
               {"hls-discontinuity-44k", "mpegts", "44100"},
               {"hls-map-change-44k", "fmp4", "44100"}};
  constexpr int kPartSeconds = 4;
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    const std::string name = each.name;
    const std::string folder = mMedia.path(name);
    const bool ts = each.type == std::string("mpegts");
    const struct {
      const char* part;
      const char* rate;
      const char* frequency;
    } parts[] = {{"a", "48000", "440"}, {"b", each.secondRate, "660"}};
    std::string playlist =
        "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:2\n#EXT-X-PLAYLIST-TYPE:VOD\n";
    std::vector<float> wanted;
    for (const auto& part : parts) {
      const std::string sub = folder + "/" + part.part;
      std::filesystem::create_directories(sub);
      ASSERT_TRUE(
          test::runFfmpeg(
              {"-f", "lavfi", "-i",
               std::string("sine=frequency=") + part.frequency + ":sample_rate=" + part.rate +
                   ":duration=" + std::to_string(kPartSeconds),
               "-ac", "2", "-c:a", "aac", "-b:a", "128k", "-f", "hls", "-hls_time", "2",
               "-hls_playlist_type", "vod", "-hls_segment_type", each.type, sub + "/index.m3u8"})
              .succeeded());
      if (ts && &part != &parts[0]) playlist += "#EXT-X-DISCONTINUITY\n";
      std::string joined;
      if (!ts) {
        playlist += std::string("#EXT-X-MAP:URI=\"") + part.part + "/init.mp4\"\n";
        joined = test::readFileBytes(sub + "/init.mp4");
      }
      const std::string own = test::readFileBytes(sub + "/index.m3u8");
      size_t at = 0;
      while (at < own.size()) {
        const size_t end = std::min(own.find('\n', at), own.size());
        const std::string line = own.substr(at, end - at);
        if (line.rfind("#EXTINF:", 0) == 0) playlist += line + "\n";
        if (!line.empty() && line[0] != '#') {
          playlist += std::string(part.part) + "/" + line + "\n";
          joined += test::readFileBytes(sub + "/" + line);
        }
        at = end + 1;
      }
      const std::string whole = mMedia.path(name + "-" + part.part + (ts ? ".ts" : ".mp4"));
      ASSERT_TRUE(test::writeFileBytes(whole, joined));
      // The fragmented MP4 track ends with its source: the encoder's lead-in
      // (which these segments keep) and the source's samples.
      const bool last = &part == &parts[1];
      const std::vector<float> decoded = decodeAtDeviceRate(
          whole, 0,
          !ts && last ? kDashCodecFrame + int64_t{kPartSeconds} * std::stoi(part.rate) : 0);
      ASSERT_FALSE(decoded.empty()) << part.part;
      wanted.insert(wanted.end(), decoded.begin(), decoded.end());
    }
    playlist += "#EXT-X-ENDLIST\n";
    ASSERT_TRUE(test::writeFileBytes(folder + "/index.m3u8", playlist));
    expectHeardAsDecoded(playServedHls(name, folder, {}, "index.m3u8"), wanted);
  }
}

// A master playlist whose variant takes its audio from an AUDIO group of two
// renditions, as packagers write it: an English one (440 Hz), the DEFAULT
// and the variant's own playlist, and a French one (660 Hz). The language
// setting picks the rendition, matched as DASH languages are; without it the
// DEFAULT plays. The other rendition's segments are never asked for, and
// what is heard is ffmpeg's decode of the chosen one's.
TEST_F(ForeignManifestEndToEndTest, HlsAudioRenditionsAreChosenByLanguage) {
  const std::string name = "hls-renditions";
  const std::string folder = mMedia.path(name);
  const struct {
    const char* language;
    const char* frequency;
  } renditions[] = {{"en", "440"}, {"fr", "660"}};
  for (const auto& rendition : renditions) {
    const std::string sub = folder + "/" + rendition.language;
    std::filesystem::create_directories(sub);
    ASSERT_TRUE(
        test::runFfmpeg({"-f", "lavfi", "-i",
                         std::string("sine=frequency=") + rendition.frequency +
                             ":sample_rate=48000:duration=" + std::to_string(kDashToneSeconds),
                         "-ac", "2", "-c:a", "aac", "-b:a", "128k", "-f", "hls", "-hls_time", "2",
                         "-hls_playlist_type", "vod", "-hls_segment_type", "mpegts",
                         sub + "/index.m3u8"})
            .succeeded());
  }
  ASSERT_TRUE(test::writeFileBytes(
      folder + "/master.m3u8",
      "#EXTM3U\n#EXT-X-VERSION:3\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"stereo\",NAME=\"English\",LANGUAGE=\"en\","
      "DEFAULT=YES,AUTOSELECT=YES,URI=\"en/index.m3u8\"\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"stereo\",NAME=\"Fran\xc3\xa7"
      "ais\",LANGUAGE=\"fr\","
      "DEFAULT=NO,AUTOSELECT=YES,URI=\"fr/index.m3u8\"\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=140000,CODECS=\"mp4a.40.2\",AUDIO=\"stereo\"\n"
      "en/index.m3u8\n"));

  const struct {
    const char* name;
    const char* device;  // the "zarnel.device" settings
    const char* heard;
    const char* unheard;
  } cases[] = {
      {"default", "", "en", "fr"},
      {"setting", R"("audioLanguage": "fr")", "fr", "en"},
      {"region", R"("audioLanguage": "fr-FR")", "fr", "en"},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    const std::string prefix = name + "-" + each.name + "/";
    const test::ServedFiles files(service());
    files.add(prefix + "master.m3u8", folder + "/master.m3u8");
    for (const std::string language : {"en", "fr"}) {
      serveFolder(folder + "/" + language, prefix + language + "/");
    }
    const std::string wav = mMedia.path(name + "-" + each.name + ".wav");
    const test::ProgramResult run =
        playWithSettings(hlsUrl("/" + prefix + "master.m3u8"), wav,
                         settingsFile(name + "-" + each.name, each.device));
    EXPECT_EQ(run.exitStatus, 0) << run.output;
    EXPECT_NE(run.output.find("finishedPlayback("), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("Failed("), std::string::npos) << run.output;
    for (const auto& entry : std::filesystem::directory_iterator(folder + "/" + each.unheard)) {
      if (entry.path().extension() != ".ts") continue;
      EXPECT_TRUE(
          files.requests(prefix + each.unheard + "/" + entry.path().filename().string()).empty())
          << entry.path();
    }
    expectHeardAsDecoded(wav, ffmpegDecodeOfPlaylist(folder + "/" + each.heard));
  }
}

// ffmpeg's HLS output in fragmented MP4 as it stands: #EXT-X-MAP names the
// initialisation section (a file of its own, or the first bytes of the one
// file that also holds every segment as a byte range). ffmpeg's hls muxer
// writes an edit list that cuts nothing, so the encoder's lead-in frame is
// heard as ffmpeg decodes it; with the edit list set to cut that frame, the
// engine cuts it. Either way the codec padding after the source, which the
// last fragment's duration leaves out, is not heard.
TEST_F(ForeignManifestEndToEndTest, FfmpegHlsOutputInFragmentedMp4PlaysAsFfmpegDecodesIt) {
  const struct {
    const char* name;
    std::vector<std::string> options;
    const char* map;  // the playlist's #EXT-X-MAP line, as ffmpeg writes it
    // The lead-in the init's edit list is set to cut; 0: as ffmpeg wrote it.
    uint32_t cut;
    // False: the server answers every Range request with the whole file.
    bool ranges;
  } cases[] = {
      {"hls-fmp4", {}, "#EXT-X-MAP:URI=\"init.mp4\"\n", 0, true},
      {"hls-fmp4-single-file",
       {"-hls_flags", "single_file"},
       "#EXT-X-MAP:URI=\"index.m4s\",BYTERANGE=\"",
       0,
       true},
      {"hls-fmp4-single-file-whole",
       {"-hls_flags", "single_file"},
       "#EXT-X-MAP:URI=\"index.m4s\",BYTERANGE=\"",
       0,
       false},
      {"hls-fmp4-edit-list", {}, "#EXT-X-MAP:URI=\"init.mp4\"\n", kDashCodecFrame, true},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    const std::string name = each.name;
    std::vector<std::string> options = {"-hls_segment_type", "fmp4"};
    options.insert(options.end(), each.options.begin(), each.options.end());
    const std::string folder = makeHls(name, options);
    const std::string variant = test::readFileBytes(folder + "/index.m3u8");
    ASSERT_NE(variant.find(each.map), std::string::npos) << variant;
    if (each.cut != 0) {
      // elst, version 0, one entry: the media time follows the version and
      // flags, the entry count and the segment duration.
      std::string init = test::readFileBytes(folder + "/init.mp4");
      const size_t elst = init.find("elst");
      ASSERT_NE(elst, std::string::npos);
      ASSERT_EQ(init.substr(elst + 4, 8), std::string("\0\0\0\0\0\0\0\1", 8));
      for (size_t i = 0; i < 4; ++i)
        init[elst + 16 + i] = static_cast<char>((each.cut >> (8 * (3 - i))) & 0xff);
      ASSERT_TRUE(test::writeFileBytes(folder + "/init.mp4", init));
    }
    const std::string wav = playServedHls(
        name, folder, each.ranges ? test::ServedFileOptions() : test::withoutRanges());
    // The files as ffmpeg wrote them hold the section and then the segments
    // in play order.
    std::vector<std::string> media;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      const std::string file = entry.path().filename().string();
      if (entry.path().extension() == ".m4s") media.push_back(file);
    }
    std::sort(media.begin(), media.end(), playOrder);
    if (media.size() > 1) media.insert(media.begin(), "init.mp4");
    expectHeardAsDecoded(wav, sourceSamples(ffmpegDecodeOfFragments(folder, media, each.cut),
                                            kDashCodecFrame - each.cut));
  }
}

// ffmpeg's AES-128 output (MPEG-TS segments, the key named relative to the
// playlist and served over HTTPS): plays as the segments decrypted by
// openssl decode; a key refused with 403, or the wrong key, fails the track
// once with its cause, and the program ends by itself.
TEST_F(ForeignManifestEndToEndTest, Aes128HlsSegmentsPlayWithTheirKeyAndKeyFaultsFailOnce) {
  const std::string key = "0123456789abcdef";
  const std::string keyHex = "30313233343536373839616263646566";
  const struct {
    const char* name;
    const char* iv;  // the key info file's IV line; ffmpeg writes 0 without one
    const char* servedKey;
    const char* keyStep;
    int error;  // 0: plays
    const char* logged;
    // The media playlist played as the track's own, without the master.
    bool direct = false;
  } cases[] = {
      {"hls-aes", "", "0123456789abcdef", "pass", 0, ""},
      {"hls-aes-direct", "", "0123456789abcdef", "pass", 0, "", true},
      {"hls-aes-iv", "00112233445566778899aabbccddeeff", "0123456789abcdef", "pass", 0, ""},
      {"hls-aes-forbidden", "", "0123456789abcdef", "403", EngineError::kFragmentRequestFailed,
       "HTTP Status: 403"},
      {"hls-aes-wrong", "", "fedcba9876543210", "pass", EngineError::kDRMDecryptionFailed,
       "could not be decrypted with its AES-128 key"},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    const std::string name = each.name;
    const std::string keyFile = mMedia.path(name + ".key");
    const std::string infoFile = mMedia.path(name + ".keyinfo");
    ASSERT_TRUE(test::writeFileBytes(keyFile, key));
    ASSERT_TRUE(test::writeFileBytes(infoFile, "key.bin\n" + keyFile + "\n" + each.iv + "\n"));
    const std::string folder =
        makeHls(name, {"-hls_segment_type", "mpegts", "-hls_key_info_file", infoFile});
    const std::string variant = test::readFileBytes(folder + "/index.m3u8");
    ASSERT_NE(variant.find("#EXT-X-KEY:METHOD=AES-128,URI=\"key.bin\""), std::string::npos)
        << variant;
    const std::string wav = mMedia.path(name + ".wav");
    std::vector<std::string> served;
    const test::ProgramResult run = playWithKey(name, folder, each.servedKey, each.keyStep, wav,
                                                served, each.direct ? "index.m3u8" : "master.m3u8");
    const test::ServedFiles files(service());
    if (each.error == 0) {
      EXPECT_EQ(run.exitStatus, 0) << run.output;
      EXPECT_NE(run.output.find("finishedPlayback("), std::string::npos) << run.output;
      EXPECT_EQ(run.output.find("Failed("), std::string::npos) << run.output;
      // One key request for every segment.
      EXPECT_EQ(files.requests(name + "/key.bin").size(), 1u);
      const std::string iv = *each.iv != '\0' ? each.iv : std::string(32, '0');
      expectHeardAsDecoded(wav, ffmpegDecodeOfPlaylist(folder, "", keyHex, iv));
      continue;
    }
    expectFailedOnce(run, "trackInitFailed(", each.error, each.logged, each.servedKey);
  }
}

// ffmpeg's fragmented MP4 segments encrypted by the openssl program
// (AES-128, CBC with PKCS#7): with the key named after #EXT-X-MAP the
// section stays clear and each segment's IV is its media sequence number;
// with the key (and its IV) named before it the section is encrypted too.
// Both play as ffmpeg decodes the clear files; a key refused with 403, or
// the wrong key, fails the track once with its cause, and the program ends
// by itself.
TEST_F(ForeignManifestEndToEndTest,
       Aes128FragmentedMp4HlsSegmentsPlayWithTheirKeyAndKeyFaultsFailOnce) {
  const std::string keyHex = "30313233343536373839616263646566";
  const std::string givenIv = "00112233445566778899aabbccddeeff";
  const struct {
    const char* name;
    bool keyBeforeMap;
    const char* servedKey;
    const char* keyStep;
    int error;  // 0: plays
    const char* logged;
    // The media playlist played as the track's own, without the master.
    bool direct = false;
  } cases[] = {
      {"hls-fmp4-aes", false, "0123456789abcdef", "pass", 0, ""},
      {"hls-fmp4-aes-map", true, "0123456789abcdef", "pass", 0, ""},
      {"hls-fmp4-aes-direct", false, "0123456789abcdef", "pass", 0, "", true},
      {"hls-fmp4-aes-map-direct", true, "0123456789abcdef", "pass", 0, "", true},
      {"hls-fmp4-aes-forbidden", false, "0123456789abcdef", "403",
       EngineError::kFragmentRequestFailed, "HTTP Status: 403"},
      {"hls-fmp4-aes-wrong", false, "fedcba9876543210", "pass", EngineError::kDRMDecryptionFailed,
       "could not be decrypted with its AES-128 key"},
      {"hls-fmp4-aes-map-wrong", true, "fedcba9876543210", "pass",
       EngineError::kDRMDecryptionFailed, "HLS initialisation section of track uri"},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    const std::string name = each.name;
    const std::string clear = makeHls(name + "-clear", {"-hls_segment_type", "fmp4"});
    const std::string folder = mMedia.path(name);
    std::filesystem::create_directories(folder);
    std::vector<std::string> media;
    for (const auto& entry : std::filesystem::directory_iterator(clear)) {
      const std::string file = entry.path().filename().string();
      if (entry.path().extension() == ".m4s") media.push_back(file);
      if (file == "master.m3u8") std::filesystem::copy_file(entry.path(), folder + "/" + file);
    }
    std::sort(media.begin(), media.end(), playOrder);
    ASSERT_GT(media.size(), 2u);
    // Each segment's IV: the one given, or its sequence number (ffmpeg's
    // playlist starts at 0 and names the segments in order).
    const auto encrypt = [&](const std::string& file, const std::string& iv) {
      EXPECT_TRUE(test::runProgram({"openssl", "aes-128-cbc", "-K", keyHex, "-iv", iv, "-in",
                                    clear + "/" + file, "-out", folder + "/" + file})
                      .succeeded())
          << file;
    };
    for (size_t i = 0; i < media.size(); ++i) {
      char sequence[33];
      std::snprintf(sequence, sizeof(sequence), "%032zx", i);
      encrypt(media[i], each.keyBeforeMap ? givenIv : sequence);
    }
    if (each.keyBeforeMap) {
      encrypt("init.mp4", givenIv);
    } else {
      std::filesystem::copy_file(clear + "/init.mp4", folder + "/init.mp4");
    }
    std::string variant = test::readFileBytes(clear + "/index.m3u8");
    const std::string map = "#EXT-X-MAP:URI=\"init.mp4\"\n";
    const size_t mapAt = variant.find(map);
    ASSERT_NE(mapAt, std::string::npos) << variant;
    const std::string key = each.keyBeforeMap
                                ? "#EXT-X-KEY:METHOD=AES-128,URI=\"key.bin\",IV=0x" + givenIv + "\n"
                                : "#EXT-X-KEY:METHOD=AES-128,URI=\"key.bin\"\n";
    variant.insert(each.keyBeforeMap ? mapAt : mapAt + map.size(), key);
    ASSERT_TRUE(test::writeFileBytes(folder + "/index.m3u8", variant));

    const std::string wav = mMedia.path(name + ".wav");
    std::vector<std::string> served;
    const test::ProgramResult run = playWithKey(name, folder, each.servedKey, each.keyStep, wav,
                                                served, each.direct ? "index.m3u8" : "master.m3u8");
    const test::ServedFiles files(service());
    if (each.error == 0) {
      EXPECT_EQ(run.exitStatus, 0) << run.output;
      EXPECT_NE(run.output.find("finishedPlayback("), std::string::npos) << run.output;
      EXPECT_EQ(run.output.find("Failed("), std::string::npos) << run.output;
      for (const std::string& file : served) {
        if (each.direct && file == name + "/master.m3u8") continue;
        EXPECT_FALSE(files.requests(file).empty()) << file;
      }
      EXPECT_EQ(files.requests(name + "/key.bin").size(), 1u);
      media.insert(media.begin(), "init.mp4");
      expectHeardAsDecoded(
          wav, sourceSamples(ffmpegDecodeOfFragments(clear, media, 0), kDashCodecFrame));
      continue;
    }
    expectFailedOnce(run, "trackInitFailed(", each.error, each.logged, each.servedKey);
  }
}

}  // namespace
}  // namespace plenkor
