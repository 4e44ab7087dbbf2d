// The DRM session factory with its entitlement factory against the loopback
// licence service, for the entitlement tests: the DRM pool, network status,
// the authenticator and the customer's tiers, the tag's licence and account
// services, and helpers that wait for keys, decrypt and count licences.
#pragma once

#include "config/Config.h"
#include "config/ServiceEndpoints.h"
#include "core/Log.h"
#include "drm/DRMSessionFactory.h"
#include "drm/WidevineEntitlementSessionFactory.h"
#include "http/HttpTestSupport.h"
#include "network/NetworkStatus.h"
#include "services/AccountServiceTestSupport.h"
#include "services/Authenticator.h"
#include "services/CustomerSubscription.h"
#include "support/DispatcherFixture.h"
#include "support/FakeLocator.h"
#include "support/LogCapture.h"
#include "support/MediaTool.h"

#include "CdmTestSupport.h"
#include "EntitlementSupport.h"

#include <rapidjson/document.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace plenkor {
namespace entitlementtest {

inline constexpr char kTolmir[] = "TOLMIR_CONTENT";
inline constexpr char kQuendral[] = "QUENDRAL_CONTENT";
inline constexpr char kVeska[] = "VESKA_CONTENT";

// Errors that callbacks received, waited for by count.
class EntitlementOutcomes {
 public:
  DRMSessionFactory::Completion callback() {
    return [this](const Error& error) {
      std::lock_guard<std::mutex> lock(mMutex);
      mErrors.push_back(error.getCode());
      mChanged.notify_all();
    };
  }
  // The first `count` codes; fewer when they did not come in time.
  std::vector<Error::Code> await(size_t count) {
    std::unique_lock<std::mutex> lock(mMutex);
    mChanged.wait_for(lock, test::kPoolTimeout, [&] { return mErrors.size() >= count; });
    return mErrors;
  }
  std::vector<Error::Code> now() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mErrors;
  }

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  std::vector<Error::Code> mErrors;
};

// Waits for a session's one key event: true for keys, false for an error or
// nothing in time.
inline bool entitlementKeysArrive(DRMSession& session) {
  auto outcome = std::make_shared<std::promise<bool>>();
  std::future<bool> answer = outcome->get_future();
  auto once = std::make_shared<std::once_flag>();
  session.addKeyListener(
      [outcome, once] { std::call_once(*once, [&] { outcome->set_value(true); }); },
      [outcome, once](const Error&) { std::call_once(*once, [&] { outcome->set_value(false); }); });
  if (session.hasKeys()) return true;
  return answer.wait_for(test::kPoolTimeout) == std::future_status::ready && answer.get();
}

// Whether the session turns a sample encrypted under the track's content key
// back into the clear bytes (on the DRM pool, where decryption runs).
inline bool entitlementDecrypts(DRMSession& session, int track) {
  const std::string clear = cdmtest::sampleBytes(1000);
  const std::string iv = "\x01\x02\x03\x04\x05\x06\x07\x08";
  std::string bytes = cdmtest::ctrEncrypt(contentKey(track), iv, clear);
  bool decrypted = false;
  EXPECT_TRUE(test::runOn(Dispatcher::kDRMThread, [&] {
    decrypted = session.decrypt(reinterpret_cast<const uint8_t*>(iv.data()), 8,
                                reinterpret_cast<uint8_t*>(bytes.data()), uint32_t(bytes.size()));
  }));
  return decrypted && bytes == clear;
}

class EntitlementFactoryFixture : public test::LoopbackClientFixture {
 protected:
  void SetUp() override {
    mTag = std::string("entitlement-") +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    ASSERT_TRUE(test::SuiteTestService::get()) << test::SuiteTestService::startError();
    mAccount = std::make_unique<test::AccountService>(service(), "entitlement");
    ASSERT_TRUE(test::writeFileBytes(mCertificatePath, cdmtest::validCertificate()));
    LoopbackClientFixture::SetUp();
    if (HasFatalFailure()) return;
    NetworkStatus::initialize();
    NetworkStatus::setProvider(std::make_shared<cdmtest::SwitchableNetwork>());
    Authenticator::initialize();
    Dispatcher::createPool(Dispatcher::kDRMThread, mFactory, [](const std::string& error) {
      ADD_FAILURE() << "exception on the DRM pool: " << error;
    });
    mDrmPool = true;
    setTerritory("US");
    CustomerSubscription::initialize(mCustomerFolder.path());
    ASSERT_TRUE(test::drain(Dispatcher::kIOThread));
    for (const char* tier : {kTolmir, kQuendral, kVeska}) {
      control(std::string("entitlement?group=") + tier + "&kid=" + hex(entitlementKeyId(tier)) +
              "&key=" + hex(entitlementKey(tier)));
    }
    // Licences good for thirty days: none is due for renewal during a test.
    licencesExpireAt(std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count() +
                     30LL * 24 * 3600 * 1000);
    DRMSessionFactory::init(mDrmFolder.path(), "TEST_DEVICE", builderMaker());
    ASSERT_TRUE(DRMSessionFactory::isInitialized());
    // The renewal updater's first scan, which follows the load, is over
    // before a test makes its sessions.
    ASSERT_TRUE(awaitLoaded());
  }

  // The entitlement factory's session builder: the real one unless a test
  // gives its own.
  virtual DRMSessionFactory::EntitlementBuilderMaker builderMaker() { return {}; }

