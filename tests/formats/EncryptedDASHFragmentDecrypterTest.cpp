// The fragment decrypter over the service's protected DASH segments (ffmpeg's
// cenc-aes-ctr encryption) with a session that decrypts through OpenSSL:
// waiting for keys, order, key errors, damaged fragments and lifetime.
#include "formats/EncryptedDASHFragmentDecrypter.h"

#include "config/SettingsKeys.h"
#include "formats/CencAtomParser.h"
#include "support/CencDashContent.h"
#include "support/CencTestSession.h"
#include "support/DispatcherFixture.h"
#include "support/LogCapture.h"
#include "support/LogLevelGuard.h"
#include "support/MediaTool.h"
#include "support/Mp4BoxBytes.h"
#include "support/TestServiceFixture.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace plenkor {
namespace {

// What the decrypter answered, in order.
struct DecrypterAnswer {
  uint32_t index = 0;
  bool decrypted = false;
  Error error = Error(Error::kNoError);
  std::string bytes;
  bool onDrmPool = false;
};

class DecrypterAnswers {
 public:
  EncryptedDASHFragmentDecrypter::DecryptedCallback onDecrypted() {
    return [this](const std::string& bytes, const FragmentLocator& request) {
      add({request.index, true, Error(Error::kNoError), bytes,
           Dispatcher::isCurrentPool(Dispatcher::kDRMThread)});
    };
  }
  EncryptedDASHFragmentDecrypter::FailedCallback onFailed(uint32_t index) {
    return [this, index](const Error& error) {
      add({index, false, error, std::string(), Dispatcher::isCurrentPool(Dispatcher::kDRMThread)});
    };
  }
  std::vector<DecrypterAnswer> list() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mList;
  }

 private:
  void add(DecrypterAnswer answer) {
    std::lock_guard<std::mutex> lock(mMutex);
    mList.push_back(std::move(answer));
  }
  std::mutex mMutex;
  std::vector<DecrypterAnswer> mList;
};

class EncryptedDASHFragmentDecrypterTest : public test::TestServiceFixture {
 protected:
  static void SetUpTestSuite() {
    TestServiceFixture::SetUpTestSuite();
    if (test::SuiteTestService::get()) {
      sContent = test::makeCencDashContent(*test::SuiteTestService::get(), "decrypter", 6);
    }
  }

  void SetUp() override {
    TestServiceFixture::SetUp();
    ASSERT_TRUE(sContent.made);
    ASSERT_EQ(encrypted().size(), 3u);
    Dispatcher::initialize();
    Dispatcher::createPool(Dispatcher::kDRMThread, mFactory, [](const std::string& error) {
      ADD_FAILURE() << "exception on the DRM pool: " << error;
    });
    mStarted = true;
  }

  void TearDown() override {
    if (!mStarted) return;
    EXPECT_TRUE(mThreadChecks.containing("Thread check failed").empty())
        << "decrypter work ran off the DRM pool";
    Dispatcher::destroyPool(Dispatcher::kDRMThread);
    Dispatcher::shutdown();
  }

  static const std::vector<std::string>& encrypted() { return sContent.protectedContent.segments; }

  // A decrypter that knows the track's initialisation segment, unless told not to.
  std::shared_ptr<EncryptedDASHFragmentDecrypter> makeDecrypter(bool withInitSegment = true) {
    auto decrypter = std::make_shared<EncryptedDASHFragmentDecrypter>(mSession);
    decrypter->requestKeys();
    if (withInitSegment) {
      decrypter->setInitSegment(EncryptedDASHFragmentDecrypter::kAnyRepresentation,
                                sContent.protectedContent.init);
    }
    return decrypter;
  }

  void handIn(EncryptedDASHFragmentDecrypter& decrypter, const std::string& bytes, uint32_t index,
              int32_t representation = 0) {
    FragmentLocator request(URI("https://cdn.invalid/segment"), URI("zeln://catalog/B0001"));
    request.index = index;
    request.representationIndex = representation;
    decrypter.decryptFragment(bytes, request, mAnswers.onDecrypted(), mAnswers.onFailed(index));
  }

  // The PCM that ffmpeg decodes from the initialisation segment followed by
  // the segment.
  std::string pcmOf(const std::string& init, const std::string& segment) {
    const std::string path = mMedia.path("decode-" + std::to_string(mDecodes++) + ".mp4");
    EXPECT_TRUE(test::writeFileBytes(path, init + segment));
    return test::ffmpegDecodeRaw(path, "s16le");
  }

