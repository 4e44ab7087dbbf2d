// The customer subscription record: its front without a record, the stored
// tiers across restarts (real RocksDB in a temporary folder), and the home
// and subscription syncs against the loopback account service.
#include "services/AccountServiceTestSupport.h"

#include "config/Config.h"
#include "config/ServiceEndpoints.h"
#include "core/Dispatcher.h"
#include "core/Log.h"
#include "http/HttpTestSupport.h"
#include "services/Authenticator.h"
#include "services/CustomerSubscription.h"
#include "services/CustomerSubscriptionImpl.h"
#include "services/OauthStrategy.h"
#include "storage/ArchiveEnvelope.h"
#include "storage/LocalStorage.h"
#include "support/LogCapture.h"
#include "support/LogLevelGuard.h"
#include "support/TestClock.h"

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/tracking.hpp>
#include <boost/serialization/version.hpp>

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace plenkor {
namespace test {
namespace {

namespace pt = boost::posix_time;

// A record as an older engine wrote it: the fields its class version had.
template <unsigned int Version>
struct OldRecord {
  bool tavor = false;
  bool quendral = false;
  std::string customerId;
  std::string marketplaceId;
  std::string territory;

  template <typename Archive>
  void serialize(Archive& archive, const unsigned int) {
    archive& tavor& quendral;
    if (Version >= 1) archive& customerId& marketplaceId& territory;
  }
};

}  // namespace
}  // namespace test
}  // namespace plenkor

BOOST_CLASS_VERSION(plenkor::test::OldRecord<0>, 0)
BOOST_CLASS_VERSION(plenkor::test::OldRecord<1>, 1)
BOOST_CLASS_TRACKING(plenkor::test::OldRecord<0>, boost::serialization::track_never)
BOOST_CLASS_TRACKING(plenkor::test::OldRecord<1>, boost::serialization::track_never)

namespace plenkor {
namespace test {
namespace {

constexpr const char* kStorageKey = "Customer.Subscription.Storage";

// What the front's callbacks were told, and on which pool.
class Callbacks {
 public:
  void registerAll() {
    CustomerSubscription::registerCustomerInfoLoadedCallback([this] { add("loaded"); });
    CustomerSubscription::registerCustomerHomeCallback([this] {
      // The settings must hold the home by the time anyone hears of it.
      add("home " + Config::getEndpoints().marketplaceId);
    });
    CustomerSubscription::registerCustomerHomeSyncFailedCallback(
        [this](const Error& error) { add("failed " + error.getCodeName()); });
  }
  bool waitFor(const std::string& call) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mArrived.wait_for(lock, kPoolTimeout, [&] {
      for (const std::string& seen : mCalls) {
        if (seen == call) return true;
      }
      return false;
    });
  }
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mCalls;
  }
  bool allOnIo() const { return !mOffIo; }

