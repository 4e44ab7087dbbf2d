// The demo host names a track by its masked address in every line it prints,
// its events and the engine's records alike, for a healthy play of a signed
// address and a refused one: none of the secrets of the address is seen.
#include "support/MediaTool.h"
#include "support/PlayProgramFixture.h"
#include "support/SecretForms.h"
#include "support/ServedFiles.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace plenkor {
namespace {

class SignedAddressPlayProgramTest : public test::PlayProgramFixture {};

TEST_F(SignedAddressPlayProgramTest, PlenkorPlayPrintsNoSecretOfTheAddress) {
  test::MediaFolder media("plenkor-signed-play");
  const std::string tone =
      media.makeTone("tone.m4a", 44100, 1.0, {"-c:a", "aac", "-movflags", "+faststart"});
  ASSERT_FALSE(tone.empty());
  test::ServedFiles files(service());
  files.add(test::secretPath() + "tone.m4a", tone);
  files.add(test::secretPath() + "forbidden.m4a", tone, test::withSteps({"403"}));
  const std::string start =
      "https://127.0.0.1:" + std::to_string(service().httpsPort()) + "/" + test::secretPath();
  for (const std::string name : {"tone.m4a", "forbidden.m4a"}) {
    SCOPED_TRACE(name);
    std::vector<std::string> argv = {"timeout", "-s", "KILL", "60"};
#ifdef PLENKOR_PLAY_PROGRAM
    argv.push_back(PLENKOR_PLAY_PROGRAM);
#endif
    argv.insert(argv.end(),
                {"--log-level", "debug", "--device", "wav-fast:" + media.path("out.wav"),
                 start + name + test::secretQueryAndFragment()});
    const test::ProgramResult run = test::runProgramMergingErrors(argv);
    EXPECT_NE(run.output.find(name), std::string::npos) << run.output;
    const bool healthy = name == "tone.m4a";
    EXPECT_EQ(run.exitStatus, healthy ? 0 : 2) << run.output;  // 2: every track failed
    EXPECT_NE(run.output.find(healthy ? "finishedPlayback(" : "Failed("), std::string::npos)
        << run.output;
    EXPECT_TRUE(test::secretsIn(run.output).empty()) << run.output;
  }
}

}  // namespace
}  // namespace plenkor
