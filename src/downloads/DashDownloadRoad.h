// The road of a catalogue (DASH) download: quality check, manifest and its
// substitute, offline licence, then one ranged request whose callbacks are
// relayed to the item's parser; and its restart from the first missing byte.
//
// Threads: the steps run on the download sequence. Callbacks of services,
// storage and the transfer hold the engine weakly and are posted to the
// sequence.
#pragma once

#include "downloads/DownloadContext.h"
#include "downloads/DownloadLedger.h"

#include <plenkor/PlayerAudioQuality.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace plenkor {

class DASHManifest;
class DownloadConfiguration;
class DownloadDashResponseHandler;
class DownloadOutcomes;
class DownloadPauses;
class DownloadRemoval;
class Error;
class StorageIdentifier;
class TrackManifest;
class URI;
struct DownloadItem;
namespace Http {
class Request;
}

class DashDownloadRoad {
 public:
  DashDownloadRoad(const DownloadContext& context, const DownloadConfiguration& config,
                   DownloadOutcomes& outcomes, DownloadPauses& pauses, DownloadRemoval& removal);

  // Whether a stored quality is the one the download quality setting asks for.
  static bool qualityMatchesSetting(PlayerAudioQuality stored, int32_t downloadQuality);

  // The start of a queued item: skipped when the stored quality matches the
  // setting, else the manifest is requested.
  void chooseQuality(const DownloadItem& item) PLENKOR_REQUIRES(DownloadSequence::current);
  // A download that already has its manifest continues from its first
  // missing byte, ends when every byte has arrived, or starts over when no
  // transfer began. `resuming` tells the host of the resumption.
  void restartDownload(const DownloadItem& item, bool resuming)
      PLENKOR_REQUIRES(DownloadSequence::current);
  // The forms of the two steps above for a step, of any job, on the
  // download sequence.
  void chooseQualityOnSequence(const DownloadItem& item)
      PLENKOR_REQUIRES(DownloadSequence::current);
  void restartDownloadOnSequence(const DownloadItem& item, bool resuming)
      PLENKOR_REQUIRES(DownloadSequence::current);
  // The last step of a start or restart: sends the prepared request while
  // the download still runs, making the item's parser on its first dispatch.
  void dispatchDownloadRequest(const DownloadItem& item, const Http::Request& request,
                               const std::shared_ptr<DownloadDashResponseHandler>& handler,
                               const std::shared_ptr<DASHManifest>& manifest,
                               const StorageIdentifier& storageId, bool restart)
      PLENKOR_REQUIRES(DownloadSequence::current);

  // Transfer callbacks, bound to the track URI and run on the sequence: each
  // hands the callback to the download's parser while the download runs,
  // drops it for a paused download and stops the request of an unknown one.
  void relayRequestData(const URI& uri, std::string data, const Http::Request& request)
      PLENKOR_REQUIRES(DownloadSequence::current);
  void relayInitRequestComplete(const URI& uri, const Http::Request& request, const Error& error)
      PLENKOR_REQUIRES(DownloadSequence::current);
  void relayRequestComplete(const URI& uri, const Http::Request& request)
      PLENKOR_REQUIRES(DownloadSequence::current);
  void relayProgress(const URI& uri, uint64_t bytes, const Http::Request& request)
      PLENKOR_REQUIRES(DownloadSequence::current);

 private:
  void dispatchDownloadRequestOnSequence(
      const DownloadItem& item, const Http::Request& request,
      const std::shared_ptr<DownloadDashResponseHandler>& handler,
      const std::shared_ptr<DASHManifest>& manifest, const StorageIdentifier& storageId,
      bool restart) PLENKOR_REQUIRES(DownloadSequence::current);
  // The running entry takes the request and its quality, and a parser when it
  // has none yet; answers the parser. Run on the entry by the ledger.
  std::shared_ptr<DownloadDataParser> takeRequest(DownloadItem& pending, const DownloadItem& item,
                                                  const Http::Request& request,
                                                  const std::shared_ptr<DASHManifest>& manifest,
                                                  const StorageIdentifier& storageId);
  void noteQualityReplacement(const DownloadItem& item, PlayerAudioQuality stored);
  void requestDownloadManifest(const DownloadItem& item)
      PLENKOR_REQUIRES(DownloadSequence::current);
  void onManifestReceived(const DownloadItem& item, const std::string& manifest,
                          const std::optional<std::string>& substituteZeln)
      PLENKOR_REQUIRES(DownloadSequence::current);
  void writeManifest(const DownloadItem& item, const std::string& manifest);
  void writeSubstituteZeln(const DownloadItem& item, const std::string& substituteZeln);
  // Storage's answers to the two writes: at once, inside the step of
  // onManifestReceived, or later from another thread.
  void onManifestSaved(const DownloadItem& item, const Error& error);
  void onSubstituteZelnSaved(const DownloadItem& item, const std::string& substituteZeln,
                             const Error& error);
  void fetchTrack(const DownloadItem& item, const std::shared_ptr<TrackManifest>& manifest)
      PLENKOR_REQUIRES(DownloadSequence::current);
  void beginDownload(DownloadItem item, const std::shared_ptr<DASHManifest>& manifest,
                     const Error& licenseResult) PLENKOR_REQUIRES(DownloadSequence::current);
  // The transfer's handler, its callbacks held weakly and posted to the sequence.
  std::shared_ptr<DownloadDashResponseHandler> makeHandler(
      const URI& uri, const Http::Request& request, PlayerAudioQuality quality,
      const std::shared_ptr<DASHManifest>& manifest) PLENKOR_REQUIRES(DownloadSequence::current);

  const DownloadContext mContext;
  const DownloadConfiguration& mConfig;
  DownloadOutcomes& mOutcomes;
  DownloadPauses& mPauses;
  DownloadRemoval& mRemoval;
};

}  // namespace plenkor
