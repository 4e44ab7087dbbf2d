// Entitlement sessions against the loopback licence service: tracks of one
// content group share one licence request, each track loads its own content
// key under the licence and decrypts ffmpeg-made fragments of its own
// encode; failures reach every waiting track as a licence failure; a track
// moved to a renewed licence reloads its keys without being told again.
#include "drm/WidevineEntitlementSession.h"
#include "drm/WidevineEntitlementSessionInfo.h"
#include "drm/WidevineEntitlementSubSession.h"
#include "formats/EncryptedDASHFragmentDecrypter.h"
#include "support/CencDashContent.h"

#include "EntitlementTestSupport.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>

namespace plenkor {
namespace {

using boost::posix_time::ptime;
using entitlementtest::ContentGroup;
using entitlementtest::KeyEventLog;
using entitlementtest::kQuendralGroup;
using entitlementtest::kTolmirGroup;

// One protected track of the group: its own content key and key id.
struct EntitlementTrack {
  const char* name;
  const char* keyHex;
  const char* keyIdHex;
  // Filled once per suite in SetUpTestSuite; the sTracks initialiser leaves it empty, and SetUp
  // fails a test that finds no segments here.
  test::DashSegments encrypted;

  // The group is a parameter, not a field, so a test can pair this track's key with a group other
  // than the session's.
  PSSH pssh(const ContentGroup& group) const { return group.trackPssh(keyIdHex, keyHex); }
  std::string keyIdText() const { return cdmtest::uuidText(entitlementtest::hexBytes(keyIdHex)); }
};

// The answer of a decrypter: the fragment's bytes, or the error.
class DecryptedFragment {
 public:
  // Both callbacks capture a raw this, so the object has to outlive the decrypter's answer;
  // callers keep it on the stack and block in wait().
  EncryptedDASHFragmentDecrypter::DecryptedCallback onDecrypted() {
    return
        [this](const std::string& bytes, const FragmentLocator&) { set(bytes, Error::kNoError); };
  }
  EncryptedDASHFragmentDecrypter::FailedCallback onFailed() {
    return [this](const Error& error) { set(std::string(), error.getCode()); };
  }
  // The predicate on mDone covers an answer that came before the wait as well as spurious wakeups.
  // False means the timeout passed with no answer.
  bool wait() {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, test::kPoolTimeout, [this] { return mDone; });
  }
  // Read bytes and error only after wait() has returned true: they are public and read without the
  // mutex. A failed fragment leaves bytes empty.
  std::string bytes;
  Error::Code error = Error::kNoError;

 private:
  // Both results are stored before mDone, under one lock, so a waiter that sees mDone also sees
  // the matching bytes and code.
  void set(const std::string& value, Error::Code code) {
    std::lock_guard<std::mutex> lock(mMutex);
    bytes = value;
    error = code;
    mDone = true;
    mChanged.notify_all();
  }
  std::mutex mMutex;
  std::condition_variable mChanged;
  bool mDone = false;
};

class EntitlementSessionTest : public entitlementtest::EntitlementServiceFixture {
 protected:
  // With no service this returns early and leaves sTracks and sClear without segments; the
  // assertions in SetUp then stop the tests instead of letting them run on empty media.
  static void SetUpTestSuite() {
    EntitlementServiceFixture::SetUpTestSuite();
    test::TestService* service = test::SuiteTestService::get();
    if (!service) return;
    for (EntitlementTrack& track : sTracks) {
      // The key and key id go to the encoder as query parameters, so track-a is requested as
      // "entitled-track-a" with "&key=a0a1...&kid=1a1a...". The same hex strings later build the
      // track's PSSH, which keeps media and licence data in step.
      track.encrypted =
          test::makeDashSegments(*service, std::string("entitled-") + track.name, 4,
                                 std::string("&key=") + track.keyHex + "&kid=" + track.keyIdHex);
    }
    sClear = test::makeDashSegments(*service, "entitled-clear", 4, "");
  }

