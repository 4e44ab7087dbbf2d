// Shared helpers of the remote-configuration tests: fresh resource names (the
// process keeps one manager per name), a wall clock the test moves, a
// scripted fetcher, a callback that records outcomes and a delayed-post
// function that hands the tasks to the test.
#pragma once

#include "config/Attributes.h"
#include "config/BelvoException.h"
#include "config/BelvoNetworkException.h"
#include "config/BelvoThrottleException.h"
#include "config/BelvoZOP.h"
#include "config/Config.h"
#include "config/ConfigUpdater.h"
#include "config/Configuration.h"
#include "config/ConfigurationSyncCallback.h"
#include "config/RemoteConfiguration.h"
#include "config/RemoteConfigurationFetcher.h"
#include "config/SyncThrottle.h"
#include "core/Clock.h"
#include "core/Dispatcher.h"
#include "core/UtcTime.h"
#include "support/LogCapture.h"
#include "support/RecordTexts.h"

#include <plenkor/ClientInfo.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <stdlib.h>

namespace plenkor {
namespace test {

// Only a broken test ever waits this long.
constexpr std::chrono::seconds kTestWait{20};

inline const char* const kNamePrefix = "zop:plenkor:remote-config:zone1:314159265358:appConfig:";

// A resource name no other test of this process has used.
inline std::string uniqueResourceName() {
  static std::atomic<int> next{0};
  char id[9];
  std::snprintf(id, sizeof id, "t%07d", next++);
  return std::string(kNamePrefix) + id;
}

inline const std::string kTag32 = "0123456789abcdef0123456789abcdef";

// Seconds since 1970 as a UTC time point.
inline boost::posix_time::ptime utcFromSeconds(int64_t seconds) {
  return boost::posix_time::ptime(boost::gregorian::date(1970, 1, 1)) +
         boost::posix_time::seconds(seconds);
}

// A UTC wall clock the test moves; monotonic time follows the machine's.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(boost::posix_time::ptime start = utcFromSeconds(1800000000))
      : mWallMicros(microsSinceEpoch(start)) {}

  TimePoint monotonic() const override { return systemClock().monotonic(); }
  int64_t wallMicros() const override { return mWallMicros.load(); }

  boost::posix_time::ptime now() const { return utcTime(*this); }
  void advance(const boost::posix_time::time_duration& by) {
    mWallMicros.fetch_add(by.total_microseconds());
  }

 private:
  static int64_t microsSinceEpoch(boost::posix_time::ptime time) {
    return (time - utcFromSeconds(0)).total_microseconds();
  }

  std::atomic<int64_t> mWallMicros;
};

// Attributes with fixed system values; counts how often they are read.
class FixedAttributes : public Attributes {
 public:
  std::string getLocaleLanguage() override {
    ++reads;
    if (failReads) throw std::runtime_error("attributes unavailable");
    return language;
  }
  std::string getPlatform() override { return "p"; }
  std::string getLocaleCountryCode() override { return "US"; }
  std::string getApplicationIdentifier() override { return "app"; }
  std::string getApplicationVersion() override { return "1.0"; }

  std::string language = "en";
  std::atomic<int> reads{0};
  bool failReads = false;
};

// A record as the service's answer would give it.
inline std::shared_ptr<RemoteConfiguration> networkRecord(const std::string& name,
                                                          const std::string& text,
                                                          const std::string& tag, bool isUpdate) {
  std::shared_ptr<Configuration> configuration;
  if (!text.empty()) configuration = std::make_shared<Configuration>(text, 1);
  return std::make_shared<RemoteConfiguration>(name, configuration, tag, isUpdate,
                                               ConfigurationOrigin::kNetwork);
}

// Answers each fetch with the next scripted step and records the arguments.
class ScriptedFetcher : public RemoteConfigurationFetcher {
 public:
  struct Call {
    std::string resourceName;
    std::string attributes;
    std::string entityTag;
  };
  using Step = std::function<std::shared_ptr<RemoteConfiguration>(const Call&)>;

  void then(Step step) {
    std::lock_guard<std::mutex> lock(mMutex);
    mSteps.push_back(std::move(step));
  }

