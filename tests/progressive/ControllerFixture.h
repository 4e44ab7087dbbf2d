// The environment of the progressive controller and builder tests: real
// pools (main, IO, application callback), Broker, settings and the built-in
// HTTP client around the loopback service, which serves media made once per
// suite by the ffmpeg program.
#pragma once

#include "core/Broker.h"
#include "core/Dispatcher.h"
#include "core/ThreadFactoryImpl.h"
#include "network/Client.h"
#include "support/DispatcherFixture.h"
#include "support/LogCapture.h"
#include "support/MediaTool.h"
#include "support/ScopedSettings.h"
#include "support/ServedFiles.h"
#include "support/TestServiceFixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace plenkor {
namespace test {

// Small ranges so that a file arrives in several of them; fragments of the
// default durations.
inline const char* kProgressiveSettings =
    "{\"zarnel\":{\"progressive\":{\"fetchSizeBytes\":131072},"
    "\"network\":{\"retryPolicy\":{\"streaming\":{\"retryIntervalMS\":20}}}}}";

class ProgressiveFixture : public TestServiceFixture {
 protected:
  static void SetUpTestSuite() {
    TestServiceFixture::SetUpTestSuite();
    sMedia = std::make_unique<MediaFolder>("plenkor-progressive");
    // About 1 MB of AAC with the moov in front: several ranges, nine fragments.
    sMoovFront = sMedia->makeTone("front.m4a", 44100, 60,
                                  {"-c:a", "aac", "-b:a", "128k", "-movflags", "+faststart"});
    sMoovEnd = sMedia->makeTone("end.m4a", 44100, 60, {"-c:a", "aac", "-b:a", "128k"});
    sMp3 = sMedia->makeTone("tagged.mp3", 44100, 25,
                            {"-c:a", "libmp3lame", "-b:a", "128k", "-id3v2_version", "3",
                             "-metadata", "title=Progressive"});
  }
  static void TearDownTestSuite() {
    sMedia.reset();
    TestServiceFixture::TearDownTestSuite();
  }

  void SetUp() override {
    TestServiceFixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_FALSE(sMoovFront.empty()) << "ffmpeg could not make the M4A";
    ASSERT_FALSE(sMoovEnd.empty()) << "ffmpeg could not make the M4A with its moov at the end";
    ASSERT_FALSE(sMp3.empty()) << "ffmpeg could not make the MP3";
    Dispatcher::initialize();
    for (Dispatcher::PoolType type : kPools) {
      Dispatcher::createPool(type, mFactory, [](const std::string&) {});
    }
    Broker::initialize();
    mSettings = std::make_unique<ScopedSettings>(settingsJson());
    Http::Client::initializeDefault();
    mStarted = true;
  }

  void TearDown() override {
    if (!mStarted) return;
    beforeShutdown();
    // Work that ran on the wrong pool says so in the log.
    for (const CapturedRecord& record : mThreadChecks.containing("Thread check failed")) {
      ADD_FAILURE() << record.message;
    }
    Http::Client::shutdown();
    mSettings.reset();
    Broker::shutdown();
    for (Dispatcher::PoolType type : kPools) Dispatcher::destroyPool(type);
    Dispatcher::shutdown();
  }

  // Drops what the test made on the pools while they still run.
  virtual void beforeShutdown() {}
  virtual std::string settingsJson() const { return kProgressiveSettings; }

  static void onMain(std::function<void()> work) {
    ASSERT_TRUE(runOn(Dispatcher::kMainThread, std::move(work)));
  }
  static void onIO(std::function<void()> work) {
    ASSERT_TRUE(runOn(Dispatcher::kIOThread, std::move(work)));
  }

  // Polls the condition on the main pool until it holds; false after the
  // pool time-out. Only a guard against a broken test: nothing is timed.
  static bool waitOnMain(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + kPoolTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
      bool holds = false;
      if (!runOn(Dispatcher::kMainThread, [&] { holds = condition(); })) return false;
      if (holds) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Lets the work already queued on both pools, and what it queues, run.
  static void settle() {
    for (int round = 0; round < 4; ++round) {
      EXPECT_TRUE(drain(Dispatcher::kIOThread));
      EXPECT_TRUE(drain(Dispatcher::kMainThread));
    }
  }

  ServedFiles files() const { return ServedFiles(service()); }

  static constexpr Dispatcher::PoolType kPools[] = {Dispatcher::kMainThread, Dispatcher::kIOThread,
                                                    Dispatcher::kApplicationCallbackThread};

  inline static std::unique_ptr<MediaFolder> sMedia;
  inline static std::string sMoovFront;
  // The same without faststart: the moov behind the media data.
  inline static std::string sMoovEnd;
  inline static std::string sMp3;

 private:
  std::shared_ptr<ThreadFactoryImpl> mFactory = std::make_shared<ThreadFactoryImpl>();
  std::unique_ptr<ScopedSettings> mSettings;
  LogCapture mThreadChecks;
  bool mStarted = false;
};

}  // namespace test
}  // namespace plenkor