  void SetUp() override {
    EntitlementServiceFixture::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so the failure has to
    // be checked here before going on.
    if (HasFatalFailure()) return;
    for (const EntitlementTrack& track : sTracks) ASSERT_FALSE(track.encrypted.segments.empty());
    ASSERT_FALSE(sClear.segments.empty());
  }

  // Two error routes stay apart: mFailures takes the failure callback, while events records keys
  // and key errors. Tests tell a session failure from a refused licence by which log was written.
  std::shared_ptr<WidevineEntitlementSession> build(
      const ContentGroup& group, KeyEventLog& events,
      WidevineDRMSession::Type type = WidevineDRMSession::kTemporary) {
    return mBuilder->build(URI("zeln://B0GROUPTRACK"), group.pssh(), mFailures.onError(),
                           events.onKeys(), events.onError(), type);
  }

  // A sub-session for the track, its track's listener attached, then updated.
  std::shared_ptr<WidevineEntitlementSubSession> subSessionFor(
      WidevineEntitlementSession& session, const EntitlementTrack& track, KeyEventLog& events,
      const ContentGroup& group = kQuendralGroup) {
    auto subSession =
        session.createSubSession(URI(std::string("zeln://") + track.name), mFailures.onError());
    // The listener goes on before update(), because update() starts the key load, and under a
    // licence that is already there the result could come before a later listener was attached.
    events.listenTo(*subSession);
    // The PSSH is built for the given group, normally the session's own; passing another group
    // gives a key this session's licence cannot unwrap.
    subSession->update(track.pssh(group), track.keyIdText());
    return subSession;
  }

  // The track's first fragment through a decrypter on the session: the
  // clear encode's samples.
  void expectDecryptsToClear(const std::shared_ptr<DRMSession>& session,
                             const EntitlementTrack& track) {
    SCOPED_TRACE(track.name);
    auto decrypter = std::make_shared<EncryptedDASHFragmentDecrypter>(session);
    decrypter->requestKeys();
    // The track's init segment is handed over before the first fragment, under kAnyRepresentation,
    // so it is not tied to one representation.
    decrypter->setInitSegment(EncryptedDASHFragmentDecrypter::kAnyRepresentation,
                              track.encrypted.init);
    DecryptedFragment fragment;
    FragmentLocator request(URI("https://cdn.invalid/segment"),
                            URI(std::string("zeln://") + track.name));
    request.index = 1;
    decrypter->decryptFragment(track.encrypted.segments[0], request, fragment.onDecrypted(),
                               fragment.onFailed());
    ASSERT_TRUE(fragment.wait());
    ASSERT_EQ(fragment.error, Error::kNoError);
    const std::string clear = test::mdatPayload(sClear.segments[0]);
    // Guards the comparison below: two empty payloads would be equal and the check would pass
    // without any decryption.
    ASSERT_FALSE(clear.empty());
    // The encrypted payload has to differ from the clear one, or a decrypter that returned its
    // input unchanged would pass.
    EXPECT_NE(test::mdatPayload(track.encrypted.segments[0]), clear);
    // Compared inside EXPECT_TRUE so that a mismatch does not print two binary payloads.
    EXPECT_TRUE(test::mdatPayload(fragment.bytes) == clear);
  }

