// The base of every track builder. A builder assembles one Track from its URI:
// it makes the Track at once, fetches the manifest, then on the main thread
// creates the prebuffer controller and the decoder side, hands them to the
// Track and waits for the first fragment. It reports success with the Track
// and its controller, or its first failure, through the callbacks it was made
// with.
//
// A builder has no owner: the factory drops it after createTrack(), and its
// pending callbacks, posted tasks and signal connection keep it alive with
// strong references until the outcome. Always created through make_shared.
#pragma once

#include "core/Error.h"
#include "core/TrackKey.h"
#include "core/TrackURI.h"
#include "tracks/Track.h"
#include "tracks/TrackConfig.h"

#include <boost/signals2/connection.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace plenkor {

class PrebufferController;
class TrackComponentFetchResults;
class TrackDecoder;
class TrackManifest;

class TrackBuilder : public std::enable_shared_from_this<TrackBuilder> {
 public:
  using SuccessCallback = std::function<void(Track::Ptr, std::shared_ptr<PrebufferController>)>;
  using FailureCallback = std::function<void(const TrackKey&, const Error&)>;
  using TimePoint = std::chrono::steady_clock::time_point;

  TrackBuilder(const TrackConfig& config, const SuccessCallback& onSuccess,
               const FailureCallback& onFailure);
  virtual ~TrackBuilder();

  TrackBuilder(const TrackBuilder&) = delete;
  TrackBuilder& operator=(const TrackBuilder&) = delete;

  // Makes the Track and starts fetching the manifest; called once, by the
  // track factory, on the main thread.
  const Track::Ptr& createTrack(const TrackURI& uri);

  // Any thread; reports only the first failure. The Track's error and the
  // failure callback are handled on the main thread.
  void fail(const Error& error);

  const Track::Ptr& getTrack() const { return mTrack; }
  const TrackURI& getTrackURI() const;
  const URI& getURI() const;
  int32_t getSequenceId() const;
  bool isFailureReported() const { return mFailureReported.load(); }
  // Stores the value and answers the one it replaced, in one atomic step.
  bool setFailureReported(bool reported) { return mFailureReported.exchange(reported); }

 protected:
  virtual std::shared_ptr<PrebufferController> createPrebufferController() = 0;
  // Ends in onManifestReceived (any thread) or in fail().
  virtual void fetchManifest() = 0;
  // Any thread; moves the build to the main thread.
  virtual void onManifestReceived(std::shared_ptr<TrackManifest> manifest);
  // Main thread, where the reader reports the first fragment.
  virtual void onFirstFragmentReady(const Error& error, const TrackComponentFetchResults& results,
                                    TimePoint fetchStart);
  // The packet reader over mManifest, mPrebufferController and
  // mFirstFragmentIndex, and the packet decoder over that reader.
  virtual std::shared_ptr<TrackDecoder> createTrackDecoder();

  // The reader's first result, then the decoder's initialisation: logs and
  // reports the first of the two that failed. True when both succeeded.
  bool componentsReady(const Error& readerResult);
  // This builder as its concrete type, held strongly: what the callbacks and
  // tasks hold that must keep the builder alive until they have run.
  template <typename Builder>
  std::shared_ptr<Builder> selfAs() {
    return std::static_pointer_cast<Builder>(shared_from_this());
  }
  // Starts a manifest fetcher of type Fetcher on `source`: the manifest goes
  // to onManifestReceived, a failure to fail(), and both hold the builder.
  // `extra` follows the callbacks into the fetcher's constructor. The fetcher
  // keeps itself alive while its work is in flight.
  template <typename Fetcher, typename Source, typename... Extra>
  void startManifestFetch(const Source& source, Extra&&... extra) {
    const std::shared_ptr<TrackBuilder> self = shared_from_this();
    std::make_shared<Fetcher>(
        source,
        [self](std::shared_ptr<TrackManifest> manifest) {
          self->onManifestReceived(std::move(manifest));
        },
        [self](const Error& error) { self->fail(error); }, std::forward<Extra>(extra)...)
        ->fetch();
  }
  // A steady time point as the engine's logs write it.
  static std::string timePointText(TimePoint point);

  void build();
  void fetchFirstFragment();
  void succeed(Track::Ptr track);
  void onPrebufferError(const Error& error);
  // Main thread. Gives the build to `successor` (made with this builder's
  // configuration), which makes its own Track of the same URI and sequence id
  // and reports the outcome in place of this builder; this builder reports
  // nothing more. False, and nothing done, when this builder has already
  // reported its outcome.
  bool handOverTo(const std::shared_ptr<TrackBuilder>& successor);
  void setTrackError(const Error& error);
  void attachManifestToTrack();

  std::shared_ptr<TrackManifest> mManifest;
  int32_t mFirstFragmentIndex = 0;
  TrackConfig mParams;
  Track::Ptr mTrack;
  std::shared_ptr<TrackDecoder> mPacketDecoder;
  std::shared_ptr<PrebufferController> mPrebufferController;
  boost::signals2::connection mPrebufferErrorConnection;
  SuccessCallback mOnSuccess;
  FailureCallback mOnFailure;
  TimePoint mStartTime = TimePoint::min();
  std::atomic<bool> mFailureReported{false};

 private:
  // The steps of a claimed failure that touch the Track and the caller.
  void reportFailure(const Error& error);
  void releaseFirstFragmentHold();

  std::weak_ptr<std::shared_ptr<TrackBuilder>> mFirstFragmentHold;
};

}  // namespace plenkor
