// A healthy run is quiet: a host that plays local files offline, makes no
// download storage and has no stored records yet hears no record above info
// from the engine, whatever the length of its queue, and no event of a
// stall, a pause or attributes that did not happen. Nor does such a run pile
// up what it cannot send: the metrics that wait for upload stay within their
// bound however many tracks play, and so does what the metrics store holds in
// memory for its shutdown to write out.
#include "engine/EngineTestSupport.h"
#include "metrics/MetricsReporterFixture.h"
#include "services/NevrinMetricsReporter.h"
#include "support/DispatcherFixture.h"
#include "support/MediaTool.h"

#include "core/Dispatcher.h"
#include "platform/audio/VirtualAudioSystem.h"

#include <rocksdb/db.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace plenkor {
namespace {

using test::EngineFixture;

// Offline without any failing request: the settings record a remote
// configuration applied a year from now, so no configuration query is due
// during the test; it would go to a closed local port.
std::string offlineSettings() {
  const auto appliedAt = std::chrono::system_clock::now() + std::chrono::hours(24 * 365);
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(appliedAt.time_since_epoch()).count();
  return R"({"belvo_retrieval_timestamp": ")" + std::to_string(seconds) +
         R"(", "zarnel": {"belvo": {"endpoint": "http://127.0.0.1:1/"}}})";
}

class HealthyRunLogTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    // As fast as the engine decodes, so that a long queue plays in seconds.
    useDevice(true);
    // A host with nobody signed in, as plenkor-play is.
    mAuthenticationListener->accessToken.clear();
    mAuthenticationListener->signingKey.clear();
    mMedia = std::make_unique<test::MediaFolder>("plenkor-healthy-run");
  }

  void TearDown() override {
    EngineFixture::TearDown();
    mMedia.reset();
  }

  // The virtual device, in real time or as fast as frames come.
  void useDevice(bool freeRunning) {
    VirtualAudioSystem::Options options;
    options.freeRunning = freeRunning;
    mAudio = VirtualAudioSystem::create(options);
  }

  // `count` files of a short tone, each a name of its own.
  std::vector<std::string> tracks(int count) {
    const std::string first = mMedia->makeTone("track0.flac", 44100, 0.1);
    EXPECT_FALSE(first.empty());
    std::vector<std::string> uris{test::fileUri(first)};
    for (int i = 1; i < count; ++i) {
      const std::string path = mMedia->path("track" + std::to_string(i) + ".flac");
      std::error_code error;
      std::filesystem::create_hard_link(first, path, error);
      EXPECT_FALSE(error) << error.message();
      uris.push_back(test::fileUri(path));
    }
    return uris;
  }

  // Plays the queue to its end and checks that every track played and that
  // no record came at error level.
  void playAndExpectNoErrorRecord(int count) { playQuietly(tracks(count)); }

  // Plays the list to its end at log level info and checks that every track
  // played, that no record came above info, and that the host heard no
  // stall (local audio never waits), no resume without a pause and no
  // attributes before they were known.
  void playQuietly(const std::vector<std::string>& uris) {
    const int count = static_cast<int>(uris.size());
    initPlayer([](PlayerConfig& config) {
      std::ofstream(config.configFilePath, std::ios::binary | std::ios::trunc) << offlineSettings();
    });
    mPlayer->setLogLevel(PlayerLogLevel::Info);
    const TrackListResult result = mPlayer->play(uris);
    ASSERT_EQ(result.error.code, EngineError::kNoError);
    ASSERT_EQ(result.entries.size(), static_cast<size_t>(count));
    const std::string last = std::to_string(result.entries.back().sequenceId);
    ASSERT_TRUE(mPlaybackListener->log.waitForWhileCalled("finishedPlayback(" + last + ")"));
    ASSERT_TRUE(test::drain(Dispatcher::kApplicationCallbackThread));
    EXPECT_TRUE(mPlaybackListener->failures().empty());
    EXPECT_EQ(mPlaybackListener->log.starting("skippedToNextTrack(").size(),
              static_cast<size_t>(count - 1));

    std::vector<std::string> loud;
    bool infoSeen = false;
    for (const test::LoggedRecord& record : mLoggingListener->records()) {
      infoSeen = infoSeen || record.level == PlayerLogLevel::Info;
      if (record.level == PlayerLogLevel::Error || record.level == PlayerLogLevel::Warning) {
        loud.push_back(record.message);
      }
    }
    EXPECT_TRUE(infoSeen);
    EXPECT_TRUE(loud.empty()) << loud.size() << " records above info, the first: " << loud.front();

    EXPECT_TRUE(mPlaybackListener->log.starting("playbackStalled(").empty());
    EXPECT_TRUE(mPlaybackListener->log.starting("playbackPaused(0)").empty());
    EXPECT_TRUE(mPlaybackListener->log.starting("audioAttributesChanged(0,").empty());
    EXPECT_FALSE(mPlaybackListener->log.starting("audioAttributesChanged(").empty());
    // Local files are never streams, however short and however soon the
    // frame queue reaches them.
    ASSERT_TRUE(test::drain(Dispatcher::kApplicationCallbackThread));
    EXPECT_TRUE(mMetricsListener->log.starting("streamingInitiated(").empty());
    EXPECT_FALSE(mMetricsListener->log.starting("localPlaybackFinished(").empty());
  }

  std::unique_ptr<test::MediaFolder> mMedia;
};

