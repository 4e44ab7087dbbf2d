// plenkor-play against HTTPS servers on 127.0.0.1 that a careful client
// refuses, each signed by the CA the run trusts so that only one thing is
// wrong: a certificate for another name, an expired one, and TLS 1.0 only.
// The record of the failed request keeps the address it went to and the TLS
// library's own reason; neither is masked as if it were a secret.
#include "support/PlayProgramFixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace plenkor {
namespace test {
namespace {

class TlsRefusalPlayTest : public PlayProgramFixture {
 protected:
  static void SetUpTestSuite() { SuiteTestService::start({"--refusing-tls"}); }
};

TEST_F(TlsRefusalPlayTest, TheFailedRequestsRecordKeepsTheAddressAndTheLibrarysReason) {
  struct Refusal {
    const char* server;
    // What the TLS library says, as it says it.
    const char* reason;
  };
  const std::vector<Refusal> refusals = {
      {"wronghost",
       "SSL: no alternative certificate subject name matches target host name '127.0.0.1'"},
      {"expired", "SSL certificate problem: certificate has expired"},
      // The words differ between OpenSSL versions ("unsupported protocol",
      // "legacy sigalg disallowed or unsupported", "tlsv1 alert protocol
      // version"); the library names its routines in every one.
      {"oldtls", "SSL routines:"},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.server);
    const uint16_t port = service().portNamed(refusal.server);
    if (port == 0) {
      // Announced, not silent: the service could not serve TLS 1.0 here.
      std::printf("[ SKIPPED  ] %s: this machine's OpenSSL cannot serve it\n", refusal.server);
      continue;
    }
    const std::string origin = "https://127.0.0.1:" + std::to_string(port);
    // A file and a DASH manifest: both are fetched by the same request code.
    for (const std::string& track :
         std::vector<std::string>{origin + "/tone.m4a", origin + "/tone.mpd"}) {
      SCOPED_TRACE(track);
      const ProgramResult run = playTracks({track}, "", std::string(), "60", "null");
      // Its only track failed.
      EXPECT_EQ(run.exitStatus, 2) << run.output;
      // The failure's record names the address and the library's reason; the
      // request's own line is at info when its caller tells the failure.
      std::string record;
      std::istringstream lines(run.output);
      for (std::string line; std::getline(lines, line);) {
        if (line.find("[error]") == std::string::npos || line.find(track) == std::string::npos)
          continue;
        EXPECT_EQ(line.find("****"), std::string::npos) << line;
        if (record.empty() && line.find(refusal.reason) != std::string::npos) record = line;
      }
      EXPECT_FALSE(record.empty()) << run.output;
    }
  }
}

}  // namespace
}  // namespace test
}  // namespace plenkor
