#include "config/ConfigFixture.h"

#include "config/Config.h"
#include "config/ServiceEndpoints.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace plenkor {
namespace {

using test::ConfigFixture;

// A configuration whose every value is the generation's number, in several
// types and at several depths.
std::string generation(int n) {
  const std::string value = std::to_string(n);
  return "{\"zarnel\": {\"gen\": {\"text\": \"" + value + "\", \"number\": " + value +
         ", \"deep\": {\"er\": {\"still\": \"" + value +
         "\"}}}, \"endpoints\": {\"MKT-US\": " + "{\"vexl\": \"https://gen" + value +
         ".example.invalid\"}}}}";
}

class ConcurrentReadTest : public ConfigFixture {};

// Readers on eight threads while the settings are replaced a hundred times:
// every read sees one whole generation, never a missing key, and successive
// reads on one thread never go back in time.
TEST_F(ConcurrentReadTest, ReadersSeeTheOldOrTheNewSettingsDuringReloads) {
  constexpr int kReloads = 100;
  constexpr int kReaders = 8;
  loadSettings(generation(0));
  ASSERT_FALSE(
      Config::setVexlConfig(ServiceEndpoints("c", "t", "d", "MKT-US", "US", "1", false)).isError());

  std::atomic<bool> reloading{true};
  std::atomic<int> failures{0};
  std::atomic<long> reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      int last = 0;
      // At least one round after the last reload, so each reader also sees it.
      bool more = true;
      while (more) {
        more = reloading.load();
        const int text = std::stoi(Config::get<std::string>("zarnel.gen.text", "-1"));
        const uint32_t number = Config::get<uint32_t>("zarnel.gen.number", 999999u);
        const int deep = std::stoi(Config::get<std::string>("zarnel.gen.deep.er.still", "-1"));
        const std::string vexl = Config::getEndpoints().vexlEndpoint.getHost();
        // Each read is one generation or a later one than the read before it.
        for (int seen : {text, static_cast<int>(number), deep}) {
          if (seen < last || seen > kReloads) failures.fetch_add(1);
          last = seen;
        }
        if (vexl.rfind("gen", 0) != 0) failures.fetch_add(1);
        reads.fetch_add(1);
      }
      if (last != kReloads) failures.fetch_add(1);
    });
  }

  for (int n = 1; n <= kReloads; ++n) {
    ASSERT_TRUE(Config::loadFromString(generation(n)));
  }
  reloading.store(false);
  for (std::thread& reader : readers) reader.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_GE(reads.load(), kReaders);
  EXPECT_EQ(Config::getEndpoints().vexlEndpoint.getHost(),
            "gen" + std::to_string(kReloads) + ".example.invalid");
}

// A caller that arrives while the store is shut down and made again (as a
// late remote-configuration thread would) finds either a store or none, and
// never one being destroyed; the sanitizers check the second half.
TEST_F(ConcurrentReadTest, CallersRacingShutdownNeverReachADestroyedStore) {
  loadSettings(generation(1));
  std::atomic<bool> running{true};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      while (running.load()) {
        Config::get<uint32_t>("zarnel.gen.number", 0u);
        Config::getEndpoints();
        if (t == 0) Config::loadFromString(generation(2));
        if (t == 1) Config::setVexlConfig(ServiceEndpoints("c", "t", "d", "MKT-US", "", "", false));
      }
    });
  }
  for (int round = 0; round < 200; ++round) {
    Config::shutdown();
    Config::initialize();
  }
  running.store(false);
  for (std::thread& caller : callers) caller.join();
}

}  // namespace
}  // namespace plenkor