  static test::CencDashContent sContent;
  std::shared_ptr<test::CencTestSession> mSession =
      std::make_shared<test::CencTestSession>(test::kCencTestKeyHex);
  DecrypterAnswers mAnswers;
  test::MediaFolder mMedia{"plenkor-decrypter"};

 private:
  std::shared_ptr<ThreadFactoryImpl> mFactory = std::make_shared<ThreadFactoryImpl>();
  LogCapture mThreadChecks;
  bool mStarted = false;
  int mDecodes = 0;
};

test::CencDashContent EncryptedDASHFragmentDecrypterTest::sContent;

TEST_F(EncryptedDASHFragmentDecrypterTest,
       FragmentsWaitForTheKeysThenLeaveInHandInOrderAsTheClearAudio) {
  auto decrypter = makeDecrypter();
  for (uint32_t i = 0; i < 3; ++i) handIn(*decrypter, encrypted()[i], i + 1);
  ASSERT_TRUE(test::drain(Dispatcher::kDRMThread));
  EXPECT_TRUE(mAnswers.list().empty());
  EXPECT_EQ(mSession->decryptCalls(), 0);

  LogLevelGuard level;
  Log::instance().setLogLevel(PlayerLogLevel::Info);
  LogCapture log;
  mSession->announceKeys();
  ASSERT_TRUE(test::drain(Dispatcher::kDRMThread));
  const std::vector<DecrypterAnswer> answers = mAnswers.list();
  ASSERT_EQ(answers.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    SCOPED_TRACE("fragment " + std::to_string(i + 1));
    EXPECT_EQ(answers[i].index, i + 1);
    ASSERT_TRUE(answers[i].decrypted);
    EXPECT_TRUE(answers[i].onDrmPool);
    const std::string clearPcm =
        pcmOf(sContent.clearContent.init, sContent.clearContent.segments[i]);
    ASSERT_FALSE(clearPcm.empty());
    EXPECT_TRUE(pcmOf(sContent.protectedContent.init, answers[i].bytes) == clearPcm);
  }
  EXPECT_EQ(
      log.containing(
             "Finished decrypting fragment: 2 of track: zeln://catalog/B0001, time taken in MS: ")
          .size(),
      1u);

  // Keys already there: decrypted at once, also by a decrypter that
  // registered only after they arrived.
  handIn(*decrypter, encrypted()[0], 4);
  auto lateDecrypter = makeDecrypter();
  handIn(*lateDecrypter, encrypted()[1], 5);
  ASSERT_TRUE(test::drain(Dispatcher::kDRMThread));
  const std::vector<DecrypterAnswer> later = mAnswers.list();
  ASSERT_EQ(later.size(), 5u);
  EXPECT_TRUE(later[3].decrypted && later[3].index == 4 && later[3].bytes == answers[0].bytes);
  EXPECT_TRUE(later[4].decrypted && later[4].index == 5 && later[4].bytes == answers[1].bytes);
}

// The initialisation segment may be answered after the first fragments: they
// wait for their own representation's declaration, never decrypted by a
// guessed scheme, and leave in hand-in order once it is known.
TEST_F(EncryptedDASHFragmentDecrypterTest, FragmentsWaitForTheirOwnRepresentationsInitSegment) {
  mSession->announceKeys();
  auto decrypter = makeDecrypter(false);
  handIn(*decrypter, encrypted()[0], 1, 0);
  handIn(*decrypter, encrypted()[1], 2, 1);
  ASSERT_TRUE(test::drain(Dispatcher::kDRMThread));
  EXPECT_TRUE(mAnswers.list().empty());
  EXPECT_EQ(mSession->decryptCalls(), 0);

  // Representation 1's declaration does not serve representation 0, so the
  // head of the queue, and the fragment behind it, still wait.
  decrypter->setInitSegment(1, sContent.protectedContent.init);
  ASSERT_TRUE(test::drain(Dispatcher::kDRMThread));
  EXPECT_TRUE(mAnswers.list().empty());

  decrypter->setInitSegment(0, sContent.protectedContent.init);
  ASSERT_TRUE(test::drain(Dispatcher::kDRMThread));
  const std::vector<DecrypterAnswer> answers = mAnswers.list();
  ASSERT_EQ(answers.size(), 2u);
  for (uint32_t i = 0; i < 2; ++i) {
    SCOPED_TRACE("fragment " + std::to_string(i + 1));
    EXPECT_EQ(answers[i].index, i + 1);
    ASSERT_TRUE(answers[i].decrypted);
    EXPECT_TRUE(pcmOf(sContent.protectedContent.init, answers[i].bytes) ==
                pcmOf(sContent.clearContent.init, sContent.clearContent.segments[i]));
  }

  // A track whose initialisation segment declares no protection has nothing
  // to decrypt its fragments with: they fail rather than play as noise.
  auto clearDeclared = makeDecrypter(false);
  clearDeclared->setInitSegment(0, sContent.clearContent.init);
  handIn(*clearDeclared, encrypted()[0], 3);
  ASSERT_TRUE(test::drain(Dispatcher::kDRMThread));
  ASSERT_EQ(mAnswers.list().size(), 3u);
  EXPECT_EQ(mAnswers.list()[2].error, Error::kDRMDecryptionFailed);
}

