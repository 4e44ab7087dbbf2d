// A host for tests that play through the public API: it records each
// track's outcome ("finished <id>", "init failed <id>: ...", "playback failed
// <id>: ...") and the engine's error records, to say why a track did not
// finish; every other callback is ignored.
#pragma once

#include <plenkor/LoggingListener.h>
#include <plenkor/PlaybackListenerBase.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace plenkor {
namespace test {

class PlaybackOutcomeHost : public PlaybackListenerBase, public LoggingListener {
 public:
  void finishedPlayback(int32_t sequenceId) override {
    note("finished " + std::to_string(sequenceId));
  }
  void trackInitFailed(int32_t sequenceId, const EngineError& error) override {
    note("init failed " + std::to_string(sequenceId) + ": " + error.description);
  }
  void trackPlaybackFailed(int32_t sequenceId, const EngineError& error) override {
    note("playback failed " + std::to_string(sequenceId) + ": " + error.description);
  }
  void logMessage(std::int64_t, PlayerLogLevel level, const std::string& message,
                  const std::string&) override {
    if (level < PlayerLogLevel::Error) return;
    std::lock_guard<std::mutex> lock(mMutex);
    mErrors += message + "\n";
  }

  // The first outcome; empty when none came within a minute.
  std::string awaitOutcome() {
    std::unique_lock<std::mutex> lock(mMutex);
    mChanged.wait_for(lock, std::chrono::seconds(60), [this] { return !mOutcomes.empty(); });
    return mOutcomes.empty() ? std::string() : mOutcomes.front();
  }
  // Every outcome so far, in order.
  std::vector<std::string> outcomes() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mOutcomes;
  }
  std::string errors() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mErrors;
  }

 private:
  void note(const std::string& outcome) {
    std::lock_guard<std::mutex> lock(mMutex);
    mOutcomes.push_back(outcome);
    mChanged.notify_all();
  }

  mutable std::mutex mMutex;
  std::condition_variable mChanged;
  std::vector<std::string> mOutcomes;
  std::string mErrors;
};

}  // namespace test
}  // namespace plenkor
