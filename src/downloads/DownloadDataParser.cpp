/*
 * Turns the body of a download into separately stored pieces. The constructor derives a layout of
 * byte ranges from the manifest; each chunk is then appended to a buffer, from which first the
 * initialisation segment and then the complete fragments are copied out and given to the writer.
 * Positions come from the running byte total, so the body has to arrive without holes, even across
 * a change of request. The outcome is posted to the download thread: success once the write ending
 * at the layout's last byte is confirmed, otherwise the error that stopped the work.
 */
#include "downloads/DownloadDataParser.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>

#include "config/SettingsKeys.h"
#include "core/Clock.h"
#include "core/Dispatcher.h"
#include "core/Log.h"
#include "core/ThreadCheck.h"
#include "core/TrackURI.h"
#include "downloads/DownloadTransferRules.h"
#include "formats/DASHManifest.h"
#include "network/Client.h"
#include "network/RequestId.h"
#include "storage/InitSegmentIdentifier.h"
#include "storage/SegmentIdentifier.h"

namespace plenkor {

namespace {

constexpr char kIoThreadMessage[] = "File system operations must occur on the download sequence";

// Applied once, in the constructor, so that the variant look-up and both kinds of storage key work
// with the same quality.
PlayerAudioQuality downloadedQuality(PlayerAudioQuality quality) {
  return quality == PlayerAudioQuality::Unknown ? PlayerAudioQuality::High : quality;
}

int64_t steadyNowNs() { return systemClock().monotonicNanos(); }

}  // namespace

// A negative size setting counts as 0, because the cast to unsigned would turn it into a huge
// number. A layout that cannot be made is not reported from here: its problem text is kept, and
// handleRequestData fails the download with it when data arrives.
DownloadDataParser::DownloadDataParser(const URI& uri, const PlayerAudioQuality& quality,
                                       const int32_t& reason,
                                       std::shared_ptr<DASHManifest> manifest,
                                       const StorageIdentifier& storageId,
                                       ProgressCallback progressCallback,
                                       FinishedCallback finishedCallback, SegmentWriter writer)
    : mUri(uri),
      mQuality(downloadedQuality(quality)),
      mReason(reason),
      mLeastBufferBytes(
          static_cast<uint64_t>(std::max(0, settings::kDeviceFragmentsMaxSize.get()))),
      mStorageId(storageId),
      mManifest(std::move(manifest)),
      mProgressCallback(std::move(progressCallback)),
      mFinishedCallback(std::move(finishedCallback)),
      mWriter(writer ? std::move(writer) : SegmentWriter(&DownloadStorage::setSegment)) {
  // The parameter has been moved from by now, so only the member may be read.
  if (mManifest) {
    mLayout = findLayout(*mManifest, mQuality, mLayoutProblem);
  } else {
    mLayoutProblem = "no manifest";
  }
}

// Returns the ranges, or nothing with the reason in `problem`. The cutting code relies on what is
// checked here: there is at least one fragment, no range is empty, and each starts after the end
// of the part before it. The last bytes therefore rise strictly, and onSegmentStored can tell the
// final write by its last byte alone.
std::optional<DownloadDataParser::Layout> DownloadDataParser::findLayout(
    const DASHManifest& manifest, PlayerAudioQuality quality, std::string& problem) {
  try {
    // Every key is made from this URI: one that cannot name stored parts
    // fails here, not on the first write.
    InitSegmentIdentifier probe(TrackURI(manifest.getUri().toString()), quality);
  } catch (const std::exception& exception) {
    problem = std::string("its track URI cannot key stored segments: ") + exception.what();
    return std::nullopt;
  }
  const int32_t variant = manifest.getQualityIndex(static_cast<int32_t>(quality));
  const auto& variants = manifest.getVariants();
  if (variant < 0 || static_cast<size_t>(variant) >= variants.size()) {
    problem = "no variant for the quality";
    return std::nullopt;
  }
  const int32_t count = manifest.getFragmentCount();
  const FragmentList& fragments = manifest.getFragments(variant);
  // A list longer than the count is accepted. Only its first `count` entries are used, so the
  // layout ends with entry count - 1.
  if (count <= 0 || fragments.size() < static_cast<size_t>(count)) {
    problem = "the variant lists fewer fragments than the track has";
    return std::nullopt;
  }
  Layout layout;
  bool found = false;
  for (const DASHManifest::InitializationLocator& init : manifest.getInitializationLocators()) {
    // Equal bandwidth is what ties an initialisation segment to the variant; the first match is
    // taken.
    if (init.bandwidth == variants[variant].bandwidth) {
      layout.initLastByte = init.locator.rangeEnd;
      found = true;
      break;
    }
  }
  if (!found) {
    problem = "no initialization segment for the variant";
    return std::nullopt;
  }
  layout.fragments.reserve(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    const FragmentLocator& locator = fragments[static_cast<size_t>(i)];
    // An end equal to the start is a fragment of one byte. A smaller end would make last - first +
    // 1 wrap round in the layout's unsigned numbers.
    if (locator.rangeEnd < locator.rangeStart) {
      problem = "fragment " + std::to_string(i) + " has no byte range";
      return std::nullopt;
    }
    // Each fragment is cut from its own range of the one body: a range that
    // goes back, or shares bytes with the one before it (or with the
    // initialisation segment), cannot be.
    const uint64_t previousEnd = i == 0 ? layout.initLastByte : layout.fragments.back().second;
    // With an initialisation segment ending at byte 99, fragment 0 may start at 100, or at 120
    // with a gap, but not at 99.
    if (locator.rangeStart <= previousEnd) {
      problem = "fragment " + std::to_string(i) + " begins at byte " +
                std::to_string(locator.rangeStart) + ", not after byte " +
                std::to_string(previousEnd);
      return std::nullopt;
    }
    layout.fragments.emplace_back(locator.rangeStart, locator.rangeEnd);
  }
  return layout;
}

// Buffer, byte total and fragment index stay as they are, so the body of the new request has to
// continue at body byte getBytesReceived().
void DownloadDataParser::setRequest(const Http::Request& request) { mRequest = request; }

bool DownloadDataParser::isCurrent(const Http::Request& request) const {
  return request.id() == mRequest.id();
}

// Checks the chunk, buffers it and cuts out what has become complete. The request check comes
// first, so that a late chunk of an earlier request can neither change the state nor end the
// download.
void DownloadDataParser::handleRequestData(const std::string& data, const Http::Request& request) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kDownloadThread, kIoThreadMessage);
  if (!isCurrent(request)) {
    ENGINE_LOG(debug) << "For uri: " << mUri
                      << ", the data coming in is not from current request, will discard.";
    return;
  }
  if (mDownloadCompleted) {
    ENGINE_LOG(debug) << "Download should already completed, we're cancelling the request for "
                      << mUri;
    Http::Client::cancel(request);
    return;
  }
  try {
    // Looked up again for each chunk, as the folder can vanish during a transfer. This form of
    // exists throws when the file system cannot answer, which ends the download with the same
    // error as a missing folder.
    if (!std::filesystem::exists(request.downloadPath().parent_path())) {
      ENGINE_LOG(error) << "Download location has been removed when downloading tracks reqId: "
                        << Http::toString(request.id());
      finishRequest(request, Error(Error::kFileOpenFailed));
      return;
    }
  } catch (const std::exception& exception) {
    ENGINE_LOG(error) << "Could not determine the existence of download location due to exception "
                      << exception.what();
    finishRequest(request, Error(Error::kFileOpenFailed));
    return;
  }
  if (!mLayout) {
    ENGINE_LOG(error) << "Cannot cut the download of " << mUri
                      << " from its manifest: " << mLayoutProblem;
    finishRequest(request, Error(Error::kManifestParsingFailed));
    return;
  }
  const auto fragmentCount = static_cast<uint32_t>(mLayout->fragments.size());
  // Past this point mCurrentLocatorIndex is a valid index, which reserveBuffer and writeFragment
  // need.
  if (mCurrentLocatorIndex >= fragmentCount) {
    ENGINE_LOG(error) << "When handleRequestData, received more data than expected, "
                         "mCurrentLocatorIndex: "
                      << mCurrentLocatorIndex << ", fragmentCount: " << fragmentCount;
    Http::Client::cancel(request);
    return;
  }
  reserveBuffer();
  // The total and the buffer must grow by the same amount: writeFragment takes their difference as
  // the body offset of the buffer's first byte.
  mBytesReceived += data.size();
  mBuffer.append(data);
  mBytesCopied += data.size();
  mPeakBufferSize = std::max(mPeakBufferSize, mBuffer.size());

  // Until the initialisation segment is out nothing is trimmed, so the buffer still begins at body
  // byte 0.
  if (!mInitSegmentStored && !storeInitSegment(request)) return;
  writeFragment(request);
}