// The wait for a declaration is timed by the decrypter's timer (here one
// the test fires): a fragment whose declaration has not come when its
// segment deadline is over fails, the fragments behind it go on waiting for
// theirs, and a fragment declared at hand-in sets no timer at all.
TEST_F(EncryptedDASHFragmentDecrypterTest, AFragmentWhoseDeclarationNeverComesFailsAtItsDeadline) {
  struct Timed {
    int64_t delayMs;
    std::function<void()> task;
  };
  std::mutex timedMutex;
  std::vector<Timed> timed;
  auto decrypter = std::make_shared<EncryptedDASHFragmentDecrypter>(
      mSession, [&](int64_t delayMs, std::function<void()> task) {
        std::lock_guard<std::mutex> lock(timedMutex);
        timed.push_back({delayMs, std::move(task)});
      });
  decrypter->requestKeys();
  mSession->announceKeys();
  handIn(*decrypter, encrypted()[0], 1, 0);
  handIn(*decrypter, encrypted()[1], 2, 0);
  ASSERT_TRUE(test::drain(Dispatcher::kDRMThread));
  const auto timers = [&] {
    std::lock_guard<std::mutex> lock(timedMutex);
    return timed;
  };
  ASSERT_EQ(timers().size(), 2u);
  for (const Timed& timer : timers()) {
    EXPECT_EQ(timer.delayMs, settings::kNetworkSegmentDeadlineMS.get());
  }
  EXPECT_TRUE(mAnswers.list().empty());

  // The first fragment's deadline is over: it fails; the second waits on.
  Dispatcher::post(Dispatcher::kDRMThread, timers()[0].task);
  ASSERT_TRUE(test::drain(Dispatcher::kDRMThread));
  ASSERT_EQ(mAnswers.list().size(), 1u);
  EXPECT_EQ(mAnswers.list()[0].index, 1u);
  EXPECT_FALSE(mAnswers.list()[0].decrypted);
  EXPECT_EQ(mAnswers.list()[0].error, Error::kDRMDecryptionFailed);
  EXPECT_TRUE(mAnswers.list()[0].onDrmPool);

  // Its declaration comes in time for the second, whose timer then finds
  // nothing left to fail.
  decrypter->setInitSegment(0, sContent.protectedContent.init);
  ASSERT_TRUE(test::drain(Dispatcher::kDRMThread));
  Dispatcher::post(Dispatcher::kDRMThread, timers()[1].task);
  handIn(*decrypter, encrypted()[2], 3, 0);
  ASSERT_TRUE(test::drain(Dispatcher::kDRMThread));
  const std::vector<DecrypterAnswer> answers = mAnswers.list();
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[1].index, 2u);
  EXPECT_TRUE(answers[1].decrypted);
  EXPECT_EQ(answers[2].index, 3u);
  EXPECT_TRUE(answers[2].decrypted);
  EXPECT_EQ(timers().size(), 2u);
}