  std::shared_ptr<RemoteConfiguration> fetch(const std::string& resourceName,
                                             const std::string& attributes,
                                             const std::string& entityTag) override {
    Call call{resourceName, attributes, entityTag};
    Step step;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mCalls.push_back(call);
      if (!mSteps.empty()) {
        step = std::move(mSteps.front());
        mSteps.pop_front();
      }
    }
    if (!step) throw std::logic_error("no scripted answer left");
    return step(call);
  }

  std::vector<Call> calls() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mCalls;
  }

 private:
  mutable std::mutex mMutex;
  std::deque<Step> mSteps;
  std::vector<Call> mCalls;
};

// Every outcome as one line: "modified {..}", "unmodified none",
// "failure <message>", "throttled <ms>".
class RecordingCallback : public ConfigurationSyncCallback {
 public:
  void onModified(std::shared_ptr<Configuration> configuration) override {
    add("modified " + textOf(configuration));
  }
  void onUnmodified(std::shared_ptr<Configuration> configuration) override {
    add("unmodified " + textOf(configuration));
  }
  void onFailure(std::string message) override { add("failure " + message); }
  void onThrottled(int32_t milliseconds) override {
    throttledMs.push_back(milliseconds);
    add("throttled");
  }

  std::vector<std::string> events;
  std::vector<int32_t> throttledMs;

 private:
  static std::string textOf(const std::shared_ptr<Configuration>& configuration) {
    return configuration ? configuration->getText() : "none";
  }
  void add(std::string event) { events.push_back(std::move(event)); }
};

// The delayed-post function of an updater under test: keeps every task with
// its delay until the test runs it.
class CapturedPosts {
 public:
  struct Post {
    Task task;
    boost::posix_time::time_duration delay;
  };

  ConfigUpdater::DelayedPost function() {
    return [this](Task task, const boost::posix_time::time_duration& delay) {
      // Notified under the lock, so that a waiter cannot destroy this
      // between the post and the notification.
      std::lock_guard<std::mutex> lock(mMutex);
      mPosts.push_back(Post{std::move(task), delay});
      mPosted.notify_all();
    };
  }

  // Waits until `count` posts have been made in all; false when they were not.
  bool waitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mPosted.wait_for(lock, kTestWait, [&] { return mPosts.size() >= count; });
  }

  size_t count() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mPosts.size();
  }

  boost::posix_time::time_duration delay(size_t index) {
    std::lock_guard<std::mutex> lock(mMutex);
    return mPosts.at(index).delay;
  }

  // Runs the task of the post, as the pool would once its delay is over.
  void run(size_t index) {
    Task task;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      task = mPosts.at(index).task;
    }
    task();
  }

  // Drops the tasks (and with them their references to the updater).
  void clear() {
    std::lock_guard<std::mutex> lock(mMutex);
    mPosts.clear();
  }

 private:
  std::mutex mMutex;
  std::condition_variable mPosted;
  std::vector<Post> mPosts;
};

