// The README's stream examples, run as written: every indented plenkor-play
// and plenkor-example-host command line of the README that names the
// placeholder host "cdn.example", with only that host replaced by the
// loopback test service (its HTTPS port, or its plain port for an http://
// address), which serves each address the examples name. The output is
// chosen by the environment, as the README says a run without --device
// allows.
#include "support/MediaTool.h"
#include "support/PcmSamples.h"
#include "support/PlayProgramFixture.h"
#include "support/ServedFiles.h"

#include <rapidjson/document.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#ifndef PLENKOR_README
#error "PLENKOR_README names the project's README.md"
#endif
#ifndef PLENKOR_EXAMPLE_HOST_PROGRAM
#error "PLENKOR_EXAMPLE_HOST_PROGRAM names the built example host"
#endif

namespace plenkor {
namespace test {
namespace {

constexpr const char* kPlaceholderHost = "cdn.example";
constexpr int kRate = 48000;
constexpr double kSeconds = 3;

// The indented command lines that start with one of `programs` and name
// the placeholder host, anywhere in the README.
std::vector<std::string> exampleCommands(const std::string& readme,
                                         const std::vector<std::string>& programs) {
  std::vector<std::string> commands;
  std::istringstream lines(readme);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find(kPlaceholderHost) == std::string::npos) continue;
    for (const std::string& program : programs) {
      if (line.rfind("    " + program + " ", 0) == 0) commands.push_back(line.substr(4));
    }
  }
  return commands;
}

std::vector<std::string> words(const std::string& command) {
  std::vector<std::string> result;
  std::istringstream in(command);
  std::string word;
  while (in >> word) result.push_back(word);
  return result;
}

// The word with the placeholder host replaced by the service's port of the
// word's scheme.
std::string withHost(std::string word, const std::string& https, const std::string& http) {
  const std::string& host = word.rfind("http://", 0) == 0 ? http : https;
  for (size_t at = word.find(kPlaceholderHost); at != std::string::npos;
       at = word.find(kPlaceholderHost, at + host.size())) {
    word.replace(at, std::string(kPlaceholderHost).size(), host);
  }
  return word;
}

class ReadmeStreamExamplesTest : public PlayProgramFixture {
 protected:
  // Serves the service's answer to `path` again at `name`: a manifest or a
  // playlist whose every address is already absolute.
  bool serveAgain(const std::string& path, const std::string& name) {
    const std::string file = mMedia.path(percentEncode(name));
    if (!writeFileBytes(file, service().fetch(path))) return false;
    ServedFiles(service()).add(name, file);
    return true;
  }

  bool make(const std::string& target) {
    const std::string answer =
        service().fetch(target + "&base=" + percentEncode(service().httpsUrl("")));
    rapidjson::Document json;
    json.Parse(answer.c_str());
    const bool ok = json.IsObject() && json.HasMember("folder");
    EXPECT_TRUE(ok) << target << ": " << answer;
    return ok;
  }

  MediaFolder mMedia{"plenkor-readme-examples"};
};

TEST_F(ReadmeStreamExamplesTest, EveryStreamExamplePlaysToItsEndAsWritten) {
  const std::string readme = readFileBytes(PLENKOR_README);
  ASSERT_FALSE(readme.empty());
  const std::vector<std::string> commands =
      exampleCommands(readme, {"plenkor-play", "plenkor-example-host"});
  ASSERT_FALSE(commands.empty()) << "the README shows no stream example";
  // The examples name a progressive file, both kinds of stream by their
  // schemes and by their addresses, plain HTTP among them, and the example
  // host streams.
  std::string all;
  for (const std::string& command : commands) all += command + "\n";
  for (const char* named :
       {" https://cdn.example/a.m4a", " dashurl://", " hlsurl://",
        " https://cdn.example/a/manifest.mpd", " http://", "plenkor-example-host "}) {
    EXPECT_NE(all.find(named), std::string::npos) << named << " is not among\n" << all;
  }

  // What the examples name, each at the address the README gives it.
  const std::string file = mMedia.makeTone("a.m4a", kRate, kSeconds, {"-c:a", "aac"});
  ASSERT_FALSE(file.empty());
  ServedFiles(service()).add("a.m4a", file);
  ServedFiles(service()).add("b.m4a", file);
  const std::string seconds = "&seconds=" + std::to_string(static_cast<int>(kSeconds));
  ASSERT_TRUE(make("/_dash/make?name=readmedash&mode=list&rate=48000" + seconds));
  ASSERT_TRUE(serveAgain("/readmedash.mpd", "a/manifest.mpd"));
  ASSERT_TRUE(make("/_hls/make?name=readmehls&rate=48000" + seconds));
  ASSERT_TRUE(serveAgain("/readmehls.m3u8", "b/master.m3u8"));
  const std::string https = "127.0.0.1:" + std::to_string(service().httpsPort());
  const std::string http = "127.0.0.1:" + std::to_string(service().httpPort());

  for (size_t index = 0; index < commands.size(); ++index) {
    const std::string& command = commands[index];
    SCOPED_TRACE(command);
    const std::vector<std::string> written = words(command);
    const bool exampleHost = written.front() == "plenkor-example-host";
    const std::string wav = mMedia.path("example-" + std::to_string(index) + ".wav");
    // A relative folder of the command is made where it runs.
    const std::string folder = mMedia.path("run-" + std::to_string(index));
    ASSERT_TRUE(std::filesystem::create_directories(folder));
    // The fixture clears the proxies and trusts the service's CA.
    std::vector<std::string> argv = {
        "env",
        "-C",
        folder,
        "PLENKOR_AUDIO_DEVICE=wav-fast:" + wav,
        "timeout",
        "-k",
        "5",
        "120",
        exampleHost ? PLENKOR_EXAMPLE_HOST_PROGRAM : PLENKOR_PLAY_PROGRAM};
    for (size_t i = 1; i < written.size(); ++i) argv.push_back(withHost(written[i], https, http));
    const ProgramResult run = runProgramMergingErrors(argv);
    ASSERT_EQ(run.exitStatus, 0) << run.output;
    if (exampleHost) {
      EXPECT_EQ(run.output.find(" failed: error "), std::string::npos) << run.output;
      // Its offline settings make no request that fails and look no name
      // up: the run logs no warning and no error (the host prints those).
      EXPECT_EQ(run.output.find("[error]"), std::string::npos) << run.output;
      EXPECT_EQ(run.output.find("[warning]"), std::string::npos) << run.output;
      EXPECT_NE(run.output.find("finished track"), std::string::npos) << run.output;
    } else {
      EXPECT_EQ(run.output.find("Failed("), std::string::npos) << run.output;
      EXPECT_NE(run.output.find("finishedPlayback("), std::string::npos) << run.output;
    }
    // Every track is heard whole: the tones have no silence of their own
    // after their first sample, so the frames after the device's lead-in
    // are the tracks' (with at most a device period of silence at the end).
    const size_t tracks = written.size() - (exampleHost ? 2 : 1);
    const std::vector<float> heard = withoutLeadingSilence(stereoFloatDecode(wav));
    const int64_t expectedFrames = static_cast<int64_t>(tracks * kSeconds * kRate);
    const int64_t heardFrames = static_cast<int64_t>(heard.size() / 2);
    EXPECT_GE(heardFrames, expectedFrames - kRate / 20) << run.output;
    EXPECT_LE(heardFrames, expectedFrames + kRate / 5) << run.output;
  }
}

}  // namespace
}  // namespace test
}  // namespace plenkor
