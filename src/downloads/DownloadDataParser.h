// Cuts the one ranged body of a catalogue download into its initialisation
// segment and media fragments and stores each under its own key.
#pragma once

#include <plenkor/PlayerAudioQuality.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/Error.h"
#include "core/URI.h"
#include "network/Request.h"
#include "storage/DownloadStorage.h"
#include "storage/StorageIdentifier.h"

namespace plenkor {

class DASHManifest;
class TrackAudioIdentifier;

// One parser serves one download for its whole life, across its requests:
// setRequest makes a request current and every callback of another request is
// dropped. The body is buffered, the initialisation segment (body bytes 0 to
// its last byte) and each complete fragment (its media range) are handed to
// storage in order, progress goes out in whole percents, and the download
// ends when the write of the track's last fragment is confirmed or when a
// request fails. Everything runs on the download sequence; the completions of stored
// writes and posted tasks hold the parser alive.
class DownloadDataParser : public std::enable_shared_from_this<DownloadDataParser> {
 public:
  using ProgressCallback = std::function<void(const URI&, float, const Http::Request&)>;
  using FinishedCallback = std::function<void(const StorageIdentifier&, const Error&)>;
  // Stores one segment and answers the callback on the IO thread; the default
  // is DownloadStorage::setSegment.
  using SegmentWriter =
      std::function<void(const TrackAudioIdentifier&, int32_t reason, const std::string& bytes,
                         const DownloadStorage::Callback& callback)>;

  // Quality 0 is downloaded and keyed as High. `reason` selects the store.
  DownloadDataParser(const URI& uri, const PlayerAudioQuality& quality, const int32_t& reason,
                     std::shared_ptr<DASHManifest> manifest, const StorageIdentifier& storageId,
                     ProgressCallback progressCallback, FinishedCallback finishedCallback,
                     SegmentWriter writer = {});

  // The state carries over: only the current request changes.
  void setRequest(const Http::Request& request);

  void handleRequestData(const std::string& data, const Http::Request& request);
  // The request ended with an error.
  void onInitRequestComplete(const Http::Request& request, const Error& error);
  // The request ended without an error; the download still ends only when
  // its last fragment is stored.
  void onRequestComplete(const Http::Request& request);
  void onProgress(uint64_t bytes, const Http::Request& request);

  // Read by the download engine (restart point, pause of a finished
  // download) while the download sequence works.
  uint64_t getBytesReceived() const { return mBytesReceived.load(); }
  bool isRequestCompleted() const { return mRequestCompleted.load(); }
  const std::shared_ptr<DASHManifest>& getManifest() const { return mManifest; }
  PlayerAudioQuality getQuality() const { return mQuality; }

  // For measurements: the most bytes the buffer held, and the bytes copied
  // (into the buffer, into segments and by trimming the buffer).
  size_t peakBufferSize() const { return mPeakBufferSize; }
  size_t bufferCapacity() const { return mBuffer.capacity(); }
  uint64_t bytesCopied() const { return mBytesCopied; }

 private:
  // What the parser reads from the manifest for its variant, found once.
  struct Layout {
    uint64_t initLastByte = 0;
    // Media range (first, last byte) of each fragment, in list order.
    std::vector<std::pair<uint64_t, uint64_t>> fragments;
    uint64_t lastByte() const { return fragments.back().second; }
  };

  static std::optional<Layout> findLayout(const DASHManifest& manifest, PlayerAudioQuality quality,
                                          std::string& problem);
  bool isCurrent(const Http::Request& request) const;
  bool storeInitSegment(const Http::Request& request);
  // Gives the buffer the room the setting names before bytes arrive.
  void reserveBuffer();
  // Stores every fragment whose range the body holds whole, each from its
  // own range, and drops the bytes in front of the next one.
  void writeFragment(const Http::Request& request);
  void store(const TrackAudioIdentifier& identifier, const std::string& bytes,
             const Http::Request& request, uint64_t lastByte);
  void onSegmentStored(const std::string& key, const Error& error, const Http::Request& request,
                       uint64_t lastByte);
  void finishRequest(const Http::Request& request, const Error& error);
  void notifyFinished(const Http::Request& request, const Error& error);
  void updateClientProgress(uint64_t received, uint64_t total, const Http::Request& request);

  const URI mUri;
  const PlayerAudioQuality mQuality;
  const int32_t mReason;
  Http::Request mRequest;
  std::string mBuffer;
  // "zarnel.device.fragments.maxSize": the least room the buffer is given
  // before body bytes arrive, the current fragment's length when larger;
  // never more than the whole file.
  const uint64_t mLeastBufferBytes;
  const StorageIdentifier mStorageId;
  bool mDownloadCompleted = false;
  bool mInitSegmentStored = false;
  std::atomic<bool> mRequestCompleted{false};
  std::atomic<uint64_t> mBytesReceived{0};
  uint64_t mProgressBytes = 0;
  uint32_t mCurrentLocatorIndex = 0;
  const std::shared_ptr<DASHManifest> mManifest;
  std::optional<Layout> mLayout;
  std::string mLayoutProblem;
  ProgressCallback mProgressCallback;
  FinishedCallback mFinishedCallback;
  SegmentWriter mWriter;
  size_t mPeakBufferSize = 0;
  uint64_t mBytesCopied = 0;
};

}  // namespace plenkor
