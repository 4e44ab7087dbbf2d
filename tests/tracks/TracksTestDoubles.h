// Small stand-ins for the parts around tracks: a controllable prebuffer
// controller, decoder side, manifest and network-status provider, a builder
// whose steps a test drives, and a factory that records what it is asked.
#pragma once

#include "core/Error.h"
#include "core/TrackURI.h"
#include "formats/TrackManifest.h"
#include "formats/TrackManifestFetcher.h"
#include "metrics/TrackComponentFetchResults.h"
#include "streaming/PrebufferController.h"
#include "tracks/Track.h"
#include "tracks/TrackBuilder.h"
#include "tracks/TrackDecoder.h"
#include "tracks/TrackFactory.h"

#include <plenkor/NetworkStatusProvider.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace plenkor {
namespace test {

class FakeManifest : public TrackManifest {
 public:
  FakeManifest() : TrackManifest(URI("https://cdn.test/track.mpd")) {}
  std::shared_ptr<TrackManifestFetcher> createFetcher(const URI&, ManifestCallback,
                                                      FailureCallback) override {
    return nullptr;
  }
};

// Buffered duration and end state are set by the test; what the prefetcher
// hands it is recorded.
class FakeController : public PrebufferController {
 public:
  explicit FakeController(const TrackURI& uri, int64_t maxTargetMs = 240000)
      : PrebufferController(uri, nullptr, 30000, maxTargetMs, 30000) {}

  Error getFragment(int32_t, Fragment::Ptr&) override { return Error(Error::kNoError); }
  bool isBufferedToEnd() const override { return bufferedToEnd; }
  void loadMoreIfNeeded() override {}
  void retryPendingFragment() override {}
  int64_t getBufferedDurationMs() const override { return bufferedMs; }
  void updatePlayedPosition(uint32_t variantCount, int64_t aheadMs) override {
    playedPositions.emplace_back(variantCount, aheadMs);
    PrebufferController::updatePlayedPosition(variantCount, aheadMs);
  }
  void fail(const Error& error) { mErrorSignal(error); }

  int64_t bufferedMs = 0;
  bool bufferedToEnd = false;
  std::vector<std::pair<uint32_t, int64_t>> playedPositions;
};

class FakeDecoder : public TrackDecoder {
 public:
  void loadFirstFragment(FirstFragmentCallback onReady) override {
    if (firstFragmentError) {
      onReady(*firstFragmentError, TrackComponentFetchResults());
    } else {
      pendingFirstFragment = std::move(onReady);
    }
  }
  Error initialize() override { return initializeResult; }
  void setAttributesCallback(AttributesCallback callback) override {
    attributesCallback = std::move(callback);
  }
  bool hasCodecContext() const override { return codecContext; }
  int64_t getPosition() const override { return positionMs; }
  int64_t getDuration() const override { return durationMs; }
  bool isAtLastPacket() const override { return false; }
  int32_t getBitrate() const override { return bitrate; }
  int64_t getClipStartMs() const override { return clipStartMs; }
  bool seek(int64_t position, bool notify, bool& deferred) override {
    seeks.emplace_back(position, notify);
    deferred = seekDeferred;
    if (seekMoves && seekResult && !seekDeferred) positionMs = position;
    return seekResult;
  }
  void setOutputFormat(const AudioDriver::AudioFormat&) override {}
  void setRangeFlag(bool) override {}
  void raiseTargetToMax() override { ++raisedToMax; }
  void notifyPaused() override {}
  void notifyResumed() override { ++resumed; }
  void setManifest(const std::shared_ptr<TrackManifest>& manifest, bool retry) override {
    manifests.emplace_back(manifest, retry);
  }
  int64_t setQualitySetting(int32_t setting) override {
    qualitySettings.push_back(setting);
    return bufferedEndMs;
  }
  bool isSeekPending() const override { return seekPending; }
  void startRebuffer() override { ++rebuffers; }

  std::optional<Error> firstFragmentError;
  FirstFragmentCallback pendingFirstFragment;
  Error initializeResult = Error(Error::kNoError);
  AttributesCallback attributesCallback;
  bool codecContext = false;
  int64_t positionMs = 0;
  int64_t durationMs = 0;
  int32_t bitrate = 0;
  int64_t clipStartMs = 0;
  bool seekResult = true;
  bool seekDeferred = false;
  bool seekMoves = false;  // a seek that takes effect moves the position
  bool seekPending = false;
  int64_t bufferedEndMs = 0;
  int rebuffers = 0;
  std::vector<std::pair<std::shared_ptr<TrackManifest>, bool>> manifests;
  std::vector<int32_t> qualitySettings;
  int raisedToMax = 0;
  int resumed = 0;
  std::vector<std::pair<int64_t, bool>> seeks;
};

// A builder whose manifest fetch is started by the test (fetchManifest only
// records that it ran, or fails at once when told to).
class DrivenBuilder : public TrackBuilder {
 public:
  using TrackBuilder::TrackBuilder;

  void deliverManifest(std::shared_ptr<TrackManifest> manifest) {
    onManifestReceived(std::move(manifest));
  }

  std::optional<Error> failInFetch;
  // Told on the main thread in the middle of the build, once the
  // controller is made and before the first fragment is asked for.
  std::optional<Error> failInBuild;
  std::shared_ptr<FakeController> controller;
  std::shared_ptr<FakeDecoder> decoder = std::make_shared<FakeDecoder>();
  bool fetched = false;

 protected:
  std::shared_ptr<PrebufferController> createPrebufferController() override {
    controller = std::make_shared<FakeController>(getTrackURI());
    return controller;
  }
  void fetchManifest() override {
    fetched = true;
    if (failInFetch) fail(*failInFetch);
  }
  std::shared_ptr<TrackDecoder> createTrackDecoder() override {
    if (failInBuild) fail(*failInBuild);
    return decoder;
  }
};

// Records every build it is asked for and answers with a bare Track, without
// calling back; checkPlayability is the real one.
class RecordingFactory : public TrackFactory {
 public:
  struct Call {
    TrackURI uri;
    TrackConfig config;
    TrackBuilder::SuccessCallback onSuccess;
    TrackBuilder::FailureCallback onFailure;
    Track::Ptr track;
  };

  Track::Ptr createTrack(const TrackURI& uri, const TrackConfig& config,
                         const TrackBuilder::SuccessCallback& onSuccess,
                         const TrackBuilder::FailureCallback& onFailure) override {
    Track::Ptr track = returnNothing ? Track::Ptr() : Track::create(uri, config);
    calls->push_back(Call{uri, config, onSuccess, onFailure, track});
    return track;
  }

  std::shared_ptr<std::vector<Call>> calls = std::make_shared<std::vector<Call>>();
  bool returnNothing = false;
};

class FakeNetworkProvider : public NetworkStatusProvider {
 public:
  explicit FakeNetworkProvider(std::string type) : mType(std::move(type)) {}
  std::string getNetworkType() override {
    std::lock_guard<std::mutex> lock(mMutex);
    return mType;
  }
  bool isConnected() override { return true; }
  void startMonitoring(const std::shared_ptr<NetworkReachabilityNotifier>&) override {}
  void stopMonitoring() override {}
  void setType(std::string type) {
    std::lock_guard<std::mutex> lock(mMutex);
    mType = std::move(type);
  }

 private:
  std::mutex mMutex;
  std::string mType;
};

}  // namespace test
}  // namespace plenkor
