// Entitlement content for the DRM tests: a content group with its
// entitlement key, tracks whose protection headers carry their content keys
// wrapped under that key (AES key wrap through OpenSSL directly, in the
// module's header format), and a fixture with the loopback licence service,
// the DRM pool and an adapter whose module reads the test's clock.
#pragma once

#include "config/Config.h"
#include "config/ServiceEndpoints.h"
#include "core/Dispatcher.h"
#include "core/ThreadFactoryImpl.h"
#include "drm/WidevineCDM.h"
#include "drm/WidevineEntitlementSessionBuilder.h"
#include "formats/DRMSession.h"
#include "formats/PSSH.h"
#include "http/HttpTestSupport.h"
#include "network/NetworkStatus.h"
#include "platform/drm/ClearKeyFormats.h"
#include "platform/drm/PsshBox.h"
#include "services/Authenticator.h"
#include "services/Base64.h"
#include "support/DispatcherFixture.h"
#include "support/FakeLocator.h"
#include "support/FunctionClock.h"
#include "support/LogCapture.h"
#include "support/MediaTool.h"

#include "CdmTestSupport.h"
#include "EntitlementSupport.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <openssl/evp.h>

#include <rapidjson/document.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace plenkor {
namespace entitlementtest {

// 2030-01-01 00:00:00 UTC: the test's time starts here, far from the real one.
constexpr int64_t kTestEpochMs = 1893456000000;
constexpr int64_t kMsPerMinute = 60000;

inline boost::posix_time::ptime utcOfMs(int64_t ms) {
  return boost::posix_time::ptime(boost::gregorian::date(1970, 1, 1)) +
         boost::posix_time::milliseconds(ms);
}

// The content key wrapped under the entitlement key (RFC 3394), 24 bytes.
inline std::string wrapKey(const std::string& entitlementKey, const std::string& contentKey) {
  std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> context(EVP_CIPHER_CTX_new(),
                                                                     EVP_CIPHER_CTX_free);
  EVP_CIPHER_CTX_set_flags(context.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
  std::string wrapped(24, '\0');
  int written = 0;
  const bool ok =
      EVP_EncryptInit_ex(context.get(), EVP_aes_128_wrap(), nullptr,
                         reinterpret_cast<const unsigned char*>(entitlementKey.data()),
                         nullptr) == 1 &&
      EVP_EncryptUpdate(context.get(), reinterpret_cast<unsigned char*>(wrapped.data()), &written,
                        reinterpret_cast<const unsigned char*>(contentKey.data()),
                        int(contentKey.size())) == 1;
  EXPECT_TRUE(ok && written == 24);
  return wrapped;
}

// A content group: the service's group id and the entitlement key its
// licences carry.
struct ContentGroup {
  std::string groupId;  // e.g. "urn:group:QUENDRAL_CONTENT:US"
  std::string keyIdHex;
  std::string keyHex;

  std::string kind() const { return PSSH::groupKindOf(groupId); }
  // The header an entitlement session is made for: it names the entitlement key.
  PSSH pssh() const { return PSSH(cdmtest::psshText({hexBytes(keyIdHex)}), groupId, ""); }
  // A track's header: its content key id, and its content key wrapped under
  // the group's entitlement key.
  PSSH trackPssh(const std::string& contentKeyIdHex, const std::string& contentKeyHex) const {
    const std::string contentKeyId = hexBytes(contentKeyIdHex);
    const std::string entries = cdm::PsshBox::makeEntries(
        {{contentKeyId, hexBytes(keyIdHex), wrapKey(hexBytes(keyHex), hexBytes(contentKeyHex))}});
    return PSSH(cdmtest::psshText({contentKeyId}, entries), groupId, "");
  }
};

inline const ContentGroup kQuendralGroup{"urn:group:QUENDRAL_CONTENT:US",
                                         "e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1",
                                         "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a"};
inline const ContentGroup kTolmirGroup{"urn:group:TOLMIR_CONTENT:US",
                                       "e2e2e2e2e2e2e2e2e2e2e2e2e2e2e2e2",
                                       "6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b"};

// What one listener pair heard.
class KeyEventLog {
 public:
  DRMKeyNotifier::KeysAvailableCallback onKeys() {
    return [this] {
      std::lock_guard<std::mutex> lock(mMutex);
      ++mKeys;
      mChanged.notify_all();
    };
  }
  DRMKeyNotifier::KeyErrorCallback onError() {
    return [this](const Error& error) {
      std::lock_guard<std::mutex> lock(mMutex);
      mErrors.push_back(error.getCode());
      mChanged.notify_all();
    };
  }
  void listenTo(DRMSession& session) { session.addKeyListener(onKeys(), onError()); }

  // Waits until something was heard; false after the pools' time limit.
  bool waitForAny() {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, test::kPoolTimeout,
                             [this] { return mKeys > 0 || !mErrors.empty(); });
  }
  int keys() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mKeys;
  }
  std::vector<Error::Code> errors() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mErrors;
  }

 private:
  mutable std::mutex mMutex;
  std::condition_variable mChanged;
  int mKeys = 0;
  std::vector<Error::Code> mErrors;
};

