#include "config/ConfigFixture.h"

#include "config/Config.h"
#include "support/Sanitizers.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace plenkor {
namespace {

using test::ConfigFixture;

constexpr int kKeys = 1000;

// Large enough that a write takes a while, so kills land inside writes.
std::string bulkyGeneration(int n) {
  std::string json = "{\"zarnel\": {\"generation\": \"" + std::to_string(n) + "\"";
  for (int key = 0; key < kKeys; ++key) {
    json += ", \"key" + std::to_string(key) + "\": \"value-" + std::to_string(n) + "-" +
            std::to_string(key) + "\"";
  }
  return json + "}}";
}

// The generation a settings file holds, after checking that it holds all of
// it; -1 when it does not parse or is incomplete.
int completeGeneration(const std::string& path) {
  boost::property_tree::ptree tree;
  try {
    boost::property_tree::read_json(path, tree);
  } catch (const std::exception&) {
    return -1;
  }
  const int n = tree.get<int>("zarnel.generation", -1);
  for (int key = 0; key < kKeys; ++key) {
    const std::string expected = "value-" + std::to_string(n) + "-" + std::to_string(key);
    if (tree.get<std::string>("zarnel.key" + std::to_string(key), "") != expected) return -1;
  }
  return n;
}

class CrashSafeWriteTest : public ConfigFixture {};

// A process killed while it rewrites the settings file leaves the previous
// file or the new one, never a truncated or mixed one.
TEST_F(CrashSafeWriteTest, KilledWriterLeavesACompleteFile) {
  if (test::kThreadSanitizer) GTEST_SKIP() << test::kForkUnderThreadSanitizer;
  const std::string path = loadSettings(bulkyGeneration(0));
  ASSERT_TRUE(Config::loadFromString(bulkyGeneration(0)));

  int next = 1;
  for (int round = 0; round < 10; ++round) {
    int reports[2];
    ASSERT_EQ(::pipe(reports), 0);
    const int first = next;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(reports[0]);
      // Writes until it is killed, reporting each generation it finished.
      for (int n = first;; ++n) {
        Config::loadFromString(bulkyGeneration(n));
        if (::write(reports[1], &n, sizeof n) != sizeof n) ::_exit(1);
      }
    }
    ::close(reports[1]);

    // Let a varying number of writes finish, so the kill falls at varying
    // points of the next one.
    int finished = first - 1;
    for (int wanted = 1 + round % 5; wanted > 0; --wanted) {
      int n = 0;
      if (::read(reports[0], &n, sizeof n) != sizeof n) break;
      finished = n;
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(reports[0]);
    ASSERT_TRUE(WIFSIGNALED(status));

    const int found = completeGeneration(path);
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_GE(found, finished) << "the settings file is torn or went back";
    next = found + 1;
  }
}

}  // namespace
}  // namespace plenkor
