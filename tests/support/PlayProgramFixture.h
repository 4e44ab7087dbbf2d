// What the end-to-end tests that run the demo host share: plenkor-play run
// under a watchdog against the loopback service, which only the test CA
// vouches for, whatever proxy the machine sets.
#pragma once

#include "http/HttpTestSupport.h"
#include "support/MediaTool.h"
#include "support/TestServiceFixture.h"

#include <memory>
#include <string>
#include <vector>

namespace plenkor {
namespace test {

class PlayProgramFixture : public TestServiceFixture {
 protected:
  void SetUp() override {
#ifndef PLENKOR_PLAY_PROGRAM
    GTEST_SKIP() << "plenkor-play is not part of this build";
#endif
    TestServiceFixture::SetUp();
    for (const char* name :
         {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "http_proxy", "HTTP_PROXY"}) {
      mEnvironment.push_back(std::make_unique<ScopedEnvironment>(name, nullptr));
    }
    mEnvironment.push_back(
        std::make_unique<ScopedEnvironment>("CURL_CA_BUNDLE", service().caFile().c_str()));
    mEnvironment.push_back(
        std::make_unique<ScopedEnvironment>("SSL_CERT_FILE", service().caFile().c_str()));
  }

  // A run longer than `watchdogSeconds` is a hang: the streams last seconds
  // and render fast.
  // `device` is "wav-fast:" (as fast as it renders) or "wav:" (in real time).
  ProgramResult play(const std::string& track, const std::string& wav,
                     const std::string& watchdogSeconds = "60",
                     const std::string& device = "wav-fast:") const {
    return playTracks({track}, wav, std::string(), watchdogSeconds, device);
  }

  // The same with the settings file `settings` (none when empty).
  ProgramResult playWithSettings(const std::string& track, const std::string& wav,
                                 const std::string& settings,
                                 const std::string& watchdogSeconds = "60",
                                 const std::string& device = "wav-fast:") const {
    return playTracks({track}, wav, settings, watchdogSeconds, device);
  }

  // The tracks played one after the other into one WAV file.
  ProgramResult playInOrder(const std::vector<std::string>& tracks, const std::string& wav,
                            const std::string& watchdogSeconds = "60") const {
    return playTracks(tracks, wav, std::string(), watchdogSeconds, "wav-fast:");
  }

  ProgramResult playTracks(const std::vector<std::string>& tracks, const std::string& wav,
                           const std::string& settings, const std::string& watchdogSeconds,
                           const std::string& device) const {
    std::vector<std::string> argv = {"timeout", "-s", "KILL", watchdogSeconds};
#ifdef PLENKOR_PLAY_PROGRAM
    argv.push_back(PLENKOR_PLAY_PROGRAM);
#endif
    if (!settings.empty()) argv.insert(argv.end(), {"--settings", settings});
    argv.insert(argv.end(), {"--device", device + wav});
    argv.insert(argv.end(), tracks.begin(), tracks.end());
    return runProgramMergingErrors(argv);
  }

  std::vector<std::unique_ptr<ScopedEnvironment>> mEnvironment;
};

}  // namespace test
}  // namespace plenkor
