// The smallest complete Plenkor host: makes the player through the factory,
// initialises it without any service, plays the two tracks given, waits until
// the second has finished and shuts the player down.
//
//   plenkor-example-host WORK_FOLDER FIRST_TRACK SECOND_TRACK
//
// A track is a file's path or a track URI, passed as it is. An http(s)
// address plays as what it answers: a file ("https://cdn.example/song.m4a"),
// a DASH manifest ("https://cdn.example/song.mpd") or an HLS playlist
// ("http://cdn.example/song.m3u8", over plain HTTP). A stream named by its
// scheme ("dashurl://cdn.example/song.mpd", "hlsurl://cdn.example/song.m3u8")
// is always fetched over HTTPS.
//
// WORK_FOLDER receives the settings file and the engine's own files. The audio
// output is the engine's choice, or the one PLENKOR_AUDIO_DEVICE names.
#include <plenkor/AuthenticationListener.h>
#include <plenkor/ConcurrencyListener.h>
#include <plenkor/LoggingListener.h>
#include <plenkor/MetricsListener.h>
#include <plenkor/PlaybackListenerBase.h>
#include <plenkor/Player.h>
#include <plenkor/PlayerFactory.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

// Offline without a failing request or a name looked up: the settings record
// a remote configuration applied a year from now, so the engine's first query
// of the remote-configuration service is due only after that, and every
// service the engine could ask (remote configuration, device provisioning,
// the account service, the marketplace's services) is a closed local port.
// examples/offline-settings.json is the same file with a fixed time. Streamed
// tracks keep the engine's retry budget.
std::string offlineSettings() {
  const auto appliedAt = std::chrono::system_clock::now() + std::chrono::hours(24 * 365);
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(appliedAt.time_since_epoch()).count();
  const std::string closed = R"("http://127.0.0.1:1/")";
  std::string marketplace;
  for (const char* service : {"vexl", "brivo", "nevrinV2", "nevrinV3", "quol", "kolvast", "vosk"}) {
    marketplace += std::string(marketplace.empty() ? "" : ", ") + "\"" + service + "\": " + closed;
  }
  return R"({"belvo_retrieval_timestamp": ")" + std::to_string(seconds) +
         R"(", "zarnel": {"belvo": {"endpoint": )" + closed +
         R"(}, "drm": {"deviceProvisioningUrl": )" + closed +
         R"(}, "endpoints": {"kolvast_global": )" + closed + R"(, "MKT-US": {)" + marketplace +
         "}}}}";
}

// Wakes main when the last track has finished or any track has failed; the
// base does nothing with the events this host does not override.
class Playback : public plenkor::PlaybackListenerBase {
 public:
  void setLastTrack(int32_t sequenceId) {
    std::lock_guard<std::mutex> lock(mMutex);
    mLastTrack = sequenceId;
    mChanged.notify_all();
  }
  // True when the last track finished, false when a track failed.
  bool waitForEnd() {
    std::unique_lock<std::mutex> lock(mMutex);
    mChanged.wait(
        lock, [this] { return mFailed || (mLastTrack != 0 && mFinished.count(mLastTrack) != 0); });
    return !mFailed;
  }

  void finishedPlayback(int32_t sequenceId) override {
    std::printf("finished track %d\n", sequenceId);
    std::lock_guard<std::mutex> lock(mMutex);
    mFinished.insert(sequenceId);
    mChanged.notify_all();
  }
  void trackInitFailed(int32_t sequenceId, const plenkor::EngineError& error) override {
    fail(sequenceId, error);
  }
  void trackPlaybackFailed(int32_t sequenceId, const plenkor::EngineError& error) override {
    fail(sequenceId, error);
  }
  void startedPlayback(int32_t sequenceId) override {
    std::printf("started track %d\n", sequenceId);
  }
  void skippedToNextTrack(int32_t newSequenceId, int32_t) override {
    std::printf("playing track %d\n", newSequenceId);
  }

 private:
  void fail(int32_t sequenceId, const plenkor::EngineError& error) {
    std::fprintf(stderr, "track %d failed: error %d %s\n", sequenceId, error.code,
                 error.description.c_str());
    std::lock_guard<std::mutex> lock(mMutex);
    mFailed = true;
    mChanged.notify_all();
  }

  std::mutex mMutex;
  std::condition_variable mChanged;
  std::set<int32_t> mFinished;
  int32_t mLastTrack = 0;
  bool mFailed = false;
};

