/*
 * Fetches the segment indexes that a manifest's streams still point to and turns each into the
 * stream's fragment list. complete counts the streams waiting and starts one request for each; a
 * response ends in finishOne or fail, which share a failure flag under mMutex. The answer that
 * brings the pending count to zero leads to the manifest being handed on, while the first failure
 * ends the load and silences what comes later. Both outcomes are posted to the IO thread.
 */
#include "formats/DashSegmentIndexLoader.h"

#include "core/Dispatcher.h"
#include "core/Log.h"
#include "formats/FragmentResponse.h"
#include "formats/ManifestFetchError.h"
#include "formats/MediaRequest.h"
#include "network/HttpFunctions.h"
#include "network/LogRedaction.h"
#include "network/RequestFront.h"
#include "network/ResponseBodyHandler.h"
#include "network/StreamingRetryPolicy.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace plenkor {

namespace {

std::string indexName(const FragmentLocator& locator) {
  return "The segment index (bytes " + std::to_string(locator.rangeStart) + "-" +
         std::to_string(locator.rangeEnd) + " of " + Http::loggableUrl(locator.uri.toString()) +
         ")";
}

}  // namespace

// Gathers one index response and passes it to the loader. The headers tell whether the server sent
// the range asked for or the whole file, and onComplete judges the body by that.
class DashSegmentIndexResponseHandler : public Http::ResponseBodyHandler {
 public:
  DashSegmentIndexResponseHandler(std::shared_ptr<DashSegmentIndexLoader> loader,
                                  StreamMetadata& stream)
      : mLoader(std::move(loader)), mStream(stream), mLocator(stream.segmentIndex->locator) {}

  void onHeaders(const Http::Request&, const Http::HeaderMap& headers) override {
    mWholeFile = FragmentResponse::answersWholeFile(headers);
    mRangeAsked = FragmentResponse::answersRangeAsked(headers, mLocator);
  }

  void onBody(const Http::Request&, const std::string& body) override { mBody += body; }

  void onComplete(const Http::Request&, const Http::Response& response) override {
    std::string bytes = std::move(mBody);
    mBody.clear();
    if (!Http::isSuccess(response.statusCode, response.error)) {
      ENGINE_LOG(error) << indexName(mLocator) << " could not be fetched for track uri "
                        << Http::loggableUrl(mLocator.trackUri.toString()) << " with response "
                        << Http::responseSummary(response);
      mLoader->fail(manifestFetchFailure(response));
      return;
    }
    // A whole-file answer is accepted if the index range can be cut out of it; the cut is made in
    // `bytes`, so onIndex gets bytes counted from rangeStart either way.
    if (!mRangeAsked || (mWholeFile && !FragmentResponse::cutRangeFromWholeFile(mLocator, bytes))) {
      ENGINE_LOG(error) << "Failed to parse DASH manifest. " << indexName(mLocator)
                        << " was not answered with its bytes";
      mLoader->fail(Error(Error::kManifestParsingFailed));
      return;
    }
    mLoader->onIndex(mStream, bytes);
  }

 private:
  std::shared_ptr<DashSegmentIndexLoader> mLoader;
  StreamMetadata& mStream;
  const FragmentLocator mLocator;
  std::string mBody;
  bool mWholeFile = false;
  bool mRangeAsked = true;
};

void DashSegmentIndexLoader::complete(const std::shared_ptr<DASHManifest>& manifest,
                                      const TrackManifestFetcher::ManifestCallback& onManifest,
                                      const TrackManifestFetcher::FailureCallback& onFailure) {
  const DASHManifest::Representations& streams = manifest->getRepresentations();
  const size_t pending =
      static_cast<size_t>(std::count_if(streams.begin(), streams.end(), [](const auto& stream) {
        return stream->segmentIndex.has_value();
      }));
  if (pending == 0) {
    onManifest(manifest);
    return;
  }
  // The count is fixed before the first request starts, so an early answer cannot bring it to zero
  // while others are still to be sent.
  auto loader = std::make_shared<DashSegmentIndexLoader>(manifest, onManifest, onFailure, pending);
  for (const auto& stream : streams) {
    if (stream->segmentIndex) loader->fetch(*stream);
  }
}

DashSegmentIndexLoader::DashSegmentIndexLoader(std::shared_ptr<DASHManifest> manifest,
                                               TrackManifestFetcher::ManifestCallback onManifest,
                                               TrackManifestFetcher::FailureCallback onFailure,
                                               size_t pending)
    : mManifest(std::move(manifest)),
      mOnManifest(std::move(onManifest)),
      mOnFailure(std::move(onFailure)),
      mPending(pending) {}

void DashSegmentIndexLoader::fetch(StreamMetadata& stream) {
  auto handler = std::make_shared<DashSegmentIndexResponseHandler>(shared_from_this(), stream);
  Http::get(createMediaRequest(stream.segmentIndex->locator),
            std::static_pointer_cast<Http::ResponseBodyHandler>(handler), Http::kRequestIdHeader,
            Http::makeWholeMediaStreamingRetryPolicy());
}

