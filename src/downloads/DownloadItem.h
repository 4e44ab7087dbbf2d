// One offline download, from the host's request until its outcome.
#pragma once

#include "core/Error.h"
#include "core/URI.h"
#include "network/Request.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace plenkor {

class DASHManifest;
class DownloadDataParser;
class DownloadProgressiveDataParser;
class DownloadQualitySelector;
struct DownloadStorageConfig;

// A plain value: copies travel inside tasks between threads and share the
// selector and the two parsers. An item whose mTrackUri is empty means "no
// item" wherever an operation returns one. Not locked: the copies in the
// ledger belong to the download sequence.
struct DownloadItem {
  using TimePoint = std::chrono::steady_clock::time_point;

  // The empty item.
  DownloadItem();
  // The host's request for one track: its URI text, priority and reason.
  // The folder is the owned-content folder for an owned-content track and
  // the primary location for every other; the selector follows the
  // configuration's download quality.
  DownloadItem(const std::string& trackUri, int32_t priority, int32_t reason,
               const DownloadStorageConfig& config);

  // A transfer request has been made for the item.
  bool hasRequest() const;
  // "zeln" or "aac": downloaded as DASH into the download stores.
  bool isCatalogueTrack() const;
  // "coid" or "owned": downloaded as one file.
  bool isOwnedTrack() const;
  // The track's identifier in file names, keys and logs.
  std::string getTrackId() const;
  // For a catalogue track, sets mQuality to the quality of the
  // representation the selector picks (High for a representation without a
  // quality code, as its parts are stored). False, with mQuality unchanged, when
  // the pick is not in the manifest (a manifest without representations);
  // true for any other track, which keeps its quality.
  bool selectQuality(const std::shared_ptr<DASHManifest>& manifest);

  URI mTrackUri;
  // Download reason code (8 is QuickPlay).
  int32_t mReason = 0;
  // PlayerAudioQuality of the chosen representation; 0 until chosen.
  int32_t mQuality = 0;
  // The smaller value starts first; 2 waits while the network is "OTA".
  int32_t mPriority = 0;
  // Owned-content file name reported by the library service.
  std::string mFileName;
  // The mFileNameState values.
  static constexpr int32_t kFileNameAwaited = 0;
  static constexpr int32_t kFileNameReceived = 1;
  // The transfer ended well before the name arrived: the finished file waits.
  static constexpr int32_t kFileNameAwaitedAfterTransfer = 2;
  // The name request failed: the finished file cannot take its name.
  static constexpr int32_t kFileNameFailed = 3;
  // Where the file name from the library service stands.
  int32_t mFileNameState = kFileNameAwaited;
  std::filesystem::path mDownloadFolder;
  Error mError = Error::kNoError;
  Http::Request mRequest;
  // True until the download-initiated metrics event has been sent.
  bool mInitiationPending = true;
  // Paused by the user; the bulk resumptions skip such items.
  bool mPaused = false;
  std::optional<std::string> mSubstituteZeln;
  std::shared_ptr<DownloadQualitySelector> mQualitySelector;
  // The download URL or manifest has arrived: the transfer can be
  // (re)started without asking the services again.
  bool mDownloadInfoReceived = false;
  int32_t mRetryCount = 0;
  // Start of the current transfer period.
  TimePoint mInitiatedTime;
  // When the request was made; the second key of the queue order.
  TimePoint mQueuedTime;
  // Transfer time of earlier periods.
  int64_t mActiveDurationMs = 0;
  TimePoint mLastProgressTime;
  uint16_t mLastProgressPercent = 0;
  std::shared_ptr<DownloadDataParser> mDashParser;
  std::shared_ptr<DownloadProgressiveDataParser> mProgressiveParser;
};

}  // namespace plenkor
