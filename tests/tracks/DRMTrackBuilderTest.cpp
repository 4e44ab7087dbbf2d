/*
 * Drives a DRM track builder from manifest to build with the session source, loaders, manifest
 * fetch and decoder replaced by doubles, and checks which error codes reach the track's failure
 * callback. Each test makes its builder on the main thread, then delivers a manifest or asks for
 * sessions on the IO pool, where the scripted source answers and records the request. Draining the
 * main thread runs what was posted there, so results are read only after that. The list of
 * failures is shared with the builder's callback and is read through a helper that drains first.
 */
#include "tracks/DRMTrackBuilder.h"

#include "TracksFixture.h"
#include "TracksTestDoubles.h"
#include "drm/DRMSessionFactory.h"
#include "formats/DASHManifest.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace plenkor {
namespace test {
namespace {

// Expiry is fixed at construction, so a test decides by script whether the builder should keep the
// session. The base gets an empty failure callback because the tests fire the one recorded in the
// request instead.
class ScriptedSession : public DRMSession {
 public:
  ScriptedSession(const URI& uri, bool expired)
      : DRMSession("scripted", uri, DRMSession::FailureCallback()), mExpired(expired) {}
  bool decrypt(const uint8_t*, uint8_t, uint8_t*, uint32_t) override { return false; }
  bool isExpired() override { return mExpired; }

 private:
  bool mExpired;
};

// Stands in for the DRM session factory: answers per key id as scripted
// (a live session when nothing is scripted) and keeps what it was asked.
struct ScriptedSessionSource {
  struct Request {
    std::string keyId;
    size_t psshCount;
    DRMSession::FailureCallback onFailure;
    // The very pointer handed to the builder, or null where the script says none. Two live
    // sessions for one key id look alike, so only pointer identity tells which was kept.
    std::shared_ptr<DRMSession> answer;
  };

  // Held while the source answers, which happens on the IO pool. The tests read the requests
  // without it, after the call that ran the IO work has returned.
  std::mutex mutex;
  // Key id to "none" (nullopt) or an expired flag.
  std::map<std::string, std::optional<bool>> script;
  std::vector<Request> requests;

  DRMTrackBuilder::SessionSource source() {
    // Captures this object's address, so the object must outlive every call of the source. The
    // mutex member makes the struct impossible to copy or move, which keeps that address fixed.
    return [this](const TrackURI& uri, const std::vector<PSSH>& psshList, const std::string& keyId,
                  DRMSession::FailureCallback onFailure) {
      std::lock_guard<std::mutex> lock(mutex);
      std::shared_ptr<DRMSession> answer = std::make_shared<ScriptedSession>(uri.getURI(), false);
      auto scripted = script.find(keyId);
      if (scripted != script.end()) {
        // Tests whether the optional holds a value, not the flag inside it: nullopt gives a null
        // answer, true an expired session, and false would give a live one, as does a key id
        // without an entry.
        answer = scripted->second
                     ? std::make_shared<ScriptedSession>(uri.getURI(), *scripted->second)
                     : nullptr;
      }
      // The answer is copied rather than moved, since it is still to be returned.
      requests.push_back(Request{keyId, psshList.size(), std::move(onFailure), answer});
      return answer;
    };
  }
};

// Opens the builder's protected steps to the tests and records how far a track got. The records
// are atomic because the builder's work and the test's checks run on different threads.
class ProtectedBuilder : public DRMTrackBuilder {
 public:
  using DRMTrackBuilder::DRMTrackBuilder;

  void deliverManifest(std::shared_ptr<TrackManifest> manifest) {
    onManifestReceived(std::move(manifest));
  }
  void requestSession(const std::vector<PSSH>& psshList, const std::string& keyId) {
    createDrmSession(psshList, keyId);
  }

  // What loader creation reports. It is read during delivery, so a test has to set it before
  // delivering the manifest.
  Error loaderResult = Error(Error::kNoError);
  std::atomic<int> loadersCreated{0};
  std::atomic<size_t> sessionsAtLoaders{0};
  std::atomic<bool> built{false};
  std::shared_ptr<FakeDecoder> decoder = std::make_shared<FakeDecoder>();

