// The loopback test service (tests/service/testservice.py) run as a child
// process: plain HTTP, HTTPS with a test CA made at start, and a forwarding
// proxy, all on 127.0.0.1 with ports the system chose.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace plenkor {
namespace test {

class TestService {
 public:
  // Starts the service and waits until it is ready. Throws std::runtime_error
  // when python3 or openssl is missing or the service does not come up.
  TestService() : TestService(std::vector<std::string>()) {}
  // The same with options of the service's own ("--refusing-tls").
  explicit TestService(const std::vector<std::string>& options);
  // Stops the service and removes its working folder.
  ~TestService();
  TestService(const TestService&) = delete;
  TestService& operator=(const TestService&) = delete;

  uint16_t httpPort() const { return mHttpPort; }
  uint16_t httpsPort() const { return mHttpsPort; }
  uint16_t proxyPort() const { return mProxyPort; }
  // The PEM file of the CA that signed the HTTPS server's certificate.
  const std::string& caFile() const { return mCaFile; }
  // The port its ready line names (0 when it names none), for the servers an
  // option added.
  uint16_t portNamed(const std::string& name) const;

  // "http://127.0.0.1:<port>" + pathAndQuery, and the same for https.
  std::string httpUrl(const std::string& pathAndQuery) const;
  std::string httpsUrl(const std::string& pathAndQuery) const;
  std::string proxyUrl() const;

  // The body of a plain GET of the path from the HTTP server, without going
  // through the engine (for the service's journal). Empty on failure.
  std::string fetch(const std::string& pathAndQuery) const;

 private:
  void stop();

  pid_t mPid = -1;
  int mInput = -1;
  std::filesystem::path mWorkDir;
  uint16_t mHttpPort = 0;
  uint16_t mHttpsPort = 0;
  uint16_t mProxyPort = 0;
  std::string mCaFile;
  std::string mReadyLine;
};

}  // namespace test
}  // namespace plenkor
