// Writes the body of an owned-content download into its one file, across the
// requests that continue it, and reports whole percents and each outcome.
#pragma once

#include <atomic>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "core/Error.h"
#include "core/URI.h"
#include "network/Request.h"

namespace plenkor {

// One parser serves one download for its whole life: the engine opens the
// destination file, makes the parser and names each request with setRequest
// before sending it; callbacks of any other request are dropped. Runs on the
// download sequence; finishRequest moves itself there.
class DownloadProgressiveDataParser
    : public std::enable_shared_from_this<DownloadProgressiveDataParser> {
 public:
  using ProgressCallback = std::function<void(const URI&, float, const Http::Request&)>;
  using CompletionCallback = std::function<void(const Error&)>;

  DownloadProgressiveDataParser(const URI& uri, std::shared_ptr<std::ofstream> file,
                                ProgressCallback progressCallback,
                                CompletionCallback completionCallback);

  // Only the current request changes: counts, mark and file stay.
  void setRequest(const Http::Request& request);

  // The body of the request starts at byte rangeStart of a file of `total`
  // bytes (0: unknown).
  void onStart(const Http::Request& request, int64_t rangeStart, int64_t total);
  void onData(const std::string& bytes, const Http::Request& request);
  void onProgress(uint64_t received, uint64_t total, const Http::Request& request);
  void onRequestComplete(const Http::Request& request, const Error& error);

  // Puts what the stream still buffers into the file and closes it, so that
  // the file's size on disk is where a continuation starts; a later request
  // writes through a new stream and parser. Called on the download sequence.
  void closeFile();

  // The bytes the file holds and its complete size, as the parser counts them.
  uint64_t getWrittenBytes() const { return mWrittenBytes.load(); }
  uint64_t getTotalBytes() const { return mTotalBytes.load(); }
  bool isDownloadCompleted() const { return mDownloadCompleted.load(); }

 private:
  bool isCurrent(const Http::Request& request, const char* what) const;
  void finishRequest(const Http::Request& request, const Error& error);
  void updateClientProgress(uint64_t done, uint64_t total, const Http::Request& request);

  const URI mUri;
  const std::shared_ptr<std::ofstream> mFile;
  Http::Request mRequest;
  std::atomic<bool> mDownloadCompleted{false};
  std::atomic<uint64_t> mTotalBytes{0};
  std::atomic<uint64_t> mWrittenBytes{0};
  ProgressCallback mProgressCallback;
  CompletionCallback mCompletionCallback;
};

}  // namespace plenkor
