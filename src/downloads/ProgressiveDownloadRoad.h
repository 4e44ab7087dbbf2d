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
      PLENKOR_REQUIRES(DownloadSequence::current);
  // The forms of the two steps above for a step, of any job, on the
  // download sequence.
  void requestDownloadUrls(const DownloadItem& item) PLENKOR_REQUIRES(DownloadSequence::current);
  void resumePartialDownloadOnSequence(const DownloadItem& item, bool resuming)
      PLENKOR_REQUIRES(DownloadSequence::current);

  // Transfer callbacks, bound to the track URI and run on the sequence, as
  // the DASH road's.
  void relayData(const URI& uri, const Http::Request& request, std::string data)
      PLENKOR_REQUIRES(DownloadSequence::current);
  void relayStart(const URI& uri, const Http::Request& request, uint64_t rangeStart, uint64_t total)
      PLENKOR_REQUIRES(DownloadSequence::current);
  void relayRequestComplete(const URI& uri, const Http::Request& request, const Error& error)
      PLENKOR_REQUIRES(DownloadSequence::current);
  void relayProgress(const URI& uri, const Http::Request& request, uint64_t received,
                     uint64_t total) PLENKOR_REQUIRES(DownloadSequence::current);

 private:
  using ValueStep = void (ProgressiveDownloadRoad::*)(const URI&, const std::string&);
  using FailureStep = void (ProgressiveDownloadRoad::*)(const URI&, const Error&);
  // Asks the library service about the item's track; the answer runs the
  // step on the download sequence while the engine lives.
  void askLibrary(const DownloadServices::LibraryCall& call, const DownloadItem& item,
                  ValueStep onValue, FailureStep onFailure,
                  std::unique_ptr<Http::RetryPolicy> policy);
  void onDownloadUrl(const URI& uri, const std::string& url)
      PLENKOR_REQUIRES(DownloadSequence::current);
  void onDownloadUrlsError(const URI& uri, const Error& error)
      PLENKOR_REQUIRES(DownloadSequence::current);
  // `item` is the running entry; it may be gone when this returns.
  // Steps on the running entry itself, which the ledger runs them on.
  void startProgressiveDownload(DownloadItem& item, const URI& url)
      PLENKOR_REQUIRES(DownloadSequence::current);
  void resumeEntry(DownloadItem& pending, bool resuming)
      PLENKOR_REQUIRES(DownloadSequence::current);
  void requestFileName(const DownloadItem& item) PLENKOR_REQUIRES(DownloadSequence::current);
  void onFileName(const URI& uri, const std::string& fileName)
      PLENKOR_REQUIRES(DownloadSequence::current);
  void onFileNameError(const URI& uri, const Error& error)
      PLENKOR_REQUIRES(DownloadSequence::current);
  std::shared_ptr<DownloadProgressiveResponseHandler> makeHandler(const URI& uri)
      PLENKOR_REQUIRES(DownloadSequence::current);
  std::shared_ptr<DownloadProgressiveDataParser> makeParser(const URI& uri,
                                                            std::shared_ptr<std::ofstream> file);

  const DownloadContext mContext;
  const DownloadConfiguration& mConfig;
  DownloadOutcomes& mOutcomes;
  DownloadPauses& mPauses;
};

}  // namespace plenkor