 protected:
  void createLoaders(Error& result) override {
    ++loadersCreated;
    // Taken at this moment to prove the order: with two key ids it is 2, and it would be 0 if the
    // loaders came before the sessions.
    sessionsAtLoaders = mDrmSessions.size();
    result = loaderResult;
  }
  std::shared_ptr<PrebufferController> createPrebufferController() override {
    built = true;
    return std::make_shared<FakeController>(getTrackURI());
  }
  // Fetches nothing, so a manifest arrives only when a test delivers one.
  void fetchManifest() override {}
  std::shared_ptr<TrackDecoder> createTrackDecoder() override { return decoder; }
};

std::shared_ptr<StreamMetadata> protectedRepresentation(const std::string& keyId,
                                                        std::vector<std::string> psshData) {
  auto metadata = std::make_shared<StreamMetadata>();
  metadata->defaultKeyId = keyId;
  for (const std::string& data : psshData) metadata->psshList.emplace_back(data, "", "");
  return metadata;
}

class DRMTrackBuilderTest : public TracksFixture {
 protected:
  void TearDown() override {
    // Goes first because dropping the builder needs the main thread to run a task.
    dropBuilder();
    TracksFixture::TearDown();
  }

  // The reader's pending first-fragment callback holds the builder until it
  // reports; the tests never let it report, so it is dropped with the builder.
  void dropBuilder() {
    onMain([&] {
      // Cleared while the builder can still be reached. The builder owns the decoder, whose
      // callback holds the builder, so resetting the pointer first would leave that cycle alive.
      // The null check matters because a test may have dropped the builder before TearDown does so
      // again.
      if (mBuilder) mBuilder->decoder->pendingFirstFragment = nullptr;
      mBuilder.reset();
    });
  }

  std::shared_ptr<ProtectedBuilder> makeBuilder(DRMTrackBuilder::SessionSource source) {
    // The callback takes shared copies of the list and its mutex instead of the fixture's address,
    // so both live as long as any builder that may report.
    auto failures = mFailures;
    auto failuresMutex = mFailuresMutex;
    onMain([&] {
      mBuilder = std::make_shared<ProtectedBuilder>(
          TrackConfig(), [](Track::Ptr, std::shared_ptr<PrebufferController>) {},
          [failures, failuresMutex](const TrackKey&, const Error& error) {
            std::lock_guard<std::mutex> lock(*failuresMutex);
            failures->push_back(error.getCode());
          },
          std::move(source));
      mBuilder->createTrack(mUri);
    });
    return mBuilder;
  }

  // Delivers the manifest on the IO pool, as the fetchers do, and lets a
  // posted build run.
  void deliver(const DASHManifest::Representations& representations) {
    auto manifest = std::make_shared<DASHManifest>(mUri, representations, std::nullopt,
                                                   std::nullopt, std::nullopt);
    // ASSERT_TRUE returns from this helper only; the calling test continues with its own checks.
    ASSERT_TRUE(runOn(Dispatcher::kIOThread, [&] { mBuilder->deliverManifest(manifest); }));
    ASSERT_TRUE(drain(Dispatcher::kMainThread));
  }

  std::vector<Error::Code> failures() {
    // Failures may still be queued on the main thread, so it is drained before the list is copied
    // under the lock. This is an EXPECT because ASSERT cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(drain(Dispatcher::kMainThread));
    std::lock_guard<std::mutex> lock(*mFailuresMutex);
    return *mFailures;
  }