  // Static, so the encodes are made once and shared by the suite's tests; tests treat them as
  // read-only after SetUpTestSuite.
  static EntitlementTrack sTracks[2];
  static test::DashSegments sClear;
  // A member of the fixture, which gtest builds anew for each test, so the log starts empty every
  // time.
  KeyEventLog mFailures;  // the failure callbacks of every session
};

EntitlementTrack EntitlementSessionTest::sTracks[2] = {
    {"track-a", "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf", "1a1a1a1a2b2b2b2b3c3c3c3c4d4d4d4d", {}},
    {"track-b", "b0b1b2b3b4b5b6b7b8b9babbbcbdbebf", "5e5e5e5e6f6f6f6f70707070818181a1", {}},
};
test::DashSegments EntitlementSessionTest::sClear;

TEST_F(EntitlementSessionTest, TracksOfOneGroupShareOneLicenceAndEachDecryptsWithItsOwnKey) {
  // Set before build(), so the request is already held when it reaches the service and the tracks
  // can join while it is pending.
  setGroupMode(kQuendralGroup, "hold");
  KeyEventLog licence;
  // Capturing starts before build() so that lines logged while the session is being made are seen
  // too.
  LogCapture keyIdLines;
  auto session = build(kQuendralGroup, licence);
  ASSERT_EQ(licenceRequestsOf(kQuendralGroup, 1), 1);
  // The entitlement session's own key id names no content key: nothing
  // tries to read it as one.
  EXPECT_TRUE(keyIdLines.containing("Unable to read key id for decryption").empty());

  // Both tracks arrive while the licence is still on its way.
  KeyEventLog trackA;
  KeyEventLog trackB;
  auto subA = subSessionFor(*session, sTracks[0], trackA);
  auto subB = subSessionFor(*session, sTracks[1], trackB);
  // Lets the work queued by both updates run first; checking for zero reports without this could
  // pass just because nothing had run yet.
  ASSERT_TRUE(test::drain(Dispatcher::kDRMThread));
  EXPECT_EQ(trackA.keys() + trackB.keys(), 0);
  EXPECT_FALSE(session->hasKeys());

  // The change of mode releases the held request; no new one is sent, as the count of 1 further
  // down confirms.
  setGroupMode(kQuendralGroup, "answer");
  ASSERT_TRUE(trackA.waitForAny());
  ASSERT_TRUE(trackB.waitForAny());
  EXPECT_EQ(licence.keys(), 1);
  EXPECT_EQ(trackA.keys(), 1);
  EXPECT_EQ(trackB.keys(), 1);
  EXPECT_TRUE(trackA.errors().empty() && trackB.errors().empty());
  expectDecryptsToClear(subA, sTracks[0]);
  expectDecryptsToClear(subB, sTracks[1]);

  // A track that comes once the licence is there loads at once.
  KeyEventLog lateTrack;
  // Uses track-a a second time: two sub-sessions for the same content key live side by side, each
  // with its own listener and report.
  auto late = subSessionFor(*session, sTracks[0], lateTrack);
  ASSERT_TRUE(lateTrack.waitForAny());
  EXPECT_EQ(lateTrack.keys(), 1);
  expectDecryptsToClear(late, sTracks[0]);

  // Three sub-sessions have loaded keys by now, and the service has still seen a single request
  // for the group.
  EXPECT_EQ(licenceRequestsOf(kQuendralGroup), 1);
  const rapidjson::Document requests = licenceRequests();
  ASSERT_EQ(requests.Size(), 1u);
  EXPECT_STREQ(requests[0]["DrmType"].GetString(), "WIDEVINE_ENTITLEMENT");
  EXPECT_TRUE(requests[0]["persistent"].IsFalse());

  // Each sub-session has an id of its own, a version-4 UUID.
  const std::regex uuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  // The set drops duplicates, so three sub-session ids plus the session's own give 4 only if no
  // two are equal.
  const std::set<std::string> ids{subA->getId(), subB->getId(), late->getId(),
                                  session->getDrmSessionId()};
  EXPECT_EQ(ids.size(), 4u);
  for (const std::string& id : ids) EXPECT_TRUE(std::regex_match(id, uuid4)) << id;
  EXPECT_EQ(session->getSubSessions().size(), 3u);
  EXPECT_FALSE(session->getCdmSessionId().empty());
  EXPECT_TRUE(mFailures.errors().empty());
}

TEST_F(EntitlementSessionTest, ALicenceFailureReachesEveryWaitingTrackWithItsCause) {
  struct Case {
    const char* mode;
    // kNoError here means the code is not compared; the test still demands exactly one licence
    // error in that case.
    Error::Code licenceError;  // what the maker's key-error callback hears
    Error::Code trackError;    // what each waiting track hears: the licence's cause
  };
  const Case cases[] = {
      {"refuse", Error::kDRMLicenseAcquisitionFailed, Error::kDRMLicenseAcquisitionFailed},
      // The service's 500: the tracks hear the refusal, not a generic failure.
      {"fail", Error::kNoError, Error::kInternalError}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // Each round has to hold again, because the previous one left the service in its failing mode
    // and the tracks must be waiting before the failure arrives.
    setGroupMode(kQuendralGroup, "hold");
    KeyEventLog licence;
    auto session = build(kQuendralGroup, licence);
    KeyEventLog trackA;
    KeyEventLog trackB;
    auto subA = subSessionFor(*session, sTracks[0], trackA);
    auto subB = subSessionFor(*session, sTracks[1], trackB);

    // A fresh capture per round, opened before the failure is released, so the count of 2 below is
    // one line for each of this round's tracks.
    LogCapture log;
    setGroupMode(kQuendralGroup, c.mode);
    ASSERT_TRUE(licence.waitForAny());
    ASSERT_TRUE(trackA.waitForAny());
    ASSERT_TRUE(trackB.waitForAny());
    ASSERT_EQ(licence.errors().size(), 1u);
    if (c.licenceError != Error::kNoError) {
      EXPECT_EQ(licence.errors()[0], c.licenceError);
    }
    for (KeyEventLog* track : {&trackA, &trackB}) {
      EXPECT_EQ(track->keys(), 0);
      // Comparing with a one-element vector checks the number of reports as well as the code: a
      // second report to the same track would fail here.
      EXPECT_EQ(track->errors(), std::vector<Error::Code>{c.trackError});
    }
    // The underlying error is logged once per waiting track.
    EXPECT_EQ(log.containing("Entitlement decryption keys failed with error: ").size(), 2u);
    EXPECT_EQ(log.containing(" for entitlement subsession: " + subA->getId()).size(), 1u);
    // A refusal by the service stays off the failure callback; the module failure in the next test
    // does reach it.
    EXPECT_TRUE(mFailures.errors().empty());
  }
}

TEST_F(EntitlementSessionTest, AModuleFailureReachesTheListenersAndTheMaker) {
  // A header the module cannot read: the module session fails to start. The
  // DRM pool is held until the track waits for the licence.
  const PSSH unreadable(base64Encode("not a pssh box"), kQuendralGroup.groupId, "");
  test::Gate gate;
  Dispatcher::post(Dispatcher::kDRMThread, gate.holdTask());
  // Waits until the gate task really occupies the pool, so that the work build() and update() post
  // there queues up behind it.
  ASSERT_TRUE(gate.waitEntered());
  KeyEventLog licence;
  // Goes to mBuilder directly because the fixture's build() takes its PSSH from the group.
  auto session =
      mBuilder->build(URI("zeln://B0GROUPTRACK"), unreadable, mFailures.onError(), licence.onKeys(),
                      licence.onError(), WidevineDRMSession::kTemporary);
  KeyEventLog track;
  auto sub = subSessionFor(*session, sTracks[0], track);
  gate.open();

  ASSERT_TRUE(mFailures.waitForAny());
  ASSERT_TRUE(licence.waitForAny());
  ASSERT_TRUE(track.waitForAny());
  // The same cause arrives under different codes: the maker and the licence listener hear that the
  // session was not initialised, while the waiting track hears a licence failure.
  EXPECT_EQ(mFailures.errors(), std::vector<Error::Code>{Error::kDRMSessionNotInitialized});
  EXPECT_EQ(licence.errors(), std::vector<Error::Code>{Error::kDRMSessionNotInitialized});
  EXPECT_EQ(track.errors(), std::vector<Error::Code>{Error::kDRMLicenseAcquisitionFailed});
  EXPECT_EQ(track.keys(), 0);
  // The session fails before a challenge exists, so nothing reaches the licence service.
  EXPECT_EQ(licenceRequestsOf(kQuendralGroup), 0);
}

TEST_F(EntitlementSessionTest, ATrackMovedToARenewedLicenceReloadsItsKeysWithoutBeingToldAgain) {
  KeyEventLog firstLicence;
  auto first = build(kQuendralGroup, firstLicence);
  KeyEventLog trackA;
  auto subA = subSessionFor(*first, sTracks[0], trackA);
  ASSERT_TRUE(trackA.waitForAny());
  ASSERT_EQ(trackA.keys(), 1);

  KeyEventLog renewedLicence;
  auto renewed = build(kQuendralGroup, renewedLicence);
  ASSERT_TRUE(renewedLicence.waitForAny());
  ASSERT_EQ(renewedLicence.keys(), 1);
  // Both sessions are for the same group, yet each has its own module session; without that, the
  // move below would prove nothing.
  EXPECT_NE(renewed->getCdmSessionId(), first->getCdmSessionId());

  LogCapture log;
  // Adoption runs on the DRM pool like the sessions' other key work; the drain after it lets the
  // key reload finish before the log and counts are read.
  ASSERT_TRUE(test::runOn(Dispatcher::kDRMThread, [&] { renewed->adoptSubSession(subA); }));
  ASSERT_TRUE(test::drain(Dispatcher::kDRMThread));
  EXPECT_EQ(log.containing("Entitlement subsession: " + subA->getId() +
                           " now using entitlement session: " + renewed->getDrmSessionId())
                .size(),
            1u);
  EXPECT_EQ(log.containing("Decryption keys available for entitlement subsession: " +
                           subA->getId() + ", but not reporting")
                .size(),
            1u);
  // Still 1: the sub-session made its one report under the first licence, so the reload is logged
  // as "not reporting" and the listener is not called again.
  EXPECT_EQ(trackA.keys(), 1);
  EXPECT_TRUE(trackA.errors().empty());
  // The link is checked both ways: the sub-session points to the renewed session, and that
  // session's list holds the sub-session.
  EXPECT_EQ(subA->getEntitlementSession(), renewed);
  ASSERT_EQ(renewed->getSubSessions().size(), 1u);
  EXPECT_EQ(renewed->getSubSessions()[0].lock(), subA);

  // The first licence goes (its module session with it): the track decrypts
  // under the renewed one.
  const std::string firstDrmSessionId = first->getDrmSessionId();
  // Drops the test's reference. The destruction line checked below shows it was the last one, so
  // the moved track no longer keeps its old session alive.
  first.reset();
  ASSERT_TRUE(test::drain(Dispatcher::kDRMThread));
  EXPECT_EQ(
      log.containing("Destroying entitlement session with drm session id: " + firstDrmSessionId)
          .size(),
      1u);
  expectDecryptsToClear(subA, sTracks[0]);
}

TEST_F(EntitlementSessionTest, EventsOfALicenceTheTrackHasLeftDoNothing) {
  KeyEventLog renewedLicence;
  // Built and given its keys before the mode changes to "hold", so only the second session is left
  // waiting.
  auto renewed = build(kQuendralGroup, renewedLicence);
  ASSERT_TRUE(renewedLicence.waitForAny());

  // The track waits for a licence that is held, then moves to the one with keys.
  setGroupMode(kQuendralGroup, "hold");
  KeyEventLog heldLicence;
  auto held = build(kQuendralGroup, heldLicence);
  // The count is 2 because the renewed session's own request was the first for this group.
  ASSERT_EQ(licenceRequestsOf(kQuendralGroup, 2), 2);
  KeyEventLog trackB;
  auto subB = subSessionFor(*held, sTracks[1], trackB);
  ASSERT_TRUE(test::runOn(Dispatcher::kDRMThread, [&] { renewed->adoptSubSession(subB); }));
  ASSERT_TRUE(trackB.waitForAny());
  // This track had reported nothing before the move, so the adoption does call its listener,
  // unlike the track in the test above that had already reported.
  EXPECT_EQ(trackB.keys(), 1);

  // The held licence now fails: the track it left hears nothing of it.
  LogCapture log;
  // Releases the held request as a refusal, after the track has left. The held session's own
  // listener still hears it, which proves the event took place.
  setGroupMode(kQuendralGroup, "refuse");
  ASSERT_TRUE(heldLicence.waitForAny());
  ASSERT_EQ(heldLicence.errors().size(), 1u);
  // Gives a stray notification time to run before the checks that nothing arrived.
  ASSERT_TRUE(test::drain(Dispatcher::kDRMThread));
  EXPECT_EQ(trackB.keys(), 1);
  EXPECT_TRUE(trackB.errors().empty());
  EXPECT_TRUE(log.containing("for entitlement subsession: " + subB->getId()).empty());
  expectDecryptsToClear(subB, sTracks[1]);
}

TEST_F(EntitlementSessionTest, ATrackThatReportedAnErrorIsNotToldOfLaterKeys) {
  setGroupMode(kQuendralGroup, "refuse");
  KeyEventLog refusedLicence;
  auto refused = build(kQuendralGroup, refusedLicence);
  KeyEventLog trackA;
  auto subA = subSessionFor(*refused, sTracks[0], trackA);
  // The move has to come after this report, since it is the earlier report that silences the later
  // one.
  ASSERT_TRUE(trackA.waitForAny());
  ASSERT_EQ(trackA.errors(), std::vector<Error::Code>{Error::kDRMLicenseAcquisitionFailed});

  setGroupMode(kQuendralGroup, "answer");
  KeyEventLog goodLicence;
  auto good = build(kQuendralGroup, goodLicence);
  ASSERT_TRUE(goodLicence.waitForAny());
  LogCapture log;
  ASSERT_TRUE(test::runOn(Dispatcher::kDRMThread, [&] { good->adoptSubSession(subA); }));
  ASSERT_TRUE(test::drain(Dispatcher::kDRMThread));
  EXPECT_EQ(log.containing("Decryption keys available for entitlement subsession: " +
                           subA->getId() + ", but not reporting")
                .size(),
            1u);
  // An error uses up the single report just as keys do: the keys load under the good licence, but
  // the listener stays at no keys and one error.
  EXPECT_EQ(trackA.keys(), 0);
  EXPECT_EQ(trackA.errors().size(), 1u);
}

TEST_F(EntitlementSessionTest, ATrackWhoseKeysDoNotLoadUnderTheLicenceHearsALicenceFailure) {
  KeyEventLog licence;
  auto session = build(kQuendralGroup, licence);
  // The licence is in place first, so the failure below can come only from loading the track's
  // key.
  ASSERT_TRUE(licence.waitForAny());
  // The track's key is wrapped under another group's entitlement key.
  KeyEventLog track;
  // Session and track disagree on purpose: the session holds the kQuendralGroup licence, while the
  // track's PSSH is built for kTolmirGroup.
  auto sub = subSessionFor(*session, sTracks[0], track, kTolmirGroup);
  ASSERT_TRUE(track.waitForAny());
  EXPECT_EQ(track.errors(), std::vector<Error::Code>{Error::kDRMLicenseAcquisitionFailed});
  EXPECT_EQ(track.keys(), 0);
}

TEST_F(EntitlementSessionTest, ALicencePastItsExpiryFailsItsTracks) {
  KeyEventLog licence;
  auto session = build(kQuendralGroup, licence);
  KeyEventLog trackA;
  auto subA = subSessionFor(*session, sTracks[0], trackA);
  ASSERT_TRUE(trackA.waitForAny());
  ASSERT_EQ(trackA.keys(), 1);
  const ptime expiration = session->getExpiration();
  // The expiry is measured on the test's clock: 30 * 24 = 720 hours after now().
  ASSERT_EQ(expiration, now() + boost::posix_time::hours(30 * 24));
  EXPECT_FALSE(subA->isExpired());

  // The module's clock is the test's: the licence is past its expiry.
  mNowMs->store(entitlementtest::kTestEpochMs + 30LL * 24 * 60 * entitlementtest::kMsPerMinute +
                1000);
  EXPECT_TRUE(session->isExpired());
  EXPECT_TRUE(subA->isExpired());

  // A fragment of the playing track fails as expired; a new track cannot load.
  auto decrypter = std::make_shared<EncryptedDASHFragmentDecrypter>(subA);
  decrypter->requestKeys();
  decrypter->setInitSegment(EncryptedDASHFragmentDecrypter::kAnyRepresentation,
                            sTracks[0].encrypted.init);
  DecryptedFragment fragment;
  decrypter->decryptFragment(sTracks[0].encrypted.segments[0], FragmentLocator(),
                             fragment.onDecrypted(), fragment.onFailed());
  ASSERT_TRUE(fragment.wait());
  // A track that already has its keys fails with the expiry code; the new track below, which
  // cannot load at all, gets the general licence failure.
  EXPECT_EQ(fragment.error, Error::kDRMSessionExpired);

  // Opened only now, so the single failure line counted below belongs to trackB.
  LogCapture log;
  KeyEventLog trackB;
  auto subB = subSessionFor(*session, sTracks[1], trackB);
  ASSERT_TRUE(trackB.waitForAny());
  EXPECT_EQ(trackB.errors(), std::vector<Error::Code>{Error::kDRMLicenseAcquisitionFailed});
  EXPECT_EQ(log.containing("Decryption keys failed with error: ").size(), 1u);
}

TEST_F(EntitlementSessionTest, AMissingAdapterOrModuleThrowsAndCallsNothing) {
  struct Case {
    const char* name;
    bool withAdapter;  // an adapter whose module was never started
    // Selects load() of a stored licence instead of the builder; it needs withAdapter, since
    // create() is handed the adapter.
    bool load;
    const char* logged;
    const char* thrown;
  };
  const Case cases[] = {
      {"build without adapter", false, false,
       "Could not create an entitlement drm session due to null cdm",
       "Could not create an entitlement drm session"},
      {"build without module", true, false,
       "Could not create an entitlement drm session due to null drm session",
       "Could not create an entitlement drm session"},
      {"load without module", true, true,
       "Could not load an entitlement drm session due to null drm session",
       "Could not load an entitlement drm session"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    KeyEventLog events;
    std::shared_ptr<WidevineCDM> cdm;
    if (c.withAdapter) cdm = std::make_shared<WidevineCDM>(mDrmFolder.path());
    try {
      if (c.load) {
        auto session = std::make_shared<WidevineEntitlementSession>();
        // create() gets through without a module session; the gap shows only in load(), which the
        // expected text "Could not load" confirms.
        session->create(URI("zeln://B0GROUPTRACK"), WidevineDRMSession::kOffline,
                        mFailures.onError(), cdm);
        session->load("00112233445566778899aabbccddeeff");
      } else {
        WidevineEntitlementSessionBuilder(cdm).build(
            URI("zeln://B0GROUPTRACK"), kQuendralGroup.pssh(), mFailures.onError(), events.onKeys(),
            events.onError(), WidevineDRMSession::kTemporary);
      }
      // Reached only if neither path threw. An exception of another type is not caught here and
      // gtest reports it as a failure.
      ADD_FAILURE() << "nothing thrown";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), c.thrown);
    }
    EXPECT_EQ(log.containing(c.logged).size(), 1u);
    // The half-made session went without the destruction line.
    EXPECT_TRUE(log.containing("Destroying entitlement session").empty());
    // Callbacks could also arrive through the DRM pool, so it is emptied before checking that none
    // were called.
    ASSERT_TRUE(test::drain(Dispatcher::kDRMThread));
    EXPECT_EQ(events.keys(), 0);
    EXPECT_TRUE(events.errors().empty());
    EXPECT_TRUE(mFailures.errors().empty());
  }
  EXPECT_EQ(licenceRequestsOf(kQuendralGroup), 0);
}

