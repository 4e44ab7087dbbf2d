// A track that cannot be played is reported with what is wrong: a file that
// is not there, a folder, a file that holds no audio, one the host may not
// read, a server that does not have the track or cannot serve it now. Each
// has its own code, as the host shows it; a peer TLS refuses too.
#include "core/Broker.h"
#include "core/Connection.h"
#include "core/Dispatcher.h"
#include "core/EventNames.h"
#include "engine/EngineTestSupport.h"
#include "http/HttpTestSupport.h"
#include "support/DispatcherFixture.h"
#include "support/LogCapture.h"
#include "support/MediaTool.h"
#include "support/ServedFiles.h"
#include "support/TestService.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace plenkor {
namespace {

class TrackFailureCauseTest : public test::LoopbackEngineFixture {
 protected:
  TrackFailureCauseTest() : LoopbackEngineFixture({ServiceLife::kSuite, "plenkor-failure-cause"}) {}

  // The code the host is told for the track; none when no failure came.
  std::optional<int32_t> failureOf(const std::string& uri) {
    const TrackListResult result = mPlayer->play({uri});
    EXPECT_EQ(result.entries.size(), 1u);
    if (result.entries.size() != 1) return std::nullopt;
    const int32_t id = result.entries[0].sequenceId;
    // Only a guard against a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      // "trackInitFailed(<id>,<code>) on <pool>", or trackPlaybackFailed.
      for (const char* call : {"trackInitFailed(", "trackPlaybackFailed("}) {
        const std::string prefix = call + std::to_string(id) + ",";
        const std::vector<std::string> told = mPlaybackListener->log.starting(prefix);
        if (!told.empty()) return std::stoi(told.front().substr(prefix.size()));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }
};

TEST_F(TrackFailureCauseTest, EachFailureIsToldWithItsOwnCause) {
  const std::string good = mMedia->makeTone("good.m4a", 44100, 1, {"-c:a", "aac"});
  ASSERT_FALSE(good.empty());
  const std::string text = mMedia->path("notes.mp3");
  ASSERT_TRUE(test::writeFileBytes(text, "These are notes about a song, not the song.\n"));
  const std::string empty = mMedia->path("empty.flac");
  ASSERT_TRUE(test::writeFileBytes(empty, ""));
  const std::string folder = mMedia->path("album.flac");
  std::filesystem::create_directories(folder);
  const std::string locked = mMedia->path("locked.flac");
  std::filesystem::copy_file(good, locked);
  std::filesystem::permissions(locked, std::filesystem::perms::none);
  const test::ServedFiles files(*mService);
  files.add("gone.m4a", good, test::withSteps({"404"}));
  files.add("busy.m4a", good, test::withSteps({"503"}));

  const struct {
    const char* what;
    std::string uri;
    int32_t code;
  } cases[] = {
      {"a file that is not there", test::fileUri(mMedia->path("missing.flac")),
       EngineError::kContentNotValid},  // the public code of content not found
      {"a folder", test::fileUri(folder), EngineError::kFileOpenFailed},
      {"a text file named .mp3", test::fileUri(text), EngineError::kFileFormat},
      {"an empty file", test::fileUri(empty), EngineError::kFileFormat},
      {"a file without read permission", test::fileUri(locked), EngineError::kFilePermission},
      {"a stream the server does not have", files.httpsUrl("gone.m4a"),
       EngineError::kContentNotValid},
      {"a stream the server cannot serve now", files.httpsUrl("busy.m4a"),
       EngineError::kServiceUnavailable},
      // TLS refuses the peer for good: the file could not be fetched, not a
      // temporary fault of the system (kNetworkRequestFailed) to retry.
      {"a stream whose server speaks no TLS",
       "https://127.0.0.1:" + std::to_string(mService->httpPort()) + "/good.m4a",
       EngineError::kFragmentRequestFailed},
  };
  trustService();
  initPlayer([](PlayerConfig& config) {
    std::ofstream(config.configFilePath, std::ios::binary | std::ios::trunc)
        << R"({"zarnel": {"belvo": {"endpoint": "http://127.0.0.1:1/"},)"
        << R"("network": {"retryPolicy": {"streaming": {"maxTimeMS": 0}}}}})";
  });
  for (const auto& each : cases) {
    SCOPED_TRACE(each.what);
    // The superuser reads every file: there is no refusal to see.
    if (::geteuid() == 0 && each.code == EngineError::kFilePermission) continue;
    EXPECT_EQ(failureOf(each.uri), std::optional<int32_t>(each.code)) << each.uri;
  }
  std::filesystem::permissions(locked, std::filesystem::perms::owner_all);
}

// Work that a track's build started is that track's, on whichever pool it
// runs and across the HTTP transport's thread: a throw in it fails that
// track once, by its own owner rather than as a task of no one, and the host
// hears it. A subscription to the event the build publishes once its first
// fragment is in stands in for such work on each pool.
TEST_F(TrackFailureCauseTest, AThrowInTheWorkOfATracksBuildFailsThatTrackOnce) {
  const std::string good = mMedia->makeTone("owned.m4a", 44100, 1, {"-c:a", "aac"});
  ASSERT_FALSE(good.empty());
  const test::ServedFiles files(*mService);
  files.add("owned.m4a", good);
  trustService();
  initPlayer([](PlayerConfig& config) {
    std::ofstream(config.configFilePath, std::ios::binary | std::ios::trunc)
        << R"({"zarnel": {"belvo": {"endpoint": "http://127.0.0.1:1/"},)"
        << R"("network": {"retryPolicy": {"streaming": {"maxTimeMS": 0}}}}})";
  });
  for (const Dispatcher::PoolType pool :
       {Dispatcher::kMainThread, Dispatcher::kIOThread, Dispatcher::kApplicationCallbackThread,
        Dispatcher::kDRMThread, Dispatcher::kDownloadThread}) {
    SCOPED_TRACE(Dispatcher::poolTypeName(pool));
    auto armed = std::make_shared<std::atomic<bool>>(true);
    const std::shared_ptr<Connection> connection = Broker::subscribe(
        EventNames::kTrackComponentFetchResultsPublishResultsEvent,
        [armed](const AnyArgs&) {
          if (armed->exchange(false)) throw std::runtime_error("in the build");
        },
        pool);
    const auto toldFailures = [this] {
      size_t told = 0;
      for (const std::string& call : mPlaybackListener->log.calls()) {
        told +=
            call.rfind("trackInitFailed(", 0) == 0 || call.rfind("trackPlaybackFailed(", 0) == 0;
      }
      return told;
    };
    const size_t failuresBefore = toldFailures();
    LogCapture log;
    EXPECT_EQ(failureOf(files.httpsUrl("owned.m4a")),
              std::optional<int32_t>(EngineError::kInternalError));
    EXPECT_FALSE(armed->load());
    for (const Dispatcher::PoolType drained :
         {pool, Dispatcher::kMainThread, Dispatcher::kApplicationCallbackThread}) {
      ASSERT_TRUE(test::drain(drained));
    }
    // Told by the track's owner, once.
    EXPECT_EQ(log.containing("fails: its work threw: in the build").size(), 1u);
    EXPECT_EQ(toldFailures(), failuresBefore + 1);
  }
}

}  // namespace
}  // namespace plenkor