 private:
  void add(const std::string& call) {
    if (!Dispatcher::isCurrentPool(Dispatcher::kIOThread)) mOffIo = true;
    std::lock_guard<std::mutex> lock(mMutex);
    mCalls.push_back(call);
    mArrived.notify_all();
  }
  std::mutex mMutex;
  std::condition_variable mArrived;
  std::vector<std::string> mCalls;
  std::atomic<bool> mOffIo{false};
};

class CustomerSubscriptionTest : public LoopbackClientFixture {
 protected:
  void SetUp() override {
    LoopbackClientFixture::SetUp();
    if (HasFatalFailure()) return;
    std::string pattern =
        (std::filesystem::temp_directory_path() / "plenkor-customer-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    mRoot = pattern;
    Authenticator::initialize();
    mAccount = std::make_unique<AccountService>(service(), "subscription");
    useSettings();
    setHome("customer-1", "MKT-US", "US");
  }

  void TearDown() override {
    if (CustomerSubscription::isInitialized()) CustomerSubscription::shutdown();
    // Results still on their way find no record.
    drain(Dispatcher::kIOThread);
    Authenticator::shutdown();
    LoopbackClientFixture::TearDown();
    std::error_code ignored;
    std::filesystem::remove_all(mRoot, ignored);
  }

  void useSettings(const std::string& extra = "") {
    const ServiceEndpoints identity = Config::getEndpoints();
    ASSERT_TRUE(Config::loadFromString(mAccount->settings(extra)));
    Config::setVexlConfig(identity);
  }

  // The host's home in the settings, as init puts it there.
  static void setHome(const std::string& customer, const std::string& marketplace,
                      const std::string& territory) {
    ServiceEndpoints endpoints = Config::getEndpoints();
    endpoints.customerId = customer;
    endpoints.deviceTypeId = "device-type-1";
    endpoints.deviceId = "device-1";
    endpoints.marketplaceId = marketplace;
    endpoints.musicTerritory = territory;
    endpoints.appVersion = "1.0";
    Config::setVexlConfig(endpoints);
  }
  static std::string homeInSettings() {
    const ServiceEndpoints endpoints = Config::getEndpoints();
    return endpoints.customerId + "/" + endpoints.marketplaceId + "/" + endpoints.musicTerritory;
  }

  // A new record with callbacks of its own (the earlier ones stay alive for
  // late calls of the earlier record).
  void start(const Clock& clock = systemClock()) {
    CustomerSubscription::initialize(mRoot, clock);
    mAllCallbacks.push_back(std::make_unique<Callbacks>());
    mAllCallbacks.back()->registerAll();
  }
  Callbacks& callbacks() { return *mAllCallbacks.back(); }
  // Loads and returns once the info-loaded callbacks have run.
  void load() {
    CustomerSubscription::load();
    ASSERT_TRUE(callbacks().waitFor("loaded"));
    drain(Dispatcher::kIOThread);
  }
  // Waits until the IO pool has taken up what the HTTP client delivered.
  static void settle() {
    for (int i = 0; i < 3; ++i) drain(Dispatcher::kIOThread);
  }

  std::filesystem::path storeFolder() const { return mRoot / "Customer"; }

  // Writes a value straight into the record's database (the record must be
  // closed or not yet made).
  void writeStored(const std::string& value) {
    LocalStorage storage(storeFolder());
    ASSERT_EQ(storage.open().getCode(), Error::kNoError);
    Error answer = Error::kUnknown;
    ASSERT_TRUE(runOn(Dispatcher::kIOThread, [&] {
      storage.set(kStorageKey, value,
                  [&](const std::string&, const Error& error) { answer = error; });
    }));
    EXPECT_EQ(answer.getCode(), Error::kNoError);
    storage.close();
  }
  std::string readStored() {
    LocalStorage storage(storeFolder());
    if (storage.open() != Error::kNoError) return "<no store>";
    std::string value = "<absent>";
    runOn(Dispatcher::kIOThread, [&] {
      storage.readValue(kStorageKey, [&](const std::string& found, const Error& error) {
        if (error == Error::kNoError) value = found;
      });
    });
    storage.close();
    return value;
  }

  static std::string tiers() {
    return std::to_string(CustomerSubscription::hasTavorSubscription()) +
           std::to_string(CustomerSubscription::hasQuendralSubscription()) +
           std::to_string(CustomerSubscription::hasTolmirSubscription());
  }

  std::filesystem::path mRoot;
  // Stands still at the wall time a test sets, for the records that read it.
  test::TestClock mClock;
  std::unique_ptr<AccountService> mAccount;
  std::vector<std::unique_ptr<Callbacks>> mAllCallbacks;
};

TEST(CustomerSubscriptionFrontTest, WithoutARecordEveryCallOnlyLogs) {
  LogCapture log;
  bool called = false;
  const struct {
    std::function<void()> call;
    const char* line;
  } cases[] = {
      {[&] { CustomerSubscription::registerCustomerInfoLoadedCallback([&] { called = true; }); },
       "Unable to register customer info loaded callback due to missing customer subscription "
       "impl"},
      {[&] { CustomerSubscription::registerCustomerHomeCallback([&] { called = true; }); },
       "Unable to register customer home callback due to missing customer subscription impl"},
      {[&] {
         CustomerSubscription::registerCustomerHomeSyncFailedCallback(
             [&](const Error&) { called = true; });
       },
       "Unable to register customer home sync failed callback due to missing customer "
       "subscription impl"},
      {[] { CustomerSubscription::load(); },
       "Cant load any data while customer subscription impl is nil"},
      {[] { CustomerSubscription::clear(); },
       "Cant clear data while customer subscription impl is nil"},
      {[] { CustomerSubscription::shutdown(); }, "Tried to shutdown with a null impl"},
      {[] { EXPECT_FALSE(CustomerSubscription::hasTavorSubscription()); },
       "Unknown subscription status due to null impl"},
      {[] { EXPECT_FALSE(CustomerSubscription::hasQuendralSubscription()); },
       "Unknown subscription status due to null impl"},
      {[] { EXPECT_FALSE(CustomerSubscription::hasTolmirSubscription()); },
       "Unknown subscription status due to null impl"},
      {[] { EXPECT_FALSE(CustomerSubscription::isCustomerHomeKnown()); },
       "Unable to query if customer home is known due to missing customer subscription impl, "
       "returning false"},
      {[] { CustomerSubscription::setCustomerBenefits(true, true, true); },
       "Unable to set customer benefits due to null impl"},
      {[] { CustomerSubscription::updateTavorSubscriptionStatus(true); },
       "Unable to update tavor subscription status due to null impl"},
      {[] { CustomerSubscription::updateQuendralSubscriptionStatus(true); },
       "Unable to update quendral subscription status due to null impl"},
      {[] { CustomerSubscription::updateTolmirSubscriptionStatus(true); },
       "Unable to update tolmir subscription status due to null impl"},
      {[] { CustomerSubscription::syncCustomerHome(); },
       "Unable to sync customer home due to missing customer subscription impl"},
      {[] { CustomerSubscription::syncCustomerSubscriptions(); },
       "Unable to sync customer subscriptions due to missing customer subscription impl"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const size_t before = log.containing(c.line).size();
    c.call();
    EXPECT_EQ(before + 1, log.containing(c.line).size());
    const auto records = log.records();
    const PlayerLogLevel expected = std::string(c.line) == "Tried to shutdown with a null impl"
                                        ? PlayerLogLevel::Warning
                                        : PlayerLogLevel::Error;
    EXPECT_EQ(expected, records.back().level);
  }
  EXPECT_FALSE(called);
}

TEST_F(CustomerSubscriptionTest, FirstStartFindsNothingAndKeepsTheHostsHome) {
  start();
  EXPECT_TRUE(std::filesystem::is_directory(storeFolder()));
  LogCapture log;
  EXPECT_EQ("000", tiers());
  EXPECT_TRUE(log.records().empty());
  load();
  EXPECT_EQ(1u, log.containing("loading customer info data").size());
  // No record yet is the first start's normal state, not a failure.
  const auto nothingStored = log.containing("The data was loaded with an error");
  ASSERT_EQ(1u, nothingStored.size());
  EXPECT_EQ(PlayerLogLevel::Info, nothingStored[0].level);
  EXPECT_EQ(std::vector<std::string>{"loaded"}, callbacks().calls());
  EXPECT_TRUE(callbacks().allOnIo());
  EXPECT_EQ("customer-1/MKT-US/US", homeInSettings());
  EXPECT_TRUE(CustomerSubscription::isCustomerHomeKnown());
}

TEST_F(CustomerSubscriptionTest, TiersSurviveARestartAndEmptyStoredStringsKeepTheHostsHome) {
  start();
  load();
  {
    LogCapture log;
    CustomerSubscription::setCustomerBenefits(true, false, true);
    EXPECT_EQ("101", tiers());
    ASSERT_TRUE(log.waitFor("The data was stored", kPoolTimeout));
  }
  CustomerSubscription::shutdown();
  EXPECT_FALSE(CustomerSubscription::isInitialized());

  // A host that gives another home this time: the stored record, saved
  // before any sync, holds empty strings and must not wipe it.
  setHome("customer-2", "MKT-GB", "GB");
  start();
  LogCapture log;
  load();
  EXPECT_EQ(1u, log.containing("The data was loaded successfully").size());
  EXPECT_EQ("101", tiers());
  EXPECT_EQ("customer-2/MKT-GB/GB", homeInSettings());

  const struct {
    std::function<void()> change;
    const char* tiers;
  } updates[] = {
      {[] { CustomerSubscription::updateTavorSubscriptionStatus(false); }, "001"},
      {[] { CustomerSubscription::updateQuendralSubscriptionStatus(true); }, "011"},
      {[] { CustomerSubscription::updateTolmirSubscriptionStatus(false); }, "010"},
  };
  for (const auto& update : updates) {
    update.change();
    EXPECT_EQ(update.tiers, tiers());
  }
  ASSERT_TRUE(drain(Dispatcher::kIOThread));
  CustomerSubscription::shutdown();
  start();
  load();
  EXPECT_EQ("010", tiers());
}

// What the stored tiers decide waits for their read: a step asked for while
// the read is under way runs after it and sees the stored tiers, not the
// empty ones of a record not yet read; with no read under way it runs at
// once; and a shutdown during the read lets it go rather than leave it
// waiting for good.
TEST_F(CustomerSubscriptionTest, WhatWaitsForTheStoredTiersRunsOnceTheyAreRead) {
  start();
  load();
  {
    LogCapture log;
    CustomerSubscription::setCustomerBenefits(true, false, true);
    ASSERT_TRUE(log.waitFor("The data was stored", kPoolTimeout));
  }
  CustomerSubscription::shutdown();

  // The IO pool, where the read's answers arrive, held until released.
  const auto holdTheIoPool = [](std::promise<void>& release) {
    std::promise<void> entered;
    Dispatcher::post(Dispatcher::kIOThread, [held = release.get_future().share(), &entered] {
      entered.set_value();
      held.wait_for(kPoolTimeout);
    });
    return entered.get_future().wait_for(kPoolTimeout) == std::future_status::ready;
  };

  for (const bool shutDownDuringTheRead : {false, true}) {
    SCOPED_TRACE(shutDownDuringTheRead ? "shut down during the read" : "read to its end");
    start();
    std::string tiersSeenAtOnce;
    CustomerSubscription::whenStoredRecordRead([&] { tiersSeenAtOnce = tiers(); });
    EXPECT_EQ("000", tiersSeenAtOnce) << "no read under way: at once";

    std::promise<void> release;
    ASSERT_TRUE(holdTheIoPool(release));
    CustomerSubscription::load();
    std::promise<std::string> seen;
    CustomerSubscription::whenStoredRecordRead([&] { seen.set_value(tiers()); });
    std::future<std::string> seenLater = seen.get_future();
    EXPECT_FALSE(CustomerSubscription::isStoredRecordRead());
    EXPECT_EQ(seenLater.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    if (shutDownDuringTheRead) CustomerSubscription::shutdown();
    release.set_value();
    ASSERT_EQ(seenLater.wait_for(kPoolTimeout), std::future_status::ready);
    EXPECT_EQ(shutDownDuringTheRead ? "000" : "101", seenLater.get());
    ASSERT_TRUE(drain(Dispatcher::kIOThread));
    if (!shutDownDuringTheRead) {
      EXPECT_TRUE(CustomerSubscription::isStoredRecordRead());
      CustomerSubscription::shutdown();
    }
  }
}

TEST_F(CustomerSubscriptionTest, EveryClassVersionLoadsTheFieldsItHolds) {
  OldRecord<0> version0;
  version0.tavor = true;
  OldRecord<1> version1;
  version1.quendral = true;
  version1.customerId = "C9";
  version1.marketplaceId = "MKT-GB";
  version1.territory = "GB";
  StorageItem item{StorageIdentifier(kStorageKey)};
  const struct {
    const char* name;
    std::function<std::string()> value;
    const char* tiers;
    const char* home;
  } cases[] = {
      {"version 0: two flags, the host's home stays",
       [&] {
         writeArchive(item, version0);
         return item.value;
       },
       "100", "customer-1/MKT-US/US"},
      {"version 1: flags and strings, tolmir stays false",
       [&] {
         writeArchive(item, version1);
         return item.value;
       },
       "010", "C9/MKT-GB/GB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setHome("customer-1", "MKT-US", "US");
    writeStored(c.value());
    start();
    LogCapture log;
    load();
    EXPECT_EQ(1u, log.containing("The data was loaded successfully").size());
    EXPECT_EQ(c.tiers, tiers());
    EXPECT_EQ(c.home, homeInSettings());
    CustomerSubscription::shutdown();
  }

  // Version 2 as this engine writes it: one byte per flag and the strings,
  // with the class version in front; loading it gives all six fields back.
  start();
  CustomerSubscription::setCustomerBenefits(true, false, true);
  ASSERT_TRUE(drain(Dispatcher::kIOThread));
  CustomerSubscription::shutdown();
  const std::string stored = readStored();
  const std::string tail = std::string("\x00\x02\x00\x00\x00\x01\x00", 7);
  ASSERT_NE(std::string::npos, stored.find(tail)) << "class version 2 with tavor 1, quendral 0";
  EXPECT_EQ('\x01', stored.back()) << "tolmir last";
}

TEST_F(CustomerSubscriptionTest, DamagedValuesEndInALoadFailureAndAreDropped) {
  start();
  CustomerSubscription::setCustomerBenefits(true, true, true);
  ASSERT_TRUE(drain(Dispatcher::kIOThread));
  CustomerSubscription::shutdown();
  const std::string good = readStored();
  ASSERT_GT(good.size(), 10u);
  // The archive's signature text, damaged (lengths stay sound: an absurd
  // one is a failed allocation, which the sanitizers stop at).
  std::string notAnArchive = good;
  const size_t signature = notAnArchive.find("serialization::archive");
  ASSERT_NE(std::string::npos, signature);
  notAnArchive[signature] = 'S';
  // The last string's length (a 64-bit count before the last flag) claims a
  // megabyte that the value does not hold.
  std::string longString = good;
  const uint64_t claimed = 1u << 20;
  std::memcpy(&longString[good.size() - 9], &claimed, sizeof(claimed));
  const struct {
    const char* name;
    std::string value;
  } cases[] = {
      {"cut short", good.substr(0, good.size() - 3)},
      {"not this platform's archive", notAnArchive},
      {"a string length beyond the value", longString},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeStored(c.value);
    start();
    LogCapture log;
    load();
    const auto unreadable = log.containing("The data was loaded with an error");
    ASSERT_EQ(1u, unreadable.size());
    EXPECT_EQ(PlayerLogLevel::Error, unreadable[0].level);
    EXPECT_EQ("customer-1/MKT-US/US", homeInSettings());
    ASSERT_TRUE(drain(Dispatcher::kIOThread));
    CustomerSubscription::shutdown();
    EXPECT_EQ("<absent>", readStored()) << "an unreadable value is removed";
  }
}

TEST_F(CustomerSubscriptionTest, HomeSyncAsksOnceAndWritesTheSettingsBeforeTheCallbacks) {
  setHome("", "", "");
  start();
  load();
  LogCapture log;
  // Without credentials nothing is asked.
  CustomerSubscription::syncCustomerHome();
  settle();
  EXPECT_EQ(1u, log.containing("Authenticator does not yet have a token and no customerID so we "
                               "can not request Kolvast information")
                    .size());
  EXPECT_EQ(0u, mAccount->count("retrieveCustomerHome"));

  mAccount->setHome("MKT-GB", "GB", "customer-gb");
  mAccount->setBenefits(R"({"QUENDRAL_TOLMIR_ACCESS":"true"})");
  mAccount->push(
      "retrieveCustomerHome", 200,
      R"({"accountExists":true,"marketplaceId":"MKT-GB","musicTerritory":"GB","customerId":"customer-gb"})",
      /*hold=*/true);
  // Installing credentials starts the first sync; the second finds it pending.
  Authenticator::setStrategy(std::make_unique<OauthStrategy>("token"));
  settle();
  CustomerSubscription::syncCustomerHome();
  settle();
  EXPECT_EQ(
      1u,
      log.containing("Customer Home sync is already pending. Ignoring duplicate request.").size());
  mAccount->release();
  ASSERT_TRUE(callbacks().waitFor("home MKT-GB"));
  EXPECT_EQ(1u, mAccount->count("retrieveCustomerHome"));
  EXPECT_EQ("customer-gb/MKT-GB/GB", homeInSettings());
  EXPECT_EQ(1u, log.containing("Retrieved marketplace MKT-GB and territory GB").size());
  // The home starts a subscription sync on the new marketplace's endpoint.
  ASSERT_TRUE(
      log.waitFor("Received subscription status from Kolvast, tavor: 0, quendral: 0, "
                  "tolmir: 1",
                  kPoolTimeout));
  settle();
  EXPECT_EQ("001", tiers());
  EXPECT_TRUE(callbacks().allOnIo());

  // A known home answers at once, without a request.
  CustomerSubscription::syncCustomerHome();
  settle();
  EXPECT_EQ(1u, mAccount->count("retrieveCustomerHome"));
  EXPECT_EQ((std::vector<std::string>{"loaded", "home MKT-GB", "home MKT-GB"}),
            callbacks().calls());
}

TEST_F(CustomerSubscriptionTest, AKnownHomeNeedsNoRequestEvenWhileOneIsOutstanding) {
  setHome("", "", "");
  start();
  load();
  // The answer is scripted before the credentials start the request.
  mAccount->push("retrieveCustomerHome", 200, R"({"accountExists":false})", /*hold=*/true);
  Authenticator::setStrategy(std::make_unique<OauthStrategy>("token"));
  settle();
  setHome("customer-1", "MKT-US", "US");
  CustomerSubscription::syncCustomerHome();
  ASSERT_TRUE(callbacks().waitFor("home MKT-US"));
  mAccount->release();
  // The outstanding request still ends, in its own failure.
  ASSERT_TRUE(callbacks().waitFor("failed kAccountNotFound"));
  EXPECT_EQ(1u, mAccount->count("retrieveCustomerHome"));
}

TEST_F(CustomerSubscriptionTest, FailedHomeRequestsReachTheCallbacksAndAllowANewRequest) {
  setHome("customer-1", "", "");
  start();
  load();
  mAccount->setAccountMissing();
  LogCapture log;
  // Installing credentials starts a home sync.
  Authenticator::setStrategy(std::make_unique<OauthStrategy>("token"));
  ASSERT_TRUE(callbacks().waitFor("failed kAccountNotFound"));
  EXPECT_TRUE(callbacks().allOnIo());
  EXPECT_EQ(1u, log.containing("Received error from retrieveCustomerHome ").size());
  EXPECT_EQ("customer-1//", homeInSettings());

  // The mark is cleared: the next sync asks again.
  mAccount->push("retrieveCustomerHome", 400, R"({"__type":"a#ThrottlingException"})");
  CustomerSubscription::syncCustomerHome();
  ASSERT_TRUE(callbacks().waitFor("failed kThrottlingError"));
  EXPECT_TRUE(log.containing("already pending").empty());
  EXPECT_EQ(2u, mAccount->count("retrieveCustomerHome"));
  EXPECT_EQ(2u, log.containing("Received error from retrieveCustomerHome ").size());
}

TEST_F(CustomerSubscriptionTest, SubscriptionSyncsWaitForTheIntervalAndIgnoreFailures) {
  const auto setClock = [&](int64_t seconds) {
    const pt::ptime start(boost::gregorian::date(2026, 1, 1), pt::hours(10));
    const pt::ptime epoch(boost::gregorian::date(1970, 1, 1));
    mClock.setWallMillis((start - epoch + pt::seconds(seconds)).total_milliseconds());
  };
  setClock(0);
  start(mClock);
  load();
  mAccount->setBenefits(R"({"TAVOR_MUSIC_CONTENT_ACCESS":"true"})");
  LogLevelGuard level;
  Log::instance().setLogLevel(PlayerLogLevel::Debug);
  LogCapture log;
  // A failure stamps nothing and leaves the tiers.
  mAccount->push("isAccountValid", 400, R"({"__type":"a#ThrottlingException"})");
  Authenticator::setStrategy(std::make_unique<OauthStrategy>("token"));
  ASSERT_TRUE(log.waitFor("Error fetching customer subscription status: ", kPoolTimeout));
  EXPECT_EQ("000", tiers());

  // A sync that asks logs so before it returns; its answer is taken up (and
  // the time stamped) on the IO thread before the clock moves again.
  const auto syncAt = [&](int64_t seconds) {
    setClock(seconds);
    LogCapture sync;
    CustomerSubscription::syncCustomerSubscriptions();
    settle();
    const size_t asked = sync.containing("Kolvast: retrieveBenefits for deviceId").size();
    if (asked > 0) {
      EXPECT_TRUE(sync.waitFor("Received subscription status", kPoolTimeout));
    }
    settle();
    return asked;
  };
  EXPECT_EQ(1u, syncAt(0)) << "after a failure the next sync asks at once";
  EXPECT_EQ("100", tiers());
  EXPECT_EQ(0u, syncAt(59));
  EXPECT_EQ(1u, syncAt(60));
  useSettings(R"("customerSubscription":{"updateIntervalMins":0})");
  EXPECT_EQ(1u, syncAt(60)) << "no whole minute is needed";
  // Whole minutes truncate towards zero: a clock that went back less than a
  // minute still counts as 0, one that went back a minute as -1.
  EXPECT_EQ(1u, syncAt(30));
  EXPECT_EQ(0u, syncAt(-31));
  EXPECT_EQ(1u, syncAt(30));
  EXPECT_EQ(6u, mAccount->count("isAccountValid"));

  // A later failure leaves the tiers that the last success brought.
  mAccount->push("isAccountValid", 200, "");
  LogCapture failing;
  setClock(120);
  CustomerSubscription::syncCustomerSubscriptions();
  ASSERT_TRUE(failing.waitFor("Error fetching customer subscription status: ", kPoolTimeout));
  settle();
  EXPECT_EQ("100", tiers());
}

TEST_F(CustomerSubscriptionTest, ClearDestroysTheStoreAndEmptiesTheHome) {
  start();
  load();
  CustomerSubscription::setCustomerBenefits(true, true, true);
  ASSERT_TRUE(drain(Dispatcher::kIOThread));
  LogCapture log;
  CustomerSubscription::clear();
  EXPECT_EQ(1u, log.containing("Clearing customer subscription data").size());
  EXPECT_FALSE(CustomerSubscription::isInitialized());
  EXPECT_EQ("//", homeInSettings());
  EXPECT_EQ("000", tiers());
  EXPECT_EQ(3u, log.containing("Unknown subscription status due to null impl").size());
  CustomerSubscription::shutdown();
  EXPECT_EQ(1u, log.containing("Tried to shutdown with a null impl").size());
  EXPECT_EQ("<absent>", readStored());

  // The next start has nothing stored.
  start();
  load();
  EXPECT_EQ("000", tiers());
}

}  // namespace
}  // namespace test
}  // namespace plenkor