TEST_F(EncryptedDASHFragmentDecrypterTest,
       AKeyErrorFailsTheHeadFragmentThenEveryLaterOneAndNothingAfterIt) {
  auto decrypter = makeDecrypter();
  handIn(*decrypter, encrypted()[0], 1);
  handIn(*decrypter, encrypted()[1], 2);
  ASSERT_TRUE(test::drain(Dispatcher::kDRMThread));
  LogCapture log;
  mSession->reportKeyError(Error(Error::kDRMLicenseAcquisitionFailed));
  ASSERT_TRUE(test::drain(Dispatcher::kDRMThread));
  handIn(*decrypter, encrypted()[2], 3);
  ASSERT_TRUE(test::drain(Dispatcher::kDRMThread));
  // Keys announced after the failure bring nothing: no late success for
  // the fragment already reported failed, no decryption at all.
  mSession->announceKeys();
  handIn(*decrypter, encrypted()[2], 4);
  ASSERT_TRUE(test::drain(Dispatcher::kDRMThread));

  const std::vector<DecrypterAnswer> answers = mAnswers.list();
  ASSERT_EQ(answers.size(), 3u);
  const uint32_t expectedIndexes[] = {1, 3, 4};
  for (size_t i = 0; i < answers.size(); ++i) {
    EXPECT_EQ(answers[i].index, expectedIndexes[i]);
    EXPECT_FALSE(answers[i].decrypted);
    EXPECT_EQ(answers[i].error, Error::kDRMLicenseAcquisitionFailed);
    EXPECT_TRUE(answers[i].onDrmPool);
  }
  EXPECT_EQ(mSession->decryptCalls(), 0);
  EXPECT_EQ(log.containing("Received decryption key retrieval error: ").size(), 1u);
}

// The licence request starts with the session, before the track's loaders
// make their decrypters: a decrypter that joins after the session gave up
// fails its fragments with that error instead of holding them for keys.
TEST_F(EncryptedDASHFragmentDecrypterTest, ADecrypterMadeAfterTheLicenceFailedFailsItsFragments) {
  mSession->reportKeyError(Error(Error::kUnrecognizedResponseStructure));
  auto decrypter = makeDecrypter();
  handIn(*decrypter, encrypted()[0], 1);
  ASSERT_TRUE(test::drain(Dispatcher::kDRMThread));
  handIn(*decrypter, encrypted()[1], 2);
  ASSERT_TRUE(test::drain(Dispatcher::kDRMThread));
  const std::vector<DecrypterAnswer> answers = mAnswers.list();
  ASSERT_EQ(answers.size(), 2u);
  for (const DecrypterAnswer& answer : answers) {
    EXPECT_FALSE(answer.decrypted);
    EXPECT_EQ(answer.error, Error::kUnrecognizedResponseStructure);
  }
  EXPECT_EQ(mSession->decryptCalls(), 0);
}

// A key error that carries no failure code still ends the waiting, as a
// failed licence: stored as it came it would leave every fragment queued.
TEST_F(EncryptedDASHFragmentDecrypterTest, AKeyErrorWithoutAFailureCodeFailsAsAFailedLicence) {
  auto decrypter = makeDecrypter();
  handIn(*decrypter, encrypted()[0], 1);
  ASSERT_TRUE(test::drain(Dispatcher::kDRMThread));
  mSession->reportKeyError(Error(Error::kNoError));
  ASSERT_TRUE(test::drain(Dispatcher::kDRMThread));
  handIn(*decrypter, encrypted()[1], 2);
  ASSERT_TRUE(test::drain(Dispatcher::kDRMThread));
  const std::vector<DecrypterAnswer> answers = mAnswers.list();
  ASSERT_EQ(answers.size(), 2u);
  for (const DecrypterAnswer& answer : answers)
    EXPECT_EQ(answer.error, Error::kDRMLicenseAcquisitionFailed);
}

