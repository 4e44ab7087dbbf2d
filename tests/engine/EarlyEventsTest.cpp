// What a host hears of a play issued right after init, while the engine's
// callback pool has not yet run anything.
#include "engine/EngineTestSupport.h"
#include "support/MediaTool.h"

#include "core/Dispatcher.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

namespace plenkor {
namespace {

using test::EngineFixture;

TEST_F(EngineFixture, AFailureOfThePlayRightAfterInitReachesTheHost) {
  mPlayer = createPlayer();
  // Hold the callback pool from before init until after the play, so that
  // nothing init leaves to that pool can have run when the track fails.
  // The gate outlives this function: the held task may still be leaving its
  // wait (and unlocking the mutex) after the test has returned.
  struct Gate {
    std::mutex mutex;
    std::condition_variable released;
    bool open = false;
  };
  const auto gate = std::make_shared<Gate>();
  Dispatcher::post(Dispatcher::kApplicationCallbackThread, [gate] {
    std::unique_lock<std::mutex> lock(gate->mutex);
    gate->released.wait(lock, [&] { return gate->open; });
  });
  const EngineError initResult = mPlayer->init(makeConfig(test::minimalSettings()),
                                               ClientInfo{"v", "os", "device", "desktop"}, 0);
  EXPECT_EQ(initResult.code, EngineError::kNoError);

  // An ID3 header and nothing else: the file opens for no demuxer.
  test::MediaFolder media("plenkor-early");
  const std::string path = media.path("header-only.mp3");
  EXPECT_TRUE(test::writeFileBytes(path, std::string("ID3\x03\0\0\0\0\0\0", 10)));
  const TrackListResult result = mPlayer->play({test::fileUri(path)});
  EXPECT_EQ(result.error.code, EngineError::kNoError);
  const std::string id =
      result.entries.empty() ? "?" : std::to_string(result.entries[0].sequenceId);

  // The failure is relayed on the main pool, which is free.
  EXPECT_TRUE(mPlaybackListener->log.waitFor("trackInitFailed(" + id + ","));
  {
    std::lock_guard<std::mutex> lock(gate->mutex);
    gate->open = true;
  }
  gate->released.notify_all();
}

}  // namespace
}  // namespace plenkor
