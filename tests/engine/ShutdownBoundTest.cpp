// Shutdown through the public API returns whatever the engine's threads are
// doing: while a progressive download stalls, while a slow stream has not
// brought enough to be probed, and while a task on any pool blocks. Each
// shutdown runs under a watchdog, so that a hang fails the test instead of
// blocking it.
#include "engine/EngineTestSupport.h"
#include "support/DispatcherFixture.h"
#include "support/MediaTool.h"
#include "support/ServedFiles.h"
#include "support/TestService.h"

#include "core/Dispatcher.h"
#include "core/DispatcherPool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace plenkor {
namespace {

using test::EngineFixture;

// Far beyond what a bounded shutdown takes, even under the sanitizers on a
// machine loaded many times over, and well below the time after which a test
// gate lets a blocked task go by itself (kPoolTimeout) and the servers' stalls
// end: a shutdown that waited for either would hang past it.
constexpr std::chrono::seconds kWatchdog{90};
static_assert(kWatchdog < test::kPoolTimeout, "a gate must outlast the watchdog");

void underWatchdog(const std::string& what, const std::function<void()>& work) {
  test::underWatchdog(what, kWatchdog, work);
}

// Set once the pool's loop has ended.
std::shared_future<void> loopEnded(const std::shared_ptr<Dispatcher::Pool>& pool) {
  auto ended = std::make_shared<std::promise<void>>();
  std::shared_future<void> future = ended->get_future().share();
  pool->runAfterLoop([ended] { ended->set_value(); });
  return future;
}

class ShutdownBoundTest : public EngineFixture {
 protected:
  static void SetUpTestSuite() {
    try {
      sService = std::make_unique<test::TestService>();
    } catch (const std::exception& e) {
      sStartError = e.what();
    }
    sMedia = std::make_unique<test::MediaFolder>("plenkor-shutdown-bound");
  }
  static void TearDownTestSuite() {
    sMedia.reset();
    sService.reset();
  }

  void SetUp() override {
    ASSERT_TRUE(sService) << "the loopback test service is not running: " << sStartError;
    EngineFixture::SetUp();
  }

  void shutdownUnderWatchdog(const std::string& what) {
    std::shared_ptr<Player> player = mPlayer;
    underWatchdog(what, [player] { player->shutdown(false); });
    EXPECT_EQ(Dispatcher::getPool(Dispatcher::kMainThread), nullptr);
  }

  inline static std::unique_ptr<test::TestService> sService;
  inline static std::string sStartError;
  inline static std::unique_ptr<test::MediaFolder> sMedia;
};

// The download has begun and the server then sends nothing more, or sends so
// slowly that a file that must be probed never has enough: the engine waits
// for bytes that do not come when the host shuts it down.
TEST_F(ShutdownBoundTest, ShutdownReturnsWhileAProgressiveDownloadWaitsForBytes) {
  const std::string m4a = sMedia->makeTone("long.m4a", 44100, 60, {"-c:a", "aac"});
  const std::string mp3 = sMedia->makeTone("long.mp3", 44100, 60, {"-c:a", "libmp3lame"});
  ASSERT_FALSE(m4a.empty());
  ASSERT_FALSE(mp3.empty());
  const struct {
    const char* name;
    const std::string* file;
    const char* faults;
  } cases[] = {
      // Headers and the head of the file, then silence for ten minutes.
      {"stalled.m4a", &m4a, "?stall_after=40000&stall_ms=600000"},
      // Not an ISO file: it opens only once enough for probing has arrived,
      // which at this rate takes minutes.
      {"slow.mp3", &mp3, "?rate=3000"},
  };
  const test::ServedFiles files(*sService);
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    initPlayer();
    files.add(each.name, *each.file);
    const TrackListResult result = mPlayer->play({files.httpUrl(each.name) + each.faults});
    ASSERT_EQ(result.error.code, EngineError::kNoError);
    // Shut down once the download has begun.
    const auto deadline = std::chrono::steady_clock::now() + test::kPoolTimeout;
    while (files.requests(each.name).empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(files.requests(each.name).empty()) << "the download never started";
    shutdownUnderWatchdog(std::string("shutdown during ") + each.name);
    shutdownEverything();
  }
}

// A task that blocks on any of the engine's pools (a host listener that does
// not return, a read that hangs) does not hold the host's shutdown: the pool's
// thread ends on its own once the task returns, without touching what the
// shutdown released.
TEST_F(ShutdownBoundTest, ShutdownReturnsWhileAPoolTaskBlocks) {
  for (Dispatcher::PoolType type :
       {Dispatcher::kMainThread, Dispatcher::kIOThread, Dispatcher::kApplicationCallbackThread,
        Dispatcher::kDRMThread}) {
    SCOPED_TRACE(Dispatcher::poolTypeName(type));
    initPlayer();
    const std::string track = sMedia->makeTone("tone.flac", 44100, 5);
    ASSERT_FALSE(track.empty());
    ASSERT_EQ(mPlayer->play({test::fileUri(track)}).error.code, EngineError::kNoError);
    std::shared_ptr<Dispatcher::Pool> pool = Dispatcher::getPool(type);
    ASSERT_NE(pool, nullptr);
    test::Gate gate;
    Dispatcher::post(type, gate.holdTask());
    ASSERT_TRUE(gate.waitEntered());

    shutdownUnderWatchdog("shutdown with a blocked " + Dispatcher::poolTypeName(type));

    // Once the task returns, the pool's loop ends.
    std::shared_future<void> ended = loopEnded(pool);
    EXPECT_EQ(ended.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    gate.open();
    EXPECT_EQ(ended.wait_for(test::kPoolTimeout), std::future_status::ready);
    pool.reset();
    shutdownEverything();
  }
}

}  // namespace
}  // namespace plenkor
