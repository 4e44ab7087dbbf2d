// Sessions from the DRM session factory against the loopback service: the
// module's licence request travels to the fake locator and back, provisioning
// runs when the device has no certificate, failed exchanges are retried on new
// module sessions within the playback-licence budget, and the fragments of
// ffmpeg-made protected DASH content decrypt to the clear rendition.
#include "config/Config.h"
#include "config/ServiceEndpoints.h"
#include "drm/DRMSessionFactory.h"
#include "drm/WidevineCDM.h"
#include "drm/WidevineDeviceCert.h"
#include "formats/EncryptedDASHFragmentDecrypter.h"
#include "http/HttpTestSupport.h"
#include "network/NetworkStatus.h"
#include "platform/drm/ClearKeyFormats.h"
#include "services/Authenticator.h"
#include "support/CencDashContent.h"
#include "support/DispatcherFixture.h"
#include "support/FakeLocator.h"
#include "support/LogCapture.h"
#include "support/LogLevelGuard.h"
#include "support/MediaTool.h"

#include "CdmTestSupport.h"

#include <plenkor/NetworkStatusProvider.h>

#include <rapidjson/document.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace plenkor {
namespace {

// The hex key id of the protected content, as bytes.
std::string licenceExchangeKeyId() {
  std::string bytes;
  const std::string hex = test::kCencTestKeyIdHex;
  for (size_t i = 0; i < hex.size(); i += 2)
    bytes.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// What a session's key listeners and its owner heard, and what the
// decrypter answered.
class LicenceExchangeEvents {
 public:
  void listenTo(DRMSession& session) {
    session.addKeyListener([this] { add(keys); },
                           [this](const Error& error) { addError(keyErrors, error); });
  }
  DRMSession::FailureCallback onInitFailure() {
    return [this](const Error& error) { addError(initFailures, error); };
  }
  EncryptedDASHFragmentDecrypter::DecryptedCallback onDecrypted() {
    return [this](const std::string& bytes, const FragmentLocator& request) {
      std::lock_guard<std::mutex> lock(mMutex);
      decrypted[request.index] = bytes;
      mChanged.notify_all();
    };
  }
  EncryptedDASHFragmentDecrypter::FailedCallback onFailed() {
    return [this](const Error& error) { addError(fragmentErrors, error); };
  }

  // Waits until the predicate holds (under the lock); false after the
  // pools' time limit.
  template <typename Predicate>
  bool waitFor(Predicate predicate) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, test::kPoolTimeout, [&] { return predicate(*this); });
  }

  int keys = 0;
  std::vector<Error> keyErrors;
  std::vector<Error> initFailures;
  std::vector<Error> fragmentErrors;
  std::map<uint32_t, std::string> decrypted;

 private:
  void add(int& counter) {
    std::lock_guard<std::mutex> lock(mMutex);
    ++counter;
    mChanged.notify_all();
  }
  void addError(std::vector<Error>& list, const Error& error) {
    std::lock_guard<std::mutex> lock(mMutex);
    list.push_back(error);
    mChanged.notify_all();
  }

  std::mutex mMutex;
  std::condition_variable mChanged;
};

constexpr char kLicenceExchangeApiKey[] = "Key-With+Slash/Equals=";

class LicenceExchangeTest : public test::LoopbackClientFixture {
 protected:
  static void SetUpTestSuite() {
    LoopbackClientFixture::SetUpTestSuite();
    if (test::SuiteTestService::get()) {
      sContent = test::makeCencDashContent(*test::SuiteTestService::get(), "licence", 6);
    }
  }

  void SetUp() override {
    mTag = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    ASSERT_TRUE(test::writeFileBytes(mCertificatePath, cdmtest::validCertificate()));
    LoopbackClientFixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(sContent.made);
    NetworkStatus::initialize();
    NetworkStatus::setProvider(mNetwork);
    Authenticator::initialize();
    startDrmPool();
  }