  // Waits until the factory has taken up its stored sessions and the DRM
  // pool has run what that started. The load may finish on a thread no drain
  // reaches, so the wait ends on the load itself, or fails after kPoolTimeout.
  static bool awaitLoaded() {
    const bool loaded = test::drainUntil(
        [] {
          const auto current = factory();
          return current && current->records().storedSessionsLoaded();
        },
        {Dispatcher::kIOThread, Dispatcher::kDRMThread});
    return loaded && test::drain(Dispatcher::kDRMThread) && test::drain(Dispatcher::kDRMThread);
  }

  void TearDown() override {
    DRMSessionFactory::shutdown();
    mSessions.clear();
    if (mDrmPool) {
      EXPECT_TRUE(test::drain(Dispatcher::kDRMThread));
      Dispatcher::destroyPool(Dispatcher::kDRMThread);
    }
    if (CustomerSubscription::isInitialized()) CustomerSubscription::shutdown();
    test::drain(Dispatcher::kIOThread);
    Authenticator::shutdown();
    NetworkStatus::shutdown();
    for (const CapturedRecord& record : mThreadChecks.containing("Thread check failed")) {
      ADD_FAILURE() << record.message;
    }
    LoopbackClientFixture::TearDown();
  }

  // The tag's locator and licence service and its account service for
  // "MKT-US", fast licence retries, and the device certificate.
  std::string settingsJson() const override {
    const test::FakeLocator locator(service(), mTag);
    return "{\"zarnel\":{\"network\":{\"timeoutSeconds\":10,\"retryPolicy\":{"
           "\"failure\":{\"retryIntervalMS\":20},"
           "\"streaming\":{\"retryIntervalMS\":20,\"maxTimeMS\":300},"
           "\"playbackLicense\":{\"maxRetries\":1,\"retryIntervalMS\":5,\"maxTimeMS\":60}}},"
           "\"customerSubscription\":{\"updateIntervalMins\":0},"
           "\"kolvast\":{\"kolvastTargetValuePrefix\":\"test.Account.\"},"
           "\"belvo\":{\"endpoint\":\"http://127.0.0.1:1/\"},"
           "\"endpoints\":{\"kolvast_global\":\"" +
           mAccount->globalEndpoint() + "\"," + "\"MKT-US\":{\"vexl\":\"" + locator.vexlEndpoint() +
           "\",\"brivo\":\"" + locator.brivoEndpoint() + "\",\"kolvast\":\"" +
           mAccount->endpoint() + "\"}}," + "\"drm\":{\"deviceCertificatePath\":\"" +
           mCertificatePath + "\"}}}";
  }

  static std::string hex(const std::string& bytes) { return cdm::ClearKeyFormats::toHex(bytes); }
  void control(const std::string& action) const {
    service().fetch("/_locator/" + mTag + "/" + action);
  }
  // Licences the module will accept, expiring at the given time (ms since
  // 1970; 0 for none).
  void licencesExpireAt(int64_t expirationMs) const {
    control("license_mode?mode=jwk&expiration=" + std::to_string(expirationMs));
  }
  void groupAnswers(const std::string& tier, const std::string& mode) const {
    control("entitlement_mode?group=" + tier + "&mode=" + mode);
  }
  size_t licenceRequests() const {
    rapidjson::Document document;
    document.Parse(service().fetch("/_locator/" + mTag + "/licenses").c_str());
    return document.IsArray() ? document.Size() : 0;
  }

  static void setTerritory(const std::string& territory) {
    ASSERT_FALSE(Config::setVexlConfig(ServiceEndpoints("customer-1", "device-type-1", "device-1",
                                                        "MKT-US", territory, "1", false))
                     .isError());
  }
  static void holdTiers(bool tavor, bool quendral, bool tolmir) {
    CustomerSubscription::setCustomerBenefits(tavor, quendral, tolmir);
    test::drain(Dispatcher::kIOThread);
  }
  static std::shared_ptr<WidevineEntitlementSessionFactory> factory() {
    return DRMSessionFactory::getEntitlementFactory();
  }

  // A track's session through the factory, kept until the end of the test.
  std::shared_ptr<DRMSession> sessionFor(const std::string& uri, const std::vector<PSSH>& headers,
                                         int track) {
    std::shared_ptr<DRMSession> session = DRMSessionFactory::createDrmSession(
        TrackURI(uri), headers, cdmtest::uuidText(contentKeyId(track)), [this](const Error& error) {
          std::lock_guard<std::mutex> lock(mFailuresMutex);
          mFailures.push_back(error.getCode());
        });
    if (session) mSessions.push_back(session);
    return session;
  }

  // An Offline licence of the group obtained as a download obtains it.
  void obtainOfflineLicence(const PSSH& pssh) {
    EntitlementOutcomes outcomes;
    DRMSessionFactory::refreshOfflineLicense(TrackURI("zeln_downloaded://B0DOWNLOAD"), {pssh},
                                             outcomes.callback());
    ASSERT_EQ(outcomes.await(1), std::vector<Error::Code>{Error::kNoError});
    ASSERT_TRUE(test::drain(Dispatcher::kDRMThread));
  }

  std::string mTag;
  std::unique_ptr<test::AccountService> mAccount;
  cdmtest::TempFolder mDrmFolder;
  cdmtest::TempFolder mCustomerFolder;
  cdmtest::TempFolder mFiles;
  const std::string mCertificatePath = (mFiles.path() / "device.cert").string();
  std::vector<std::shared_ptr<DRMSession>> mSessions;
  std::mutex mFailuresMutex;
  std::vector<Error::Code> mFailures;
  LogCapture mThreadChecks;

 private:
  std::shared_ptr<ThreadFactoryImpl> mFactory = std::make_shared<ThreadFactoryImpl>();
  bool mDrmPool = false;
};

}  // namespace entitlementtest
}  // namespace plenkor