// A settings file in a folder of its own, loaded into the settings store.
class SettingsFolder {
 public:
  SettingsFolder() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "plenkor-remoteconfig-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) mDirectory = pattern;
  }
  ~SettingsFolder() {
    std::error_code ignored;
    if (!mDirectory.empty()) std::filesystem::remove_all(mDirectory, ignored);
  }
  SettingsFolder(const SettingsFolder&) = delete;
  SettingsFolder& operator=(const SettingsFolder&) = delete;

  std::string path() const { return (mDirectory / "settings.json").string(); }

  std::string text() const {
    std::ifstream in(path(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // Writes the text as the settings file and loads it into the store (made
  // if there is none); false when the store refused it.
  bool load(const std::string& json) const {
    if (mDirectory.empty()) return false;
    std::ofstream(path(), std::ios::binary | std::ios::trunc) << json;
    Config::initialize();
    return Config::loadFromFile(path());
  }

 private:
  std::filesystem::path mDirectory;
};

// Scripted fetcher steps: an answer of the service, or a thrown exception.
inline ScriptedFetcher::Step answer(const std::string& text, const std::string& tag,
                                    bool isUpdate) {
  return [=](const ScriptedFetcher::Call& call) {
    return networkRecord(call.resourceName, text, tag, isUpdate);
  };
}

template <typename E, typename... A>
ScriptedFetcher::Step fail(A... args) {
  return [=](const ScriptedFetcher::Call&) -> std::shared_ptr<RemoteConfiguration> {
    throw E(args...);
  };
}

// What a call threw, told apart the way the manager tells it apart.
struct Thrown {
  enum Kind { kNothing, kThrottle, kNetwork, kPlain, kOther };
  Kind kind = kNothing;
  std::string message;
  int32_t retryAfter = 0;
};

inline Thrown thrownBy(const std::function<void()>& call) {
  try {
    call();
  } catch (const BelvoThrottleException& e) {
    return Thrown{Thrown::kThrottle, e.what(), e.getRetryAfter()};
  } catch (const BelvoNetworkException& e) {
    return Thrown{Thrown::kNetwork, e.what(), 0};
  } catch (const BelvoException& e) {
    return Thrown{Thrown::kPlain, e.what(), 0};
  } catch (const std::exception& e) {
    return Thrown{Thrown::kOther, e.what(), 0};
  }
  return Thrown{};
}

// The message of whatever the call threw; "(nothing thrown)" otherwise.
inline std::string thrownMessage(const std::function<void()>& call) {
  const Thrown thrown = thrownBy(call);
  return thrown.kind == Thrown::kNothing ? "(nothing thrown)" : thrown.message;
}

// An updater under test: its own resource name, a clock the test moves and
// delayed posts the test runs.
class UpdaterDriver {
 public:
  // Makes the updater, gives it an identity and starts it; the first post is
  // there when it returns (false when it is not).
  bool start(std::shared_ptr<RemoteConfigurationFetcher> fetcher) {
    ConfigUpdater::Environment environment;
    environment.resourceName = uniqueResourceName();
    environment.clock = &clock;
    environment.postDelayed = posts.function();
    environment.fetcher = std::move(fetcher);
    updater = std::make_shared<ConfigUpdater>(environment);
    updater->setClientAttributes(ClientInfo{"1.0", "Linux", "desk", "pc"}, "cust", "type", "dev",
                                 "MKT", "US");
    updater->start();
    return posts.waitFor(1);
  }

  // Lets the time of the latest post pass (and a moment more, as a pool is
  // never exactly on time) and runs it; waits for the post the sync makes.
  // False when the sync posted nothing.
  bool runNextSync() {
    const size_t latest = posts.count() - 1;
    clock.advance(posts.delay(latest) + boost::posix_time::milliseconds(1));
    posts.run(latest);
    return posts.waitFor(latest + 2);
  }

  boost::posix_time::time_duration latestDelay() { return posts.delay(posts.count() - 1); }
  std::string latestDelayText() { return boost::posix_time::to_simple_string(latestDelay()); }

  // Stops the updater and drops the pending tasks with their references.
  void finish() {
    if (updater) updater->stop();
    posts.clear();
    updater.reset();
  }

  // A quarter second past a whole one: the first delay counts whole seconds.
  FakeClock clock{utcFromSeconds(1800000000) + boost::posix_time::milliseconds(250)};
  CapturedPosts posts;
  std::shared_ptr<ConfigUpdater> updater;
};

// The texts of the settings updater's own records, picked by how they begin.
inline std::vector<std::string> updaterMessages(const LogCapture& log) {
  static const std::vector<std::string> kUpdaterTexts = {
      "Belvo sync attempt ",
      "Belvo sync failed with ",
      "Failed to fetch belvo config with error msg: ",
      "Received a modified belvo configuration",
      "Received an unmodified belvo configuration",
      "Request to Belvo throttled - retry in ",
      "Running belvo manager sync",
      "Scheduling new sync to run in: ",
      "The modified belvo configuration carries no text",
      "Unable to fetch configuration from Belvo after ",
  };
  return textsBeginningWith(log, kUpdaterTexts);
}

}  // namespace test
}  // namespace plenkor