  // The DRM pool on the current environment, the locator settings, and the
  // content key registered with the tag's licence service.
  void startDrmPool() {
    Dispatcher::createPool(Dispatcher::kDRMThread, mFactory, [](const std::string& error) {
      ADD_FAILURE() << "exception on the DRM pool: " << error;
    });
    mDrmPool = true;
    ASSERT_FALSE(Config::setVexlConfig(ServiceEndpoints("c", "t", "d", "MKT-US", "US", "1", false))
                     .isError());
    control("/_locator/" + mTag + "/key?kid=" + test::kCencTestKeyIdHex +
            "&key=" + test::kCencTestKeyHex);
  }

  void stopDrm() {
    DRMSessionFactory::shutdown();
    mDecrypter.reset();
    mSession.reset();
    if (!mDrmPool) return;
    EXPECT_TRUE(test::drain(Dispatcher::kDRMThread));
    Dispatcher::destroyPool(Dispatcher::kDRMThread);
    mDrmPool = false;
  }

  // Fresh pools and settings after the test changed what settingsJson says.
  void restartEnvironment() {
    stopDrm();
    mEnvironment.reset();
    mEnvironment = std::make_unique<test::HttpEnvironment>(settingsJson());
    startDrmPool();
  }

  void TearDown() override {
    stopDrm();
    for (const CapturedRecord& record : mThreadChecks.containing("Thread check failed")) {
      ADD_FAILURE() << record.message;
    }
    Authenticator::shutdown();
    NetworkStatus::shutdown();
    LoopbackClientFixture::TearDown();
  }

  // Small budgets and fast retries; the endpoints and the provisioning URL
  // (with a query of its own, which must be dropped) point at this test's tag.
  std::string settingsJson() const override {
    const test::FakeLocator locator(service(), mTag);
    return "{\"zarnel\":{\"network\":{\"timeoutSeconds\":10,\"retryPolicy\":{"
           "\"failure\":{\"retryIntervalMS\":20},"
           "\"streaming\":{\"retryIntervalMS\":20,\"maxTimeMS\":300},"
           "\"playbackLicense\":{\"maxRetries\":3,\"retryIntervalMS\":5,\"maxTimeMS\":60}}},"
           "\"endpoints\":{" +
           locator.endpointSettings("MKT-US") +
           "},"
           "\"drm\":{\"deviceProvisioningUrl\":\"" +
           service().httpUrl("/t/" + mTag +
                             "/certificateprovisioning/v1/devicecertificates/create?old=1") +
           "\",\"deviceProvisioningApiKey\":\"" + kLicenceExchangeApiKey + "\"" +
           (mWithCertificate ? ",\"deviceCertificatePath\":\"" + mCertificatePath + "\""
                             : std::string()) +
           "}}}";
  }

  void control(const std::string& pathAndQuery) const { service().fetch(pathAndQuery); }

  rapidjson::Document answerOf(const std::string& pathAndQuery) const {
    rapidjson::Document document;
    document.Parse(service().fetch(pathAndQuery).c_str());
    return document;
  }
  rapidjson::Document licenceRequests() const {
    return answerOf("/_locator/" + mTag + "/licenses");
  }
  rapidjson::Document provisioningRequests() const {
    return answerOf("/_provisioning/" + mTag + "/requests");
  }

  PSSH contentPssh() const { return PSSH(cdmtest::psshText({licenceExchangeKeyId()})); }

  // The protection header as the service's manifest carries it.
  static PSSH manifestPssh() {
    const std::string mpd = test::readFileBytes(sContent.protectedContent.folder + "/" +
                                                sContent.protectedContent.mpdName);
    const size_t start = mpd.find("<cenc:pssh>");
    const size_t end = mpd.find("</cenc:pssh>");
    EXPECT_TRUE(start != std::string::npos && end != std::string::npos) << mpd;
    if (start == std::string::npos || end == std::string::npos) return PSSH();
    return PSSH(mpd.substr(start + 11, end - start - 11));
  }