// Builds the list aside and stores it only at the end, dropping segmentIndex with it, so a false
// return leaves the stream unchanged. Each fragment starts from the index's locator and gets its
// own times, byte range and index.
bool DashSegmentIndexLoader::applyIndex(StreamMetadata& stream, const SegmentIndex& index,
                                        std::string& problem) {
  const SegmentIndexSource& source = *stream.segmentIndex;
  // The presentation time offset is on the manifest's clock, the references
  // on the index's.
  const long double offsetSeconds = static_cast<long double>(source.presentationTimeOffset) /
                                    static_cast<long double>(source.timescale);
  // Turns index time into presentation milliseconds. With an index timescale of 48000 and an
  // offset of 1 second, 96000 gives 2 - 1 = 1 second, so 1000. Times before the offset become 0,
  // and a known presentation length caps the result.
  const auto toMs = [&](uint64_t time) {
    const long double seconds = static_cast<long double>(time) / index.timescale - offsetSeconds;
    const long double ms = std::max<long double>(0.0L, seconds * 1000.0L);
    // The bound is tested before the cast, since converting a floating value that int64_t cannot
    // hold is undefined.
    const int64_t whole =
        ms >= static_cast<long double>(INT64_MAX / 2) ? INT64_MAX / 2 : static_cast<int64_t>(ms);
    return source.presentationDurationMs > 0 ? std::min(whole, source.presentationDurationMs)
                                             : whole;
  };
  FragmentList fragments;
  fragments.reserve(index.references.size());
  FragmentLocator fragment = source.locator;
  for (const SegmentIndexReference& reference : index.references) {
    fragment.startTimeMs = toMs(reference.startTime);
    // The end is converted from the index's clock in one step, not added up from rounded lengths,
    // so rounding errors do not grow along the list.
    fragment.endTimeMs = toMs(reference.startTime + reference.duration);
    // Past the presentation's end: nothing of it is played.
    if (!fragments.empty() && fragment.startTimeMs >= fragment.endTimeMs) break;
    fragment.rangeStart = reference.firstByte;
    fragment.rangeEnd = reference.lastByte;
    fragment.index = static_cast<uint32_t>(fragments.size());
    fragments.push_back(fragment);
  }
  if (fragments.front().startTimeMs >= fragments.front().endTimeMs) {
    problem = "its first reference plays for less than a millisecond";
    return false;
  }
  stream.fragments = std::move(fragments);
  stream.segmentIndex.reset();
  return true;
}

void DashSegmentIndexLoader::onIndex(StreamMetadata& stream, const std::string& bytes) {
  const FragmentLocator locator = stream.segmentIndex->locator;
  const SegmentIndexReading reading = readSegmentIndex(bytes, locator.rangeStart);
  std::string problem = reading.problem;
  // `problem` holds the reader's reason, or the one applyIndex gives if the reading succeeded; the
  // order of the two tests keeps applyIndex from a missing index.
  if (!reading.index || !applyIndex(stream, *reading.index, problem)) {
    ENGINE_LOG(error) << "Failed to parse DASH manifest. " << indexName(locator)
                      << " cannot be read: " << problem;
    fail(Error(Error::kManifestParsingFailed));
    return;
  }
  finishOne();
}

void DashSegmentIndexLoader::fail(const Error& error) {
  {
    MutexLock lock(mMutex);
    // Only the first failure gets through, so a second failed request does not call mOnFailure
    // again.
    if (mFailed) return;
    mFailed = true;
  }
  // The task holds the loader, which the requests may have let go of by the time it runs.
  auto self = shared_from_this();
  Dispatcher::post(Dispatcher::kIOThread, [self, error] {
    self->mOnFailure(error);
    self->mManifest.reset();
  });
}

void DashSegmentIndexLoader::finishOne() {
  {
    MutexLock lock(mMutex);
    // After a failure nothing is counted or handed on. Otherwise only the answer that brings
    // mPending to 0 goes past here.
    if (mFailed || --mPending != 0) return;
  }
  auto self = shared_from_this();
  Dispatcher::post(Dispatcher::kIOThread, [self] {
    const std::shared_ptr<DASHManifest> manifest = std::move(self->mManifest);
    // Quality switches go from a fragment to the one of the same index in
    // another representation: the lists must match.
    const DASHManifest::Representations streams = manifest->getRepresentations();
    // Every list is compared with the first one, so a single odd list refuses the manifest.
    for (const auto& stream : streams) {
      if (stream->fragments.size() != streams.front()->fragments.size()) {
        ENGINE_LOG(error)
            << "Failed to parse DASH manifest. The segment indexes of its representations list "
            << streams.front()->fragments.size() << " and " << stream->fragments.size()
            << " fragments; switching between them is not supported";
        self->mOnFailure(Error(Error::kManifestParsingFailed));
        return;
      }
    }
    // The fragment count and the duration come from the lists now filled.
    manifest->setRepresentations(streams);
    self->mOnManifest(manifest);
  });
}

}  // namespace plenkor