TEST_F(EncryptedDASHFragmentDecrypterTest, DamagedFragmentsFailAsDecryptionFailures) {
  using test::be32;
  using test::box;
  using test::fullBox;
  const std::string& real = encrypted()[0];
  const size_t mdat = real.find("mdat") - 4;
  const std::string withoutMdat = std::string(real).replace(mdat + 4, 4, "free");
  // Three samples of 16 bytes with their vectors, built by hand.
  // The trun's data offset counts from the moof's start; `shift` moves the
  // first sample that far from the mdat payload's start.
  const auto handMade = [](uint32_t trunCount, uint32_t sencCount, size_t payload,
                           int32_t shift = 0) {
    std::string sizes;
    for (uint32_t i = 0; i < trunCount; ++i) sizes += be32(16);
    std::string senc;
    if (sencCount != 0)
      senc = fullBox("senc", 0, 0, be32(sencCount) + std::string(8 * sencCount, '\x01'));
    const auto traf = [&](uint32_t dataOffset) {
      return box("traf", fullBox("tfhd", 0, 0x020000, be32(1)) +
                             fullBox("trun", 0, 0x201, be32(trunCount) + be32(dataOffset) + sizes) +
                             senc);
    };
    const uint32_t payloadStart = uint32_t(box("moof", traf(0)).size() + 8);
    return box("moof", traf(uint32_t(int64_t(payloadStart) + shift))) +
           box("mdat", std::string(payload, '\x33'));
  };
  struct Case {
    const char* name;
    std::string bytes;
    const char* logged;
  };
  const Case cases[] = {
      {"no mdat box", withoutMdat, "Failure parsing CENC data : "},
      {"mdat header cut", real.substr(0, mdat + 6), "Failure parsing CENC data : "},
      {"samples but no senc", handMade(3, 0, 48), "Failure parsing CENC data : "},
      {"senc count differs from trun count", handMade(3, 2, 48), "Failure parsing CENC data : "},
      {"last sample one byte too long", real.substr(0, real.size() - 1),
       "Unable to decrypt sample number: "},
      {"last hand-made sample one byte too long", handMade(3, 3, 47),
       "Unable to decrypt sample number: 2 in fragment: 1 of track: zeln://catalog/B0001. Sample "
       "size is 16 "
       "bytes, but only 15 remain in buffer."},
      // The offset is honoured: starting 8 bytes in, the last sample runs past the end.
      {"samples starting inside the mdat past its start", handMade(3, 3, 48, 8),
       "Unable to decrypt sample number: 2 in fragment: 1 of track: zeln://catalog/B0001. Sample "
       "size is 16 "
       "bytes, but only 8 remain in buffer."},
      {"samples starting in the moof", handMade(3, 3, 48, -40), "do not start inside its mdat"},
      {"samples starting past the mdat", handMade(3, 3, 48, 49), "do not start inside its mdat"},
  };
  mSession->announceKeys();
  auto decrypter = makeDecrypter();
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    LogCapture log;
    const size_t before = mAnswers.list().size();
    handIn(*decrypter, each.bytes, 1);
    ASSERT_TRUE(test::drain(Dispatcher::kDRMThread));
    const std::vector<DecrypterAnswer> answers = mAnswers.list();
    ASSERT_EQ(answers.size(), before + 1);
    EXPECT_FALSE(answers.back().decrypted);
    EXPECT_EQ(answers.back().error, Error::kDRMDecryptionFailed);
    EXPECT_EQ(log.containing(each.logged).size(), 1u);
  }
}

TEST_F(EncryptedDASHFragmentDecrypterTest, TheSamplesBeforeAnOverlongOneAreDecrypted) {
  const std::string& real = encrypted()[0];
  CencAtomParser parser(real);
  ASSERT_FALSE(parser.parse().isError());
  const uint32_t lastSize = parser.getSampleSize(parser.getSampleCount() - 1);

  EncryptedDASHFragmentDecrypter::FragmentInfo fragment{
      real.substr(0, real.size() - 1), FragmentLocator(), {}, {}};
  auto decrypter = makeDecrypter();
  ASSERT_TRUE(test::runOn(Dispatcher::kDRMThread,
                          [&] { EXPECT_FALSE(decrypter->decryptSamples(fragment)); }));
  EXPECT_EQ(static_cast<uint32_t>(mSession->decryptCalls()), parser.getSampleCount() - 1);

  // Every sample but the last is clear; the last is left as it came.
  const std::string clear = test::mdatPayload(sContent.clearContent.segments[0]);
  const std::string decrypted = test::mdatPayload(fragment.data);
  ASSERT_EQ(decrypted.size() + 1, clear.size());
  const size_t cleared = clear.size() - lastSize;
  EXPECT_TRUE(decrypted.compare(0, cleared, clear, 0, cleared) == 0);
  EXPECT_EQ(decrypted.substr(cleared), test::mdatPayload(real).substr(cleared, lastSize - 1));
}