  // A session for the protected content, with a decrypter listening to it.
  void startSession(const std::vector<PSSH>& headers) {
    DRMSessionFactory::init(mDrmFolder.path(), "TEST_DEVICE");
    ASSERT_TRUE(DRMSessionFactory::isInitialized());
    mSession = DRMSessionFactory::createDrmSession(TrackURI("zeln://B0PROTECTED"), headers,
                                                   cdmtest::uuidText(licenceExchangeKeyId()),
                                                   mEvents.onInitFailure());
    ASSERT_TRUE(mSession);
    mEvents.listenTo(*mSession);
    mDecrypter = std::make_shared<EncryptedDASHFragmentDecrypter>(mSession);
    mDecrypter->requestKeys();
    mDecrypter->setInitSegment(EncryptedDASHFragmentDecrypter::kAnyRepresentation,
                               sContent.protectedContent.init);
  }

  void handInAllFragments() {
    const std::vector<std::string>& segments = sContent.protectedContent.segments;
    for (uint32_t i = 0; i < segments.size(); ++i) {
      FragmentLocator request(URI("https://cdn.invalid/segment"), URI("zeln://B0PROTECTED"));
      request.index = i + 1;
      mDecrypter->decryptFragment(segments[i], request, mEvents.onDecrypted(), mEvents.onFailed());
    }
  }

  std::string pcmOf(const std::string& init, const std::string& segment) {
    const std::string path = mMedia.path("decode-" + std::to_string(mDecodes++) + ".mp4");
    EXPECT_TRUE(test::writeFileBytes(path, init + segment));
    return test::ffmpegDecodeRaw(path, "s16le");
  }

  // Every fragment decrypted, in order, to what ffmpeg decodes from the
  // clear rendition.
  void expectEveryFragmentClear() {
    const size_t count = sContent.protectedContent.segments.size();
    ASSERT_TRUE(mEvents.waitFor([count](const LicenceExchangeEvents& events) {
      return events.decrypted.size() == count || !events.fragmentErrors.empty();
    }));
    ASSERT_TRUE(mEvents.fragmentErrors.empty());
    for (uint32_t i = 0; i < count; ++i) {
      SCOPED_TRACE("fragment " + std::to_string(i + 1));
      const std::string clearPcm =
          pcmOf(sContent.clearContent.init, sContent.clearContent.segments[i]);
      ASSERT_FALSE(clearPcm.empty());
      EXPECT_TRUE(pcmOf(sContent.protectedContent.init, mEvents.decrypted.at(i + 1)) == clearPcm);
    }
  }

  // Waits for the key listeners' one answer: the key error, or none.
  std::vector<Error> awaitKeyError() {
    EXPECT_TRUE(mEvents.waitFor([](const LicenceExchangeEvents& events) {
      return !events.keyErrors.empty() || events.keys > 0;
    }));
    return mEvents.keyErrors;
  }

  static test::CencDashContent sContent;
  std::string mTag;
  bool mWithCertificate = true;
  cdmtest::TempFolder mDrmFolder;
  cdmtest::TempFolder mFiles;
  const std::string mCertificatePath = (mFiles.path() / "device.cert").string();
  std::shared_ptr<cdmtest::SwitchableNetwork> mNetwork =
      std::make_shared<cdmtest::SwitchableNetwork>();
  LicenceExchangeEvents mEvents;
  std::shared_ptr<DRMSession> mSession;
  std::shared_ptr<EncryptedDASHFragmentDecrypter> mDecrypter;
  test::MediaFolder mMedia{"plenkor-licence"};
  LogCapture mThreadChecks;

 private:
  std::shared_ptr<ThreadFactoryImpl> mFactory = std::make_shared<ThreadFactoryImpl>();
  bool mDrmPool = false;
  int mDecodes = 0;
};

test::CencDashContent LicenceExchangeTest::sContent;