void DownloadDataParser::reserveBuffer() {
  const auto& [first, last] = mLayout->fragments[mCurrentLocatorIndex];
  const uint64_t whole = mLayout->lastByte() + 1;
  // For a fragment of bytes 200 to 299, a setting of 4096 and a file of 1000 bytes this is
  // min(1000, max(100, 4096)) = 1000; with a setting of 0 it is 100. It is room made in advance,
  // not a limit: append still grows the buffer beyond it.
  const uint64_t wanted = std::min(whole, std::max(last - first + 1, mLeastBufferBytes));
  if (mBuffer.capacity() < wanted) mBuffer.reserve(static_cast<size_t>(wanted));
}

// Returns false while more bytes are needed. The segment is copied, not removed; writeFragment
// later trims its bytes.
bool DownloadDataParser::storeInitSegment(const Http::Request& request) {
  const uint64_t initLastByte = mLayout->initLastByte;
  // The last byte is inclusive: for 99 the segment has 100 bytes, so a buffer of 99 has to wait
  // and one of 100 is enough.
  if (mBuffer.size() <= initLastByte) {
    mInitSegmentStored = false;
    return false;
  }
  const std::string segment(mBuffer, 0, static_cast<size_t>(initLastByte + 1));
  mBytesCopied += segment.size();
  // Means handed to the writer, not confirmed as written. A failed write comes back through
  // onSegmentStored.
  mInitSegmentStored = true;
  store(InitSegmentIdentifier(TrackURI(mManifest->getUri().toString()), mQuality), segment, request,
        initLastByte);
  return true;
}