class Logging : public plenkor::LoggingListener {
 public:
  void logMessage(std::int64_t, plenkor::PlayerLogLevel, const std::string&,
                  const std::string& line) override {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
};

// Local playback reports no metrics anywhere, needs no credentials and has
// no streaming-concurrency limits: these three listeners do nothing.
class Metrics : public plenkor::MetricsListener {
 public:
  void streamingInitiated(int32_t, const plenkor::MTSAttributes&) override {}
  void trackStreamed(int32_t, const plenkor::MTSAttributes&) override {}
  void localPlaybackFinished(int32_t, const plenkor::MTSAttributes&) override {}
  void trackPlayedLocally(int32_t, const plenkor::MTSAttributes&) override {}
  void streamingInitFailed(int32_t, const plenkor::MTSAttributes&) override {}
  void playbackTerminated(int32_t, const plenkor::MTSAttributes&) override {}
  void streamingRequiredRebuffering(int32_t, float, const plenkor::MTSAttributes&) override {}
};

class Authentication : public plenkor::AuthenticationListener {
 public:
  std::string getAccessToken() override { return std::string(); }
  std::string getSigningKey() override { return std::string(); }
};

class Concurrency : public plenkor::ConcurrencyListener {
 public:
  void inactivityThresholdReceived(int64_t) override {}
  void maximumConcurrencyReached(int32_t,
                                 const std::vector<plenkor::StreamingStatusResponse>&) override {}
};

// A "file" URI for a path: absolute, with every byte outside the unreserved
// characters and "/" percent-escaped.
std::string fileUri(const std::string& path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (const char c : std::filesystem::absolute(path).lexically_normal().string()) {
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                       (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' ||
                       c == '~' || c == '/';
    if (plain) {
      uri.push_back(c);
    } else {
      uri += {'%', kHex[byte >> 4], kHex[byte & 0x0F]};
    }
  }
  return uri;
}

// A track URI as given, or the "file" URI of a path.
std::string trackUri(const std::string& argument) {
  return argument.find("://") != std::string::npos ? argument : fileUri(argument);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s WORK_FOLDER FIRST_TRACK SECOND_TRACK\n", argv[0]);
    return 2;
  }
  const std::filesystem::path work(argv[1]);
  const std::filesystem::path storage = work / "storage";
  const std::filesystem::path settings = work / "settings.json";
  std::error_code error;
  std::filesystem::create_directories(storage, error);
  std::ofstream(settings, std::ios::binary | std::ios::trunc) << offlineSettings();
  if (error || !std::ifstream(settings).good()) {
    std::fprintf(stderr, "cannot prepare %s\n", work.c_str());
    return 1;
  }

  auto playback = std::make_shared<Playback>();
  std::shared_ptr<plenkor::Player> player = plenkor::PlayerFactory::create(
      playback, std::make_shared<Logging>(), std::make_shared<Metrics>(),
      std::make_shared<Authentication>(), std::make_shared<Concurrency>());
  player->setLogLevel(plenkor::PlayerLogLevel::Warning);

  plenkor::PlayerConfig config;
  config.configFilePath = settings.string();
  config.storageFolder = storage.string();
  // deviceTypeId, deviceId and appVersion are required; a customer id,
  // marketplace and territory make the customer's home complete, so play
  // starts at once instead of waiting for the account service.
  config.vexlConfig.deviceTypeId = "example-host";
  config.vexlConfig.deviceId = "example-host-1";
  config.vexlConfig.appVersion = "1.0.0";
  config.vexlConfig.customerId = "example-customer";
  config.vexlConfig.marketplaceId = "MKT-US";
  config.vexlConfig.musicTerritory = "US";
  // Offline no locator service answers: streamed tracks send it no play,
  // pause and stop reports, which could only fail.
  config.streamingConcurrencyCheck = true;
  const plenkor::ClientInfo client{"example-host 1.0.0", "Linux", "Plenkor example host",
                                   "desktop"};

  int status = 1;
  const plenkor::EngineError initResult = player->init(config, client, 0);
  if (initResult.code != plenkor::EngineError::kNoError) {
    std::fprintf(stderr, "init failed: error %d\n", initResult.code);
  } else {
    const plenkor::TrackListResult result = player->play({trackUri(argv[2]), trackUri(argv[3])});
    if (result.error.code != plenkor::EngineError::kNoError || result.entries.size() != 2) {
      std::fprintf(stderr, "play refused: error %d\n", result.error.code);
    } else {
      playback->setLastTrack(result.entries.back().sequenceId);
      status = playback->waitForEnd() ? 0 : 1;
    }
  }
  player->shutdown(false);
  return status;
}