// What the metrics store keeps: the bytes of the batches its list names as
// waiting for upload, read with RocksDB itself once the engine has closed it.
uint64_t listedBatchBytes(const std::filesystem::path& folder, size_t& listedCount) {
  rocksdb::DB* opened = nullptr;
  rocksdb::Options options;
  const rocksdb::Status status = rocksdb::DB::OpenForReadOnly(options, folder.string(), &opened);
  EXPECT_TRUE(status.ok()) << status.ToString();
  std::unique_ptr<rocksdb::DB> database(opened);
  if (!database) return 0;
  StorageItem list{StorageIdentifier("Nevrin.Metrics.Storage")};
  EXPECT_TRUE(database->Get(rocksdb::ReadOptions(), list.identifier.getKey(), &list.value).ok());
  test::PendingListRecord<1> record;
  readArchive(list, record);
  listedCount = record.ids.size();
  uint64_t bytes = 0;
  for (const std::string& id : record.ids) {
    std::string value;
    if (database->Get(rocksdb::ReadOptions(), "Nevrin.Metrics." + id, &value).ok())
      bytes += value.size();
  }
  return bytes;
}

// The bytes of the store's write-ahead logs: what its write buffer holds
// and its close would write out and free.
uint64_t writeAheadLogBytes(const std::filesystem::path& folder) {
  uint64_t bytes = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() == ".log") bytes += entry.file_size();
  }
  return bytes;
}

// 9,000 local tracks with nobody signed in: nothing can be sent, so every
// metrics event waits. What waits stays under its byte bound (the oldest
// batches dropped), the store's write buffer stays small, and shutdown
// returns (a hang fails the test at the watchdog, minutes away).
TEST_F(HealthyRunLogTest, NineThousandLocalTracksKeepWhatWaitsForUploadBounded) {
  constexpr int kTracks = 9000;
  initPlayer([](PlayerConfig& config) {
    std::ofstream(config.configFilePath, std::ios::binary | std::ios::trunc) << offlineSettings();
  });
  // Each track ends with the move to the next, the last with the end of
  // the queue; counted as they come: the call log's own wait would scan
  // every call.
  auto finished = std::make_shared<std::atomic<int>>(0);
  auto allFinished = std::make_shared<std::promise<void>>();
  std::future<void> ended = allFinished->get_future();
  mPlaybackListener->setOnCall([finished, allFinished](const std::string& method) {
    if ((method == "skippedToNextTrack" || method == "finishedPlayback") &&
        ++*finished == kTracks) {
      allFinished->set_value();
    }
  });
  const TrackListResult result = mPlayer->play(tracks(kTracks));
  ASSERT_EQ(result.error.code, EngineError::kNoError);
  ASSERT_EQ(ended.wait_for(std::chrono::minutes(15)), std::future_status::ready)
      << finished->load() << " of " << kTracks << " tracks finished";
  mPlaybackListener->setOnCall({});

  const std::filesystem::path metricsFolder = mDirectory / "storage" / "Metrics";
  ASSERT_TRUE(std::filesystem::exists(metricsFolder));
  ASSERT_TRUE(test::drain(Dispatcher::kIOThread));
  // What was written since the buffer last went to the files: the bound,
  // plus the rewrite that passed it and the list records beside it.
  EXPECT_LE(writeAheadLogBytes(metricsFolder), 3 * NevrinMetricsReporter::kDefaultWriteBufferBytes);

  std::shared_ptr<Player> player = mPlayer;
  const auto started = std::chrono::steady_clock::now();
  test::underWatchdog("shutdown after 9,000 tracks", std::chrono::minutes(5),
                      [player] { player->shutdown(false); });
  RecordProperty("shutdown_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - started)
                                      .count()));

  size_t listed = 0;
  const uint64_t waiting = listedBatchBytes(metricsFolder, listed);
  EXPECT_GT(listed, 0u);
  EXPECT_GT(waiting, 0u);
  EXPECT_LE(waiting, NevrinMetricsReporter::kDefaultMaxPendingBytes);
  // The dropped batches were counted and said so, once, as a warning: not
  // once for each batch.
  size_t droppedTold = 0;
  for (const test::LoggedRecord& record : mLoggingListener->records()) {
    if (record.level == PlayerLogLevel::Warning &&
        record.message.find("passed their bounds; dropped batch") != std::string::npos) {
      ++droppedTold;
    }
  }
  EXPECT_EQ(droppedTold, 1u);
}

TEST_F(HealthyRunLogTest, OneLocalTrackPlaysWithoutAnErrorRecord) { playAndExpectNoErrorRecord(1); }

TEST_F(HealthyRunLogTest, AThousandQueuedLocalTracksPlayWithoutAnErrorRecord) {
  playAndExpectNoErrorRecord(1000);
}

// AAC, FLAC and MP3 files, in real time and as fast as they decode.
TEST_F(HealthyRunLogTest, LocalAacFlacAndMp3PlayQuietlyAtEitherPace) {
  const std::vector<std::string> uris = {
      test::fileUri(mMedia->makeTone("a.m4a", 44100, 0.7, {"-c:a", "aac"})),
      test::fileUri(mMedia->makeTone("b.flac", 48000, 0.6, {"-c:a", "flac"})),
      test::fileUri(mMedia->makeTone("c.mp3", 44100, 0.8, {"-c:a", "libmp3lame"})),
  };
  for (const std::string& uri : uris) ASSERT_NE(uri, "file://") << "ffmpeg could not make a file";
  for (const bool freeRunning : {false, true}) {
    SCOPED_TRACE(freeRunning ? "as fast as they decode" : "in real time");
    useDevice(freeRunning);
    playQuietly(uris);
    if (HasFatalFailure()) return;
    shutdownEverything();
    mPlaybackListener = std::make_shared<test::RecordingPlaybackListener>();
    mLoggingListener = std::make_shared<test::RecordingLoggingListener>();
  }
}

}  // namespace
}  // namespace plenkor