// Example with the initialisation segment in bytes 0 to 99, fragments 100 to 199 and 200 to 299,
// and 250 bytes received: the buffer starts at 0, fragment 0 is copied from offset 100, and
// fragment 1 is incomplete. The cut is 200, which leaves 50 bytes, so the next call finds the
// buffer start from 250 plus the new bytes minus the new buffer size, again 200.
void DownloadDataParser::writeFragment(const Http::Request& request) {
  const auto fragmentCount = static_cast<uint32_t>(mLayout->fragments.size());
  const TrackURI trackUri(mManifest->getUri().toString());
  const uint64_t received = mBytesReceived;
  // Body offset of the buffer's first byte.
  const uint64_t bufferStart = received - mBuffer.size();
  // Bytes in front of the current fragment belong to no fragment (the
  // initialisation segment, gaps between ranges): they are cut off too.
  size_t cut = 0;
  while (!mDownloadCompleted) {
    const auto& [first, last] = mLayout->fragments[mCurrentLocatorIndex];
    // A gap may not have arrived in full. If the fragment starts at 300 and 250 bytes are in, the
    // minimum limits the cut to the bytes the buffer holds.
    if (first > bufferStart) cut = static_cast<size_t>(std::min(first, received) - bufferStart);
    // Byte `last` is present only when the total is at least last + 1.
    if (last >= received) break;
    const std::string segment(mBuffer, static_cast<size_t>(first - bufferStart),
                              static_cast<size_t>(last - first + 1));
    mBytesCopied += segment.size();
    store(SegmentIdentifier(trackUri, mQuality, mCurrentLocatorIndex), segment, request, last);
    ++mCurrentLocatorIndex;
    cut = static_cast<size_t>(last + 1 - bufferStart);
    if (mCurrentLocatorIndex >= fragmentCount) {
      ENGINE_LOG(debug) << "Trying to access fragment equal or larger than fragment count, "
                           "mCurrentLocatorIndex is: "
                        << mCurrentLocatorIndex << ", the fragment count is: " << fragmentCount;
      // No fragment is left that needs the buffer trimmed, and handleRequestData turns later
      // chunks away before they are appended.
      return;
    }
    updateClientProgress(received, mLayout->lastByte(), request);
  }
  // One erase after the loop moves the remaining bytes once, however many fragments this chunk
  // completed.
  if (cut > 0) {
    mBuffer.erase(0, cut);
    mBytesCopied += mBuffer.size();
  }
}