// The loopback licence service, the DRM pool and a started adapter whose
// module reads mNowMs. Each test's tag keeps its groups and counts apart.
class EntitlementServiceFixture : public test::LoopbackClientFixture {
 protected:
  void SetUp() override {
    mTag = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    ASSERT_TRUE(test::writeFileBytes(mCertificatePath, cdmtest::validCertificate()));
    LoopbackClientFixture::SetUp();
    if (HasFatalFailure()) return;
    NetworkStatus::initialize();
    NetworkStatus::setProvider(mNetwork);
    Authenticator::initialize();
    Dispatcher::createPool(Dispatcher::kDRMThread, mFactory, [](const std::string& error) {
      ADD_FAILURE() << "exception on the DRM pool: " << error;
    });
    mDrmPool = true;
    ASSERT_FALSE(Config::setVexlConfig(ServiceEndpoints("c", "t", "d", "MKT-US", "US", "1", false))
                     .isError());
    registerGroup(kQuendralGroup);
    registerGroup(kTolmirGroup);
    setLicenceExpirationMs(kTestEpochMs + 30LL * 24 * 60 * kMsPerMinute);
    mCdm = std::make_shared<WidevineCDM>(mDrmFolder.path(), mNowClock);
    mCdm->initialize("TEST_DEVICE");
    mBuilder = std::make_shared<WidevineEntitlementSessionBuilder>(mCdm);
  }

  void TearDown() override {
    mBuilder.reset();
    if (mCdm) mCdm->shutdown();
    if (mDrmPool) {
      EXPECT_TRUE(test::drain(Dispatcher::kDRMThread));
      Dispatcher::destroyPool(Dispatcher::kDRMThread);
    }
    mCdm.reset();
    for (const CapturedRecord& record : mThreadChecks.containing("Thread check failed")) {
      ADD_FAILURE() << record.message;
    }
    Authenticator::shutdown();
    NetworkStatus::shutdown();
    LoopbackClientFixture::TearDown();
  }

  // Quick licence retries; the endpoints and the device certificate of this
  // test; any further "drm" members.
  std::string settingsWith(const std::string& drmMembers) const {
    const test::FakeLocator locator(service(), mTag);
    return "{\"zarnel\":{\"network\":{\"timeoutSeconds\":10,\"retryPolicy\":{"
           "\"failure\":{\"retryIntervalMS\":20},"
           "\"streaming\":{\"retryIntervalMS\":20,\"maxTimeMS\":300},"
           "\"playbackLicense\":{\"maxRetries\":3,\"retryIntervalMS\":5,\"maxTimeMS\":60}}},"
           "\"endpoints\":{" +
           locator.endpointSettings("MKT-US") +
           "},"
           "\"drm\":{\"deviceCertificatePath\":\"" +
           mCertificatePath + "\"" + (drmMembers.empty() ? "" : "," + drmMembers) + "}}}";
  }
  std::string settingsJson() const override { return settingsWith(""); }
  // Replaces the settings while the test runs.
  void applySettings(const std::string& drmMembers) {
    ASSERT_TRUE(Config::loadFromString(settingsWith(drmMembers)));
    Config::update();
  }

  void control(const std::string& pathAndQuery) const {
    service().fetch("/_locator/" + mTag + pathAndQuery);
  }
  void registerGroup(const ContentGroup& group) const {
    control("/entitlement?group=" + test::percentEncode(group.groupId) + "&kid=" + group.keyIdHex +
            "&key=" + group.keyHex);
  }
  // "answer", "hold", "fail" or "refuse".
  void setGroupMode(const ContentGroup& group, const std::string& mode) const {
    control("/entitlement_mode?group=" + test::percentEncode(group.groupId) + "&mode=" + mode);
  }
  void setLicenceExpirationMs(int64_t ms) const {
    control("/license_mode?mode=jwk&expiration=" + std::to_string(ms));
  }
  // The group's licence requests, once there are at least `atLeast`.
  int licenceRequestsOf(const ContentGroup& group, int atLeast = 0) const {
    rapidjson::Document counts;
    counts.Parse(service()
                     .fetch("/_locator/" + mTag +
                            "/entitlement_requests?group=" + test::percentEncode(group.groupId) +
                            "&count=" + std::to_string(atLeast))
                     .c_str());
    const char* name = group.groupId.c_str();
    return counts.IsObject() && counts.HasMember(name) ? counts[name].GetInt() : 0;
  }
  // Every licence request the service read, in order.
  rapidjson::Document licenceRequests() const {
    rapidjson::Document document;
    document.Parse(service().fetch("/_locator/" + mTag + "/licenses").c_str());
    return document;
  }

  boost::posix_time::ptime now() const { return utcOfMs(mNowMs->load()); }

  std::string mTag;
  cdmtest::TempFolder mDrmFolder;
  cdmtest::TempFolder mFiles;
  const std::string mCertificatePath = (mFiles.path() / "device.cert").string();
  std::shared_ptr<cdmtest::SwitchableNetwork> mNetwork =
      std::make_shared<cdmtest::SwitchableNetwork>();
  std::shared_ptr<std::atomic<int64_t>> mNowMs =
      std::make_shared<std::atomic<int64_t>>(kTestEpochMs);
  // What the module and the renewal read as the time: mNowMs.
  const test::FunctionClock mNowClock{{}, [now = mNowMs] { return now->load(); }};
  std::shared_ptr<WidevineCDM> mCdm;
  std::shared_ptr<WidevineEntitlementSessionBuilder> mBuilder;
  LogCapture mThreadChecks;

 private:
  std::shared_ptr<ThreadFactoryImpl> mFactory = std::make_shared<ThreadFactoryImpl>();
  bool mDrmPool = false;
};

}  // namespace entitlementtest
}  // namespace plenkor