TEST_F(LicenceExchangeTest, OneLicencePostBringsTheKeysAndEveryFragmentDecrypts) {
  // The manifest's header starts the session. A second plain header is not
  // used: only the first one's key is asked for.
  startSession({manifestPssh(), PSSH(cdmtest::psshText({cdmtest::bytes16(0x77)}))});
  handInAllFragments();
  expectEveryFragmentClear();
  EXPECT_EQ(mEvents.keys, 1);
  EXPECT_TRUE(mEvents.keyErrors.empty());
  EXPECT_TRUE(mEvents.initFailures.empty());

  EXPECT_TRUE(test::isOneStreamingLicenceRequest(
      service().fetch("/_locator/" + mTag + "/licenses"),
      cdm::ClearKeyFormats::makeLicenceRequest({licenceExchangeKeyId()}, false)));
  // The certificate came from the configured file: nothing was provisioned.
  EXPECT_EQ(provisioningRequests().Size(), 0u);
}

// Failed exchanges are repeated on new module sessions while the budget and
// the network allow; refusals that another attempt cannot change end at once,
// among them a whole answer the module refuses as no licence.
TEST_F(LicenceExchangeTest, FailedExchangesRetryWithinTheBudgetOnNewModuleSessions) {
  struct Case {
    const char* name;
    const char* licenceMode;  // "reject", "nested": the module refuses what the service sends
    bool deviceNotEligible;   // the service refuses the device
    bool connected;
    size_t licencePosts;
    Error::Code keyError;
  };
  const Case cases[] = {
      {"rejected licences", "reject", false, true, 1, Error::kDRMLicenseAcquisitionFailed},
      // Nested far deeper than a thread's stack would carry a recursive parse.
      {"deeply nested licences", "nested", false, true, 1, Error::kDRMLicenseAcquisitionFailed},
      {"device not eligible", nullptr, true, true, 1, Error::kDeviceNotEligible},
      {"rejected while disconnected", "reject", false, false, 1,
       Error::kDRMLicenseAcquisitionFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mTag = std::string("retry-") + (c.licenceMode ? c.licenceMode : "") +
           (c.deviceNotEligible ? "n" : "") + (c.connected ? "c" : "d");
    restartEnvironment();
    if (c.licenceMode) control("/_locator/" + mTag + "/license_mode?mode=" + c.licenceMode);
    if (c.deviceNotEligible) {
      control("/_locator/" + mTag +
              "/error?op=getLicenseForPlaybackV2&style=exception"
              "&code=DEVICE_NOT_ELIGIBLE&message=refused");
    }
    mNetwork->connected = c.connected;
    mEvents.keyErrors.clear();
    mEvents.fragmentErrors.clear();

    LogCapture log;
    startSession({contentPssh()});
    handInAllFragments();
    const std::vector<Error> errors = awaitKeyError();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].getCode(), c.keyError);
    EXPECT_EQ(mEvents.keys, 0);
    // The first waiting fragment fails with the key error.
    ASSERT_TRUE(mEvents.waitFor(
        [](const LicenceExchangeEvents& events) { return !events.fragmentErrors.empty(); }));
    EXPECT_EQ(mEvents.fragmentErrors[0].getCode(), c.keyError);
    EXPECT_EQ(licenceRequests().Size(), c.licencePosts);
    EXPECT_EQ(log.containing("Successfully initialized new cdm session for drm session retry: " +
                             mSession->getId())
                  .size(),
              c.licencePosts - 1);
    EXPECT_EQ(
        log.containing("License request retries exhausted for drm session: " + mSession->getId())
            .size(),
        1u);
    stopDrm();
  }
}