TEST_F(EncryptedDASHFragmentDecrypterTest, AFailingSessionIsReportedExpiredOrFailedAsItSays) {
  struct Case {
    const char* name;
    bool expired;
    Error::Code code;
    size_t expiredLines;
  };
  const Case cases[] = {{"licence expired", true, Error::kDRMSessionExpired, 1},
                        {"other failure", false, Error::kDRMDecryptionFailed, 0}};
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    auto session = std::make_shared<test::CencTestSession>(test::kCencTestKeyHex);
    session->announceKeys();
    session->failFromNow(each.expired);
    mSession = session;
    auto decrypter = makeDecrypter();
    LogCapture log;
    const size_t before = mAnswers.list().size();
    handIn(*decrypter, encrypted()[0], 1);
    ASSERT_TRUE(test::drain(Dispatcher::kDRMThread));
    const std::vector<DecrypterAnswer> answers = mAnswers.list();
    ASSERT_EQ(answers.size(), before + 1);
    EXPECT_EQ(answers.back().error, each.code);
    EXPECT_EQ(log.containing("Decryption failed due to expired drm session").size(),
              each.expiredLines);
    EXPECT_EQ(log.containing("Decryption failed for sample number: 0 in fragment: 1").size(), 1u);
  }
}

TEST_F(EncryptedDASHFragmentDecrypterTest, FragmentsBehindAFailedOneWaitForTheNextEvent) {
  auto decrypter = makeDecrypter();
  handIn(*decrypter, encrypted()[0].substr(0, 100), 1);
  handIn(*decrypter, encrypted()[1], 2);
  ASSERT_TRUE(test::drain(Dispatcher::kDRMThread));
  mSession->announceKeys();
  ASSERT_TRUE(test::drain(Dispatcher::kDRMThread));
  ASSERT_EQ(mAnswers.list().size(), 1u);
  EXPECT_FALSE(mAnswers.list()[0].decrypted);

  handIn(*decrypter, encrypted()[2], 3);
  ASSERT_TRUE(test::drain(Dispatcher::kDRMThread));
  const std::vector<DecrypterAnswer> answers = mAnswers.list();
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_TRUE(answers[1].decrypted && answers[1].index == 2);
  EXPECT_TRUE(answers[2].decrypted && answers[2].index == 3);
}

TEST_F(EncryptedDASHFragmentDecrypterTest, AFragmentWithoutSamplesComesBackUnchanged) {
  const std::string bytes =
      test::box("moof", test::box("traf", test::fullBox("tfhd", 0, 0, test::be32(1)))) +
      test::box("mdat", "untouched");
  mSession->announceKeys();
  auto decrypter = makeDecrypter();
  handIn(*decrypter, bytes, 9);
  ASSERT_TRUE(test::drain(Dispatcher::kDRMThread));
  const std::vector<DecrypterAnswer> answers = mAnswers.list();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0].decrypted);
  EXPECT_EQ(answers[0].bytes, bytes);
}

TEST_F(EncryptedDASHFragmentDecrypterTest,
       ADestroyedDecrypterAnswersNothingForQueuedOrPostedFragments) {
  auto decrypter = makeDecrypter();
  handIn(*decrypter, encrypted()[0], 1);
  ASSERT_TRUE(test::drain(Dispatcher::kDRMThread));
  // One more posted while the DRM pool is held, so it is still in flight.
  test::Gate gate;
  Dispatcher::post(Dispatcher::kDRMThread, gate.holdTask());
  ASSERT_TRUE(gate.waitEntered());
  handIn(*decrypter, encrypted()[1], 2);
  decrypter.reset();
  gate.open();
  mSession->announceKeys();
  ASSERT_TRUE(test::drain(Dispatcher::kDRMThread));
  EXPECT_TRUE(mAnswers.list().empty());
  EXPECT_EQ(mSession->decryptCalls(), 0);
}

// Every prefix of a real fragment: each one is answered without reading or
// writing outside its bytes (the sanitizer build checks) and without an
// exception leaving the decrypter.
TEST_F(EncryptedDASHFragmentDecrypterTest, EveryPrefixOfAFragmentStaysInsideIt) {
  mSession->announceKeys();
  auto decrypter = makeDecrypter();
  const std::string& real = encrypted()[0];
  const size_t moofEnd = real.find("mdat") + 64;
  ASSERT_TRUE(test::runOn(Dispatcher::kDRMThread, [&] {
    for (size_t length = 0; length <= moofEnd; ++length) {
      EncryptedDASHFragmentDecrypter::FragmentInfo fragment{
          std::string(real.data(), length), FragmentLocator(), {}, {}};
      // Short prefixes without a moof have nothing to decrypt; the others fail.
      decrypter->decryptSamples(fragment);
    }
  }));
}

}  // namespace
}  // namespace plenkor