TEST_F(EntitlementSessionTest, TheSubSessionListKeepsTheEntriesOfEndedTracks) {
  KeyEventLog licence;
  auto session = build(kQuendralGroup, licence);
  KeyEventLog track;
  auto sub = subSessionFor(*session, sTracks[0], track);
  { auto ended = session->createSubSession(URI("zeln://ended"), mFailures.onError()); }
  // Ends the second of the two tracks; the one in the block above ended with its scope.
  sub.reset();
  // The list holds weak references and is not pruned: both entries remain, expired. Code that
  // walks it has to lock() each entry and skip the null ones.
  const auto entries = session->getSubSessions();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_TRUE(entries[0].expired());
  EXPECT_TRUE(entries[1].expired());
}

TEST(EntitlementSessionInfoTest, ExpiryIsReadInWholeSecondsOfTheClock) {
  using boost::posix_time::milliseconds;
  using boost::posix_time::ptime;
  using boost::posix_time::seconds;
  const ptime now = entitlementtest::utcOfMs(entitlementtest::kTestEpochMs);
  struct Case {
    const char* name;
    ptime expiration;
    ptime clock;
    bool expired;
  };
  // Fractions of a second are ignored. Expiry at +200 ms with the clock at +900 ms is the same
  // second, so not expired although 700 ms have passed; with the clock at +1,000 ms the next
  // second has begun and it is. An unset or infinite expiry does not expire.
  const Case cases[] = {
      {"no expiry", ptime(), now, false},
      {"expires now", now, now, false},
      {"expired a second ago", now - seconds(1), now, true},
      {"expires within the current second", now + milliseconds(200), now + milliseconds(900),
       false},
      {"expired in an earlier second", now + milliseconds(200), now + seconds(1), true},
      {"never expires", ptime(boost::posix_time::pos_infin), now, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The null session is fine here: the expiry check needs only the expiration and the clock.
    WidevineEntitlementSessionInfo info(kQuendralGroup.pssh(), nullptr);
    info.setExpiration(c.expiration);
    const test::FunctionClock clock({}, [&] {
      // Turns the case's time into milliseconds since 1970-01-01 UTC, the form in which the clock
      // is read.
      return (c.clock - ptime(boost::gregorian::date(1970, 1, 1))).total_milliseconds();
    });
    EXPECT_EQ(info.isExpired(clock), c.expired);
  }
}

TEST(EntitlementSessionInfoTest, ClearKeepsOnlyTheHeader) {
  // Kept alive by this local to the end of the test, so an empty getSession() after clear() means
  // the reference was dropped, not that the session had died.
  auto session = std::make_shared<WidevineEntitlementSession>();
  WidevineEntitlementSessionInfo info(kQuendralGroup.pssh(), session);
  EXPECT_TRUE(info.getCdmSessionId().empty());
  EXPECT_TRUE(info.getExpiration().is_not_a_date_time());
  info.setCdmSessionId("00112233445566778899aabbccddeeff");
  info.setExpiration(entitlementtest::utcOfMs(entitlementtest::kTestEpochMs));
  info.clear();
  EXPECT_EQ(info.getPssh(), kQuendralGroup.pssh());
  EXPECT_TRUE(info.getCdmSessionId().empty());
  EXPECT_FALSE(info.getSession());
  EXPECT_TRUE(info.getExpiration().is_not_a_date_time());
  // The system clock: an expiry long past.
  info.setExpiration(boost::posix_time::ptime(boost::gregorian::date(2000, 1, 1)));
  EXPECT_TRUE(info.isExpired());
  // A default-made info has an empty header and no expiry, and so does not count as expired.
  const WidevineEntitlementSessionInfo empty;
  EXPECT_TRUE(empty.getPssh().getData().empty());
  EXPECT_FALSE(empty.isExpired());
}

}  // namespace
}  // namespace plenkor
