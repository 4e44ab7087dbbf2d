// The road of an owned-content (file) download: the download URL and the
// file name from the library service, the file transfer whose callbacks are
// relayed to the item's parser, and its resumption from the size of the
// partial file.
//
// Threads: as the DASH road: steps on the download sequence, callbacks held
// weakly and posted to the sequence.
#pragma once

#include "downloads/DownloadContext.h"
#include "downloads/DownloadLedger.h"

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

namespace plenkor {

class DownloadConfiguration;
class DownloadOutcomes;
class DownloadPauses;
class DownloadProgressiveDataParser;
class DownloadProgressiveResponseHandler;
class Error;
class URI;
struct DownloadItem;
namespace Http {
class Request;
class RetryPolicy;
}  // namespace Http

class ProgressiveDownloadRoad {
 public:
  ProgressiveDownloadRoad(const DownloadContext& context, const DownloadConfiguration& config,
                          DownloadOutcomes& outcomes, DownloadPauses& pauses);

  // A download that has its URL continues its partial file; `resuming`
  // tells the host of the resumption.
  void resumePartialDownload(const DownloadItem& item, bool resuming)
      PLENKOR_EXCLUDES(mContext.ledger.sequence());
  // The forms of the two steps above for a step, of any job, on the
  // download sequence: `sequence` is the one it runs on (DownloadLedger::assertOnSequence).
  void requestDownloadUrls(const DownloadLedger::Sequence& sequence, const DownloadItem& item)
      PLENKOR_REQUIRES(sequence);
  void resumePartialDownloadOnSequence(const DownloadLedger::Sequence& sequence,
                                       const DownloadItem& item, bool resuming)
      PLENKOR_REQUIRES(sequence);

  // Transfer callbacks, bound to the track URI and run on the sequence, as
  // the DASH road's.
  void relayData(const URI& uri, const Http::Request& request, std::string data)
      PLENKOR_EXCLUDES(mContext.ledger.sequence());
  void relayStart(const URI& uri, const Http::Request& request, uint64_t rangeStart, uint64_t total)
      PLENKOR_EXCLUDES(mContext.ledger.sequence());
  void relayRequestComplete(const URI& uri, const Http::Request& request, const Error& error)
      PLENKOR_EXCLUDES(mContext.ledger.sequence());
  void relayProgress(const URI& uri, const Http::Request& request, uint64_t received,
                     uint64_t total) PLENKOR_EXCLUDES(mContext.ledger.sequence());

 private:
  using ValueStep = void (ProgressiveDownloadRoad::*)(const URI&, const std::string&);
  using FailureStep = void (ProgressiveDownloadRoad::*)(const URI&, const Error&);
  // Asks the library service about the item's track; the answer runs the
  // step on the download sequence while the engine lives.
  void askLibrary(const DownloadServices::LibraryCall& call, const DownloadItem& item,
                  ValueStep onValue, FailureStep onFailure,
                  std::unique_ptr<Http::RetryPolicy> policy);
  void onDownloadUrl(const URI& uri, const std::string& url)
      PLENKOR_EXCLUDES(mContext.ledger.sequence());
  void onDownloadUrlsError(const URI& uri, const Error& error)
      PLENKOR_EXCLUDES(mContext.ledger.sequence());
  // `item` is the running entry; it may be gone when this returns.
  void startProgressiveDownload(DownloadItem& item, const URI& url)
      PLENKOR_REQUIRES(mContext.ledger.sequence());
  void requestFileName(const DownloadItem& item) PLENKOR_REQUIRES(mContext.ledger.sequence());
  void onFileName(const URI& uri, const std::string& fileName)
      PLENKOR_EXCLUDES(mContext.ledger.sequence());
  void onFileNameError(const URI& uri, const Error& error)
      PLENKOR_EXCLUDES(mContext.ledger.sequence());
  std::shared_ptr<DownloadProgressiveResponseHandler> makeHandler(const URI& uri)
      PLENKOR_REQUIRES(mContext.ledger.sequence());
  std::shared_ptr<DownloadProgressiveDataParser> makeParser(const URI& uri,
                                                            std::shared_ptr<std::ofstream> file);

  const DownloadContext mContext;
  const DownloadConfiguration& mConfig;
  DownloadOutcomes& mOutcomes;
  DownloadPauses& mPauses;
};

}  // namespace plenkor