  const TrackURI mUri{"zeln://catalogue/track"};
  std::shared_ptr<ProtectedBuilder> mBuilder;
  std::shared_ptr<std::vector<Error::Code>> mFailures =
      std::make_shared<std::vector<Error::Code>>();
  std::shared_ptr<std::mutex> mFailuresMutex = std::make_shared<std::mutex>();
};

TEST_F(DRMTrackBuilderTest, EachKeyIdGetsASessionBeforeTheLoadersAndTheBuild) {
  // Requested and stored key ids are listed apart because a null or expired answer is asked for
  // but not kept. An empty failure list also means that the build is expected to go through.
  struct Case {
    const char* name;
    DASHManifest::Representations representations;
    std::map<std::string, std::optional<bool>> script;
    std::vector<std::string> requestedKeyIds;
    std::vector<std::string> storedKeyIds;
    std::vector<Error::Code> failures;
  };
  // Two representations sharing "kid-a" lead to one request, not two. Where "kid-a" gets no
  // session, "kid-b" is still requested and stored, so the loaders see one session and the track
  // reports one failure.
  const Case cases[] = {
      {"a clear manifest",
       {protectedRepresentation("", {}), protectedRepresentation("", {})},
       {},
       {},
       {},
       {}},
      {"two key ids",
       {protectedRepresentation("kid-a", {"pssh-1"}), protectedRepresentation("kid-b", {"pssh-1"})},
       {},
       {"kid-a", "kid-b"},
       {"kid-a", "kid-b"},
       {}},
      {"a key id shared by two representations",
       {protectedRepresentation("kid-a", {"pssh-1"}),
        protectedRepresentation("kid-a", {"pssh-2", "pssh-3"})},
       {},
       {"kid-a"},
       {"kid-a"},
       {}},
      {"no session for one of them",
       {protectedRepresentation("kid-a", {"pssh-1"}), protectedRepresentation("kid-b", {"pssh-2"})},
       {{"kid-a", std::nullopt}},
       {"kid-a", "kid-b"},
       {"kid-b"},
       {Error::kDRMSessionNotInitialized}},
      {"an expired session",
       {protectedRepresentation("kid-a", {"pssh-1"})},
       {{"kid-a", true}},
       {"kid-a"},
       {},
       {Error::kDRMSessionExpired}},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    // The list belongs to the fixture, not to a builder, so codes from the previous case would
    // otherwise be counted here.
    mFailures->clear();
    ScriptedSessionSource sessions;
    sessions.script = each.script;
    makeBuilder(sessions.source());
    deliver(each.representations);

    std::vector<std::string> requested;
    for (const auto& request : sessions.requests) requested.push_back(request.keyId);
    EXPECT_EQ(requested, each.requestedKeyIds);
    std::vector<std::string> stored;
    for (const auto& [keyId, session] : mBuilder->getDrmSessions()) {
      stored.push_back(keyId);
      EXPECT_FALSE(session->isExpired());
    }
    EXPECT_EQ(stored, each.storedKeyIds);
    EXPECT_EQ(mBuilder->sessionsAtLoaders.load(), each.storedKeyIds.size());
    // Loaders are created once even when a session failed; it is the later build that is held
    // back.
    EXPECT_EQ(mBuilder->loadersCreated.load(), 1);
    // A session failure is the track's outcome: the posted build then makes
    // nothing, and nothing waits for a first fragment that would hold the
    // failed builder and its track for good.
    EXPECT_EQ(mBuilder->built.load(), each.failures.empty());
    EXPECT_EQ(static_cast<bool>(mBuilder->decoder->pendingFirstFragment), each.failures.empty());
    EXPECT_EQ(failures(), each.failures);
    // Assigning the next builder over this one would not clear its pending callback, which would
    // keep it alive.
    dropBuilder();
  }
}

TEST_F(DRMTrackBuilderTest, WithoutAFactoryEveryGroupFailsButTheTrackReportsOnce) {
  // The test depends on process-wide state: with a factory set up by anything run earlier,
  // sessions might be had and the expectations would not apply.
  ASSERT_FALSE(DRMSessionFactory::isInitialized());
  LogCapture log;
  makeBuilder(DRMTrackBuilder::SessionSource());
  deliver(
      {protectedRepresentation("kid-a", {"pssh-1"}), protectedRepresentation("kid-b", {"pssh-2"})});
  // Two key ids make two attempts and so two log lines, while the failure list checked next holds
  // a single code.
  EXPECT_EQ(log.containing("Failed to create drm session for: zeln://catalogue/track").size(), 2u);
  EXPECT_EQ(failures(), std::vector<Error::Code>{Error::kDRMSessionNotInitialized});
  EXPECT_TRUE(mBuilder->getDrmSessions().empty());
  EXPECT_FALSE(mBuilder->built.load());
}

TEST_F(DRMTrackBuilderTest, ALoaderErrorFailsTheTrackAndNothingIsBuilt) {
  ScriptedSessionSource sessions;
  makeBuilder(sessions.source());
  // The session for "kid-a" is live, which leaves the loader's error as the only reason to fail.
  mBuilder->loaderResult = Error(Error::kManifestParsingFailed);
  deliver({protectedRepresentation("kid-a", {"pssh-1"})});
  EXPECT_EQ(failures(), std::vector<Error::Code>{Error::kManifestParsingFailed});
  EXPECT_FALSE(mBuilder->built.load());
}

TEST_F(DRMTrackBuilderTest, TheFirstSessionForAKeyIdStays) {
  ScriptedSessionSource sessions;
  makeBuilder(sessions.source());
  // Asks twice directly, past the grouping by key id that a manifest goes through. The source is
  // therefore called both times, and what is tested is that the second answer does not replace the
  // first.
  ASSERT_TRUE(runOn(Dispatcher::kIOThread, [&] {
    mBuilder->requestSession({PSSH("pssh-1", "", "")}, "kid-a");
    mBuilder->requestSession({PSSH("pssh-2", "", "")}, "kid-a");
  }));
  ASSERT_EQ(sessions.requests.size(), 2u);
  ASSERT_EQ(mBuilder->getDrmSessions().size(), 1u);
  EXPECT_EQ(mBuilder->getDrmSessions().at("kid-a"), sessions.requests[0].answer);
  EXPECT_TRUE(failures().empty());
}

TEST_F(DRMTrackBuilderTest, ADrmFailureFailsALiveBuilderAndReachesNobodyOnceItIsGone) {
  ScriptedSessionSource sessions;
  makeBuilder(sessions.source());
  // Two key ids give two recorded callbacks: one to fire while the builder lives, the other after
  // it is gone.
  ASSERT_TRUE(runOn(Dispatcher::kIOThread, [&] {
    mBuilder->requestSession({PSSH("pssh-1", "", "")}, "kid-a");
    mBuilder->requestSession({PSSH("pssh-2", "", "")}, "kid-b");
  }));
  ASSERT_EQ(sessions.requests.size(), 2u);
  // The DRM side reports on its own thread; here, the test's.
  sessions.requests[0].onFailure(Error(Error::kDRMSessionNotInitialized));
  EXPECT_EQ(failures(), std::vector<Error::Code>{Error::kDRMSessionNotInitialized});

  // The callback does not keep the builder alive.
  const std::weak_ptr<ProtectedBuilder> weak = mBuilder;
  dropBuilder();
  // Tasks already queued on the main thread may hold the builder, so they are run before its
  // expiry is checked.
  ASSERT_TRUE(drain(Dispatcher::kMainThread));
  EXPECT_TRUE(weak.expired());
  sessions.requests[1].onFailure(Error(Error::kDRMLicenseAcquisitionFailed));
  // Still the one failure from the first callback: the second ran without a builder to report
  // through.
  EXPECT_EQ(failures().size(), 1u);
}

// What the DRM side says failed reaches the host as the track's failure: a
// licence that could not be had as a licence failure, what the licence
// request met (a time-out, a refusal, an empty answer, one that is no
// licence) as that, and a failure without a cause as the session not set up.
TEST_F(DRMTrackBuilderTest, ADrmFailureFailsTheTrackWithItsCauseOrAsNoSession) {
  // Only kNoError changes on its way to the host, becoming kDRMSessionNotInitialized; the other
  // codes arrive as reported.
  const struct {
    Error::Code reported;
    Error::Code failed;
  } cases[] = {
      {Error::kDRMLicenseAcquisitionFailed, Error::kDRMLicenseAcquisitionFailed},
      {Error::kDRMSessionNotInitialized, Error::kDRMSessionNotInitialized},
      {Error::kNoError, Error::kDRMSessionNotInitialized},
      {Error::kNetworkRequestFailed, Error::kNetworkRequestFailed},
      {Error::kInternalError, Error::kInternalError},
      {Error::kUnrecognizedResponseStructure, Error::kUnrecognizedResponseStructure},
      {Error::kJSONParseError, Error::kJSONParseError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Error(c.reported));
    mFailures->clear();
    ScriptedSessionSource sessions;
    // Each code needs a fresh builder, since a track reports only its first failure.
    makeBuilder(sessions.source());
    ASSERT_TRUE(runOn(Dispatcher::kIOThread,
                      [&] { mBuilder->requestSession({PSSH("pssh-1", "", "")}, "kid-a"); }));
    ASSERT_EQ(sessions.requests.size(), 1u);
    sessions.requests[0].onFailure(Error(c.reported));
    EXPECT_EQ(failures(), std::vector<Error::Code>{c.failed});
    dropBuilder();
  }
}

}  // namespace
}  // namespace test
}  // namespace plenkor