// A licence service that answers 503 with an error page: the keys and the
// waiting fragments fail as the service being unavailable, after the same
// retries, and not as an unreadable answer.
TEST_F(LicenceExchangeTest, AnUnavailableLicenceServiceFailsTheKeysWithThatCause) {
  for (int i = 0; i < 40; ++i) {
    control("/_locator/" + mTag + "/push?op=getLicenseForPlaybackV2&reply_status=503&reply_body=" +
            test::percentEncode("<html>Service Unavailable</html>"));
  }
  startSession({contentPssh()});
  handInAllFragments();
  const std::vector<Error> errors = awaitKeyError();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].getCode(), Error::kServiceUnavailable);
  EXPECT_EQ(mEvents.keys, 0);
  ASSERT_TRUE(mEvents.waitFor(
      [](const LicenceExchangeEvents& events) { return !events.fragmentErrors.empty(); }));
  EXPECT_EQ(mEvents.fragmentErrors[0].getCode(), Error::kServiceUnavailable);
  stopDrm();
}

TEST_F(LicenceExchangeTest, ADeviceWithoutCertificateIsProvisionedFirst) {
  mWithCertificate = false;
  restartEnvironment();

  startSession({contentPssh()});
  handInAllFragments();
  expectEveryFragmentClear();
  const rapidjson::Document provisioning = provisioningRequests();
  ASSERT_EQ(provisioning.Size(), 1u);
  // The configured URL's own query is gone; "+", "/" and "=" arrive as sent.
  const std::string query = provisioning[0]["query"].GetString();
  EXPECT_EQ(query.rfind(std::string("key=") + kLicenceExchangeApiKey + "&signedRequest=", 0), 0u)
      << query;
  EXPECT_EQ(query.find("old="), std::string::npos);
  EXPECT_EQ(provisioning[0]["bodyLength"].GetInt(), 0);
  EXPECT_EQ(licenceRequests().Size(), 1u);
  std::string certificate;
  ASSERT_TRUE(WidevineStorage(mDrmFolder.path()).read("cert.bin", &certificate));
  EXPECT_TRUE(cdm::ClearKeyFormats::isCertificate(certificate));
}

TEST_F(LicenceExchangeTest, AFailedProvisioningFailsTheSessionsKeys) {
  mWithCertificate = false;
  restartEnvironment();
  control("/_provisioning/" + mTag + "/fail?reply_status=500&count=0");

  LogCapture log;
  startSession({contentPssh()});
  handInAllFragments();
  const std::vector<Error> errors = awaitKeyError();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].getCode(), Error::kDRMLicenseAcquisitionFailed);
  EXPECT_EQ(log.containing("Device provision request failed.  Response: [HTTP Status: 500").size(),
            1u);
  // The streaming policy retried the 500 before giving up.
  EXPECT_GT(provisioningRequests().Size(), 1u);
  EXPECT_EQ(licenceRequests().Size(), 0u);
  EXPECT_FALSE(WidevineStorage(mDrmFolder.path()).exists("cert.bin"));
}

TEST(LicenceExchangeProvisioningUrlTest, QueryValuesCannotChangeTheUrl) {
  const URI configured(
      "https://provisioning.invalid/certificateprovisioning/v1/devicecertificates/create?a=b#c");
  struct Case {
    std::string key;
    std::string request;
    std::string query;
  };
  const Case cases[] = {
      {"K", "R", "?key=K&signedRequest=R"},
      {"A-z_0.9~", "ab+/cd==", "?key=A-z_0.9~&signedRequest=ab+/cd=="},
      {"k&x=1", "r#frag", "?key=k%26x=1&signedRequest=r%23frag"},
      {"100%", "a b\r\n\x01", "?key=100%25&signedRequest=a%20b%0D%0A%01"},
      {"", "\xc3\xa9:", "?key=&signedRequest=%C3%A9:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const URI uri = WidevineDeviceCertFetcher::requestUri(configured, c.key, c.request);
    EXPECT_EQ(uri.toString(),
              "https://provisioning.invalid/certificateprovisioning/v1/devicecertificates/create" +
                  c.query);
  }
}

}  // namespace
}  // namespace plenkor
