// A Track fetching its manifest again: on "TrackManifest.Refresh" once it
// takes part, and whenever its reader asks (a retry after a failed fragment);
// the answer, or the old manifest after a failure, goes back to the reader.
#include "tracks/Track.h"

#include "TracksFixture.h"
#include "TracksTestDoubles.h"
#include "formats/TrackManifestRefreshEvent.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

namespace plenkor {
namespace test {
namespace {

// What the next refetch answers, on the IO pool as a fetcher's HTTP
// completion would; and how many refetches were started.
struct RefreshScript {
  std::shared_ptr<TrackManifest> next;
  std::optional<Error> failure;
  int refetches = 0;
};

class ScriptedRefreshFetcher : public TrackManifestFetcher {
 public:
  ScriptedRefreshFetcher(const URI& uri, ManifestCallback onManifest, FailureCallback onFailure,
                         std::shared_ptr<RefreshScript> script)
      : TrackManifestFetcher(uri, std::move(onManifest), std::move(onFailure)),
        mScript(std::move(script)) {}
  void fetch() override {
    ++mScript->refetches;
    auto self = shared_from_this();
    Dispatcher::post(Dispatcher::kIOThread, [self, this] {
      if (mScript->failure) {
        mOnFailure(*mScript->failure);
      } else {
        mOnManifest(mScript->next);
      }
    });
  }

 private:
  std::shared_ptr<RefreshScript> mScript;
};

class RefreshableManifest : public TrackManifest {
 public:
  RefreshableManifest(const std::string& uri, std::shared_ptr<RefreshScript> script)
      : TrackManifest(URI(uri)), mScript(std::move(script)) {}
  std::shared_ptr<TrackManifestFetcher> createFetcher(const URI& uri, ManifestCallback onManifest,
                                                      FailureCallback onFailure) override {
    return std::make_shared<ScriptedRefreshFetcher>(uri, std::move(onManifest),
                                                    std::move(onFailure), mScript);
  }

 private:
  std::shared_ptr<RefreshScript> mScript;
};

class TrackManifestRefreshTest : public TracksFixture {
 protected:
  void SetUp() override {
    TracksFixture::SetUp();
    Log::instance().setLogLevel(PlayerLogLevel::Trace);  // the success lines
  }
  // A track with its manifest and a fake decoder side, made on the main pool.
  Track::Ptr makeTrack(const std::string& uri) {
    Track::Ptr track;
    onMain([&] {
      track = Track::create(TrackURI(uri), TrackConfig());
      track->manifestState().setManifest(mOld);
      track->setComponents(mDecoder);
    });
    return track;
  }
  void TearDown() override {
    mScript->next.reset();  // the manifests hold the script
    TracksFixture::TearDown();
  }
  void settle() {
    drain(Dispatcher::kMainThread);
    drain(Dispatcher::kIOThread);
    drain(Dispatcher::kMainThread);
  }

  std::shared_ptr<RefreshScript> mScript = std::make_shared<RefreshScript>();
  std::shared_ptr<TrackManifest> mOld =
      std::make_shared<RefreshableManifest>("https://cdn.test/old.mpd", mScript);
  std::shared_ptr<TrackManifest> mNew =
      std::make_shared<RefreshableManifest>("https://cdn.test/new.mpd", mScript);
  std::shared_ptr<FakeDecoder> mDecoder = std::make_shared<FakeDecoder>();
};

TEST_F(TrackManifestRefreshTest,
       TheReaderGetsTheNewManifestOrAfterAFailureTheOldOneWithItsRetryFlag) {
  Track::Ptr track = makeTrack("dashurl://cdn.test/old.mpd");
  const struct {
    const char* what;
    bool retry;
    bool fails;
    const char* startLine;
  } cases[] = {
      {"retry after a forbidden fragment", true, false,
       "Starting manifest refresh retry for track uri https://cdn.test/old.mpd"},
      {"periodic", false, false,
       "Starting manifest refresh for track uri https://cdn.test/new.mpd"},
      {"failed retry", true, true,
       "Starting manifest refresh retry for track uri https://cdn.test/new.mpd"},
      {"failed periodic", false, true,
       "Starting manifest refresh for track uri https://cdn.test/new.mpd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    mDecoder->manifests.clear();
    mScript->next = mNew;
    mScript->failure =
        c.fails ? std::optional<Error>(Error(Error::kManifestFetchFailed)) : std::nullopt;
    LogCapture log;
    onMain([&] { mDecoder->mRefreshManifestSignal(c.retry); });
    settle();
    ASSERT_EQ(mDecoder->manifests.size(), 1u);
    EXPECT_EQ(mDecoder->manifests[0].second, c.retry);
    // Success hands over the new one; a failure the one the track had, which
    // after the first case is the new one.
    EXPECT_EQ(mDecoder->manifests[0].first, mNew);
    EXPECT_EQ(log.containing(c.startLine).size(), 1u);
    EXPECT_EQ(
        log.containing("Manifest refreshed due to retry after failing to load a fragment").size(),
        c.retry && !c.fails ? 1u : 0u);
    EXPECT_EQ(log.containing("Manifest refreshing succeeded for track uri https://cdn.test/new.mpd")
                  .size(),
              c.fails ? 0u : 1u);
    EXPECT_EQ(
        log.containing(
               "Manifest refreshing failed for track uri https://cdn.test/new.mpd with error ")
            .size(),
        c.fails ? 1u : 0u);
  }
  onMain([&] {
    EXPECT_EQ(track->manifestState().getManifest(), mNew);
    track.reset();
  });
}

TEST_F(TrackManifestRefreshTest, OnlyTracksThatTakePartHearThePeriodicRefresh) {
  mScript->next = mNew;
  Track::Ptr listening = makeTrack("zeln://B000TRACK");
  auto otherDecoder = mDecoder;
  mDecoder = std::make_shared<FakeDecoder>();
  Track::Ptr silent = makeTrack("dashurl://cdn.test/old.mpd");
  onMain([&] { listening->manifestState().enableManifestRefresh(); });
  onMain([] { TrackManifestRefreshEvent::publish(); });
  settle();
  EXPECT_EQ(mScript->refetches, 1);
  ASSERT_EQ(otherDecoder->manifests.size(), 1u);
  EXPECT_FALSE(otherDecoder->manifests[0].second);
  EXPECT_TRUE(mDecoder->manifests.empty());
  onMain([&] {
    listening.reset();
    silent.reset();
  });
}

TEST_F(TrackManifestRefreshTest, ADestroyedTrackIgnoresTheEventAndLateAnswers) {
  mScript->next = mNew;
  Track::Ptr track = makeTrack("aac://B000TRACK");
  onMain([&] {
    track->manifestState().enableManifestRefresh();
    // The fetch is under way when the track goes.
    track->manifestState().refreshManifest(true);
    track.reset();
  });
  onMain([] { TrackManifestRefreshEvent::publish(); });
  settle();
  EXPECT_EQ(mScript->refetches, 1);
  EXPECT_TRUE(mDecoder->manifests.empty());
}

}  // namespace
}  // namespace test
}  // namespace plenkor
