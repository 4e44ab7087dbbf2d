// The road of an owned-content (file) download: the download URL and the
// file name from the library service, the file transfer whose callbacks are
// relayed to the item's parser, and its resumption from the size of the
// partial file.
//
// Threads: as the DASH road: steps on the IO pool under the ledger's lock,
// callbacks held weakly and posted to the IO pool.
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
      PLENKOR_EXCLUDES(mContext.ledger.lock());
  // The forms of the two steps above for a step, of any job, that holds the
  // ledger's lock: `held` is that lock (DownloadLedger::assertHeld).
  void requestDownloadUrlsLocked(const DownloadLedger::Lock& held, const DownloadItem& item)
      PLENKOR_REQUIRES(held);
  void resumePartialDownloadLocked(const DownloadLedger::Lock& held, const DownloadItem& item,
                                   bool resuming) PLENKOR_REQUIRES(held);

  // Transfer callbacks, bound to the track URI and run on the IO pool, as
  // the DASH road's.
  void relayData(const URI& uri, const Http::Request& request, std::string data)
      PLENKOR_EXCLUDES(mContext.ledger.lock());
  void relayStart(const URI& uri, const Http::Request& request, uint64_t rangeStart, uint64_t total)
      PLENKOR_EXCLUDES(mContext.ledger.lock());
  void relayRequestComplete(const URI& uri, const Http::Request& request, const Error& error)
      PLENKOR_EXCLUDES(mContext.ledger.lock());
  void relayProgress(const URI& uri, const Http::Request& request, uint64_t received,
                     uint64_t total) PLENKOR_EXCLUDES(mContext.ledger.lock());

 private:
  using ValueStep = void (ProgressiveDownloadRoad::*)(const URI&, const std::string&);
  using FailureStep = void (ProgressiveDownloadRoad::*)(const URI&, const Error&);
  // Asks the library service about the item's track; the answer runs the
  // step on the IO pool while the engine lives.
  void askLibrary(const DownloadServices::LibraryCall& call, const DownloadItem& item,
                  ValueStep onValue, FailureStep onFailure,
                  std::unique_ptr<Http::RetryPolicy> policy);
  void onDownloadUrl(const URI& uri, const std::string& url)
      PLENKOR_EXCLUDES(mContext.ledger.lock());
  void onDownloadUrlsError(const URI& uri, const Error& error)
      PLENKOR_EXCLUDES(mContext.ledger.lock());
  // `item` is the running entry; it may be gone when this returns.
  void startProgressiveDownload(DownloadItem& item, const URI& url)
      PLENKOR_REQUIRES(mContext.ledger.lock());
  void requestFileName(const DownloadItem& item) PLENKOR_REQUIRES(mContext.ledger.lock());
  void onFileName(const URI& uri, const std::string& fileName)
      PLENKOR_EXCLUDES(mContext.ledger.lock());
  void onFileNameError(const URI& uri, const Error& error) PLENKOR_EXCLUDES(mContext.ledger.lock());
  std::shared_ptr<DownloadProgressiveResponseHandler> makeHandler(const URI& uri)
      PLENKOR_REQUIRES(mContext.ledger.lock());
  std::shared_ptr<DownloadProgressiveDataParser> makeParser(const URI& uri,
                                                            std::shared_ptr<std::ofstream> file);

  const DownloadContext mContext;
  const DownloadConfiguration& mConfig;
  DownloadOutcomes& mOutcomes;
  DownloadPauses& mPauses;
};

}  // namespace plenkor
