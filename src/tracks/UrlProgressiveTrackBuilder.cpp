/*
 * Builds a track from a web address as a progressive download, until the parser reports that the
 * answer is a stream. That report is posted to the main thread, where a streaming builder is made
 * with the same parameters and success callback, and takes over the build.
 */
#include "tracks/UrlProgressiveTrackBuilder.h"

#include "core/Dispatcher.h"
#include "core/Log.h"
#include "core/ThreadCheck.h"
#include "core/TrackSchemes.h"
#include "network/LogRedaction.h"
#include "streaming/ProgressiveFragmentParser.h"
#include "streaming/ProgressiveManifest.h"
#include "tracks/DASHTrackBuilder.h"
#include "tracks/HLSTrackBuilder.h"

#include <memory>
#include <string>

namespace plenkor {

namespace {

constexpr const char* kHandOverThreadRule = "A track build is handed over on the main thread";

}  // namespace

URI UrlProgressiveTrackBuilder::downloadAddress(const ProgressiveManifest& manifest) const {
  return manifest.getUri().withScheme(manifest.getUri().getScheme());
}

std::shared_ptr<PrebufferController> UrlProgressiveTrackBuilder::createPrebufferController() {
  std::shared_ptr<PrebufferController> controller =
      ProgressiveTrackBuilder::createPrebufferController();
  // Weak: the parser belongs to the controller, which this builder holds.
  std::weak_ptr<UrlProgressiveTrackBuilder> weakSelf = selfAs<UrlProgressiveTrackBuilder>();
  mParser->setStreamAnswerCallback([weakSelf](const std::string& scheme) {
    // The pointer is locked only inside the posted task, so a builder destroyed while the task
    // waits is left alone, and one still there stays alive through the handover.
    Dispatcher::post(Dispatcher::kMainThread, [weakSelf, scheme] {
      if (std::shared_ptr<UrlProgressiveTrackBuilder> self = weakSelf.lock()) {
        self->playAsStream(scheme);
      }
    });
  });
  return controller;
}

void UrlProgressiveTrackBuilder::playAsStream(const std::string& scheme) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kHandOverThreadRule);
  // The owner has already been told of a failure, so no second builder may report on the same
  // build.
  if (isFailureReported()) return;
  // The Track the owner holds until the stream's Track is built hears the
  // stream's failure too, so the owner never waits on it.
  std::weak_ptr<Track> first = mTrack;
  // The callback is copied because the successor may call it after this builder is gone. The track
  // gets its error before the owner hears of it.
  const FailureCallback onFailure = [first, report = mOnFailure](const TrackKey& key,
                                                                 const Error& error) {
    if (Track::Ptr track = first.lock()) track->setError(error);
    report(key, error);
  };
  std::shared_ptr<TrackBuilder> successor;
  if (scheme == kHlsUrlScheme) {
    successor = std::make_shared<HLSTrackBuilder>(mParams, mOnSuccess, onFailure);
  } else {
    // Anything but the HLS scheme ends up here, so a further kind of stream needs its own branch
    // above.
    successor = std::make_shared<DASHTrackBuilder>(mParams, mOnSuccess, onFailure);
  }
  ENGINE_LOG(info) << "Track uri " << Http::loggableUrl(getTrackURI().toString())
                   << " is played as " << (scheme == kHlsUrlScheme ? "an HLS" : "a DASH")
                   << " stream";
  handOverTo(successor);
}

}  // namespace plenkor