void DownloadDataParser::store(const TrackAudioIdentifier& identifier, const std::string& bytes,
                               const Http::Request& request, uint64_t lastByte) {
  // The completion may come after the owner has let go of the parser, so it holds a reference.
  // shared_from_this requires that a shared_ptr already owns the object.
  std::shared_ptr<DownloadDataParser> self = shared_from_this();
  mWriter(identifier, mReason, bytes,
          [self, request, lastByte](const std::string& key, const Error& error) {
            self->onSegmentStored(key, error, request, lastByte);
          });
}

void DownloadDataParser::onSegmentStored(const std::string& /*key*/, const Error& error,
                                         const Http::Request& request, uint64_t lastByte) {
  if (error.isError()) {
    ENGINE_LOG(error) << "Failed writing data to file for download: " << mUri;
    // Once the download has ended, a further failed write is only logged, so the first outcome
    // stands.
    if (!mDownloadCompleted) finishRequest(request, error);
    return;
  }
  // Writes of earlier parts end at a smaller byte and finish nothing.
  if (mLayout && lastByte == mLayout->lastByte()) {
    finishRequest(request, Error(Error::kNoError));
    ENGINE_LOG(debug) << "Parsing end time: " << steadyNowNs();
  }
}

// Posts the outcome to the thread that notifyFinished asserts, whichever callback found it.
void DownloadDataParser::finishRequest(const Http::Request& request, const Error& error) {
  std::shared_ptr<DownloadDataParser> self = shared_from_this();
  Dispatcher::dispatch(Dispatcher::kDownloadThread,
                       [self, request, error] { self->notifyFinished(request, error); });
}

void DownloadDataParser::notifyFinished(const Http::Request& /*request*/, const Error& error) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kDownloadThread,
                        "Update of mDownloadCompleted must happen on the download sequence");
  // A stop by the engine (81) or a lost connection (82) is resumed later with
  // a new request on this parser: its data must still be accepted.
  if (error != Error::kNetworkRequestCancelled && error != Error::kNetworkConnectionLost) {
    mDownloadCompleted = true;
  }
  // Called for a stop or a lost connection too; those differ only in leaving the parser open for
  // more data.
  if (mFinishedCallback) mFinishedCallback(mStorageId, error);
}

void DownloadDataParser::onInitRequestComplete(const Http::Request& request, const Error& error) {
  if (!isCurrent(request)) {
    ENGINE_LOG(debug) << "For uri: " << mUri
                      << ", the request complete callback coming in is not from current request, "
                         "will discard.";
    return;
  }
  finishRequest(request, error);
}

void DownloadDataParser::onRequestComplete(const Http::Request& request) {
  if (!isCurrent(request)) {
    ENGINE_LOG(debug) << "For uri: " << mUri
                      << ", the request complete callback coming in is not from current request, "
                         "will discard.";
    return;
  }
  mRequestCompleted = true;
  // Reports the full total, although the write of the last fragment may still be pending; success
  // is left to onSegmentStored.
  if (mLayout) updateClientProgress(mLayout->lastByte(), mLayout->lastByte(), request);
  ENGINE_LOG(debug) << "parse start time: " << steadyNowNs();
}

void DownloadDataParser::onProgress(uint64_t bytes, const Http::Request& request) {
  if (!isCurrent(request)) {
    ENGINE_LOG(debug) << "For uri: " << mUri
                      << ", the request ios progress callback coming in is not from current "
                         "request, will discard.";
    return;
  }
  // `bytes` is an increment. The sum is not reset by setRequest, so progress goes on from where
  // the earlier request stopped.
  mProgressBytes += bytes;
  if (mLayout) updateClientProgress(mProgressBytes, mLayout->lastByte(), request);
}

void DownloadDataParser::updateClientProgress(uint64_t received, uint64_t total,
                                              const Http::Request& request) {
  const std::optional<float> percent = DownloadTransferRules::reportablePercent(received, total);
  // No percent means there is nothing to report. The manifest can be dereferenced because callers
  // get here only with a layout, which is made only from a manifest.
  if (percent && mProgressCallback) mProgressCallback(mManifest->getUri(), *percent, request);
}

}  // namespace plenkor
