/*
 * Runs a Python script as a child process and talks to it over two pipes. The constructor makes a
 * working folder, spawns the script, then blocks until one "READY " line arrives, from which it
 * takes the ports and the CA path that the URL helpers and portNamed() use later. The pipe to the
 * child's standard input stays open for the object's lifetime, and closing it in stop() is the
 * signal to exit. fetch() makes its own socket connection to the HTTP port.
 */
#include "support/TestService.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace plenkor {
namespace test {

namespace {

#ifndef PLENKOR_TEST_SERVICE_DIR
#error "PLENKOR_TEST_SERVICE_DIR names the folder of the test service"
#endif

// Only a guard against a service that hangs: the wait ends as soon as the
// service prints its line or exits. Its start (the Python imports, three
// openssl runs) takes about a second on a quiet machine and has taken over
// 30 s on a loaded one, so the guard leaves room for far more than that.
constexpr int kReadyTimeoutMs = 300000;

// kEnded covers end of file as well as a failed poll or read.
enum class LineRead { kLine, kEnded, kTimedOut };

// Reads one line from fd into line, waiting at most timeoutMs in total.
LineRead readLine(int fd, int timeoutMs, std::string& line) {
  line.clear();
  // The deadline is fixed once, so interrupted calls and slowly arriving bytes all draw on the
  // same budget.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return LineRead::kTimedOut;
    pollfd entry{fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return LineRead::kTimedOut;
    if (ready < 0) return LineRead::kEnded;
    // One byte per poll: the read has data or end of file waiting, so it does not block past the
    // deadline. On an early end, line keeps what had arrived, which the constructor quotes in its
    // error.
    char c = 0;
    const ssize_t got = ::read(fd, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return LineRead::kEnded;
    if (c == '\n') return LineRead::kLine;
    line.push_back(c);
  }
}

// Finds key=value among words split at white space, so a value cannot contain a space. The "=" is
// part of the comparison: "http" does not match "https=8443", because "https" differs from
// "http=". Empty when no word has the key.
std::string valueOf(const std::string& line, const std::string& key) {
  std::istringstream words(line);
  std::string word;
  while (words >> word) {
    if (word.compare(0, key.size() + 1, key + "=") == 0) return word.substr(key.size() + 1);
  }
  return std::string();
}

}  // namespace

TestService::TestService(const std::vector<std::string>& options) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "plenkor-service-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary folder");
  mWorkDir = pattern;

  int toChild[2];
  int fromChild[2];
  // Close-on-exec keeps the original pipe ends out of the child, while the dup2 copies survive. A
  // child that inherited the write end of its own input would not see it close in stop().
  if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
  const std::string script = std::string(PLENKOR_TEST_SERVICE_DIR) + "/testservice.py";
  const std::string workDir = mWorkDir.string();
  // These pointers borrow from script, workDir and options, which must stay alive until the spawn
  // call returns.
  std::vector<char*> argv = {const_cast<char*>("python3"), const_cast<char*>(script.c_str()),
                             const_cast<char*>("--workdir"), const_cast<char*>(workDir.c_str())};
  for (const std::string& option : options) argv.push_back(const_cast<char*>(option.c_str()));
  argv.push_back(nullptr);
  const int spawned = ::posix_spawnp(&mPid, "python3", &actions, nullptr, argv.data(), environ);
  // The child's two ends are closed here in the parent next. With its own copy of the output's
  // write end open, readLine() would get no end of file when the child dies early.
  posix_spawn_file_actions_destroy(&actions);
  ::close(toChild[0]);
  ::close(fromChild[1]);
  mInput = toChild[1];
  if (spawned != 0) {
    mPid = -1;
    ::close(fromChild[0]);
    // A constructor that throws gets no destructor call, so the pipe and the folder are released
    // by hand.
    stop();
    throw std::runtime_error("could not start python3");
  }
  std::string line;
  const LineRead read = readLine(fromChild[0], kReadyTimeoutMs, line);
  ::close(fromChild[0]);
  if (read != LineRead::kLine || line.compare(0, 6, "READY ") != 0) {
    stop();
    // Its own errors went to the inherited standard error.
    throw std::runtime_error(read == LineRead::kTimedOut
                                 ? "the test service did not say it was ready within " +
                                       std::to_string(kReadyTimeoutMs / 1000) + " s"
                                 : "the test service ended before it was ready: \"" + line + "\"");
  }
  mHttpPort = static_cast<uint16_t>(std::stoi(valueOf(line, "http")));
  mHttpsPort = static_cast<uint16_t>(std::stoi(valueOf(line, "https")));
  mProxyPort = static_cast<uint16_t>(std::stoi(valueOf(line, "proxy")));
  mCaFile = valueOf(line, "ca");
  mReadyLine = line;
}

uint16_t TestService::portNamed(const std::string& name) const {
  const std::string value = valueOf(mReadyLine, name);
  return value.empty() ? 0 : static_cast<uint16_t>(std::stoi(value));
}

TestService::~TestService() { stop(); }

// Each step resets its member, so a second call does nothing. The input closes before the wait,
// and the folder goes only once the child has been waited for.
void TestService::stop() {
  if (mInput >= 0) {
    // The service ends when its input closes.
    ::close(mInput);
    mInput = -1;
  }
  if (mPid > 0) {
    int status = 0;
    bool ended = false;
    // Up to 100 polls 50 ms apart give the child about 5 s to leave by itself before it is killed.
    for (int i = 0; i < 100 && !ended; ++i) {
      ended = ::waitpid(mPid, &status, WNOHANG) == mPid;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!ended) {
      ::kill(mPid, SIGKILL);
      ::waitpid(mPid, &status, 0);
    }
    mPid = -1;
  }
  if (!mWorkDir.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(mWorkDir, ignored);
    mWorkDir.clear();
  }
}

std::string TestService::httpUrl(const std::string& pathAndQuery) const {
  return "http://127.0.0.1:" + std::to_string(mHttpPort) + pathAndQuery;
}

std::string TestService::httpsUrl(const std::string& pathAndQuery) const {
  return "https://127.0.0.1:" + std::to_string(mHttpsPort) + pathAndQuery;
}

std::string TestService::proxyUrl() const {
  return "http://127.0.0.1:" + std::to_string(mProxyPort);
}

std::string TestService::fetch(const std::string& pathAndQuery) const {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(mHttpPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string response;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
    // HTTP/1.0 without keep-alive has the server close the connection after the response, which is
    // what ends the receive loop.
    const std::string request = "GET " + pathAndQuery + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      char buffer[65536];
      ssize_t got = 0;
      while ((got = ::recv(fd, buffer, sizeof(buffer), 0)) > 0)
        response.append(buffer, static_cast<size_t>(got));
    }
  }
  ::close(fd);
  // The body starts 4 bytes after the start of the blank line's "\r\n\r\n".
  const size_t bodyStart = response.find("\r\n\r\n");
  return bodyStart == std::string::npos ? std::string() : response.substr(bodyStart + 4);
}

}  // namespace test
}  // namespace plenkor
