// Downloads one progressive track (a plain audio file over HTTP) range by
// range, demuxes it as it arrives and cuts the audio packets into fragments of
// the planned durations.
//
// The parser keeps the ranges and their byte counts, and owns the two jobs
// between the bytes and the fragments: a ProgressiveOpenGate decides when the
// head can be opened (rearranging, in memory, a file whose moov box lies
// behind its media data; downloading small files, and files that cannot be
// rearranged, whole), and a ProgressiveFragmentCutter cuts the packets into
// fragments.
//
// Threads: all state belongs to the IO pool; the operations below run there
// unless said otherwise, and the signals are raised there. The listener
// operations are called on the HTTP client's thread and post to the IO pool.
// Always held by a shared pointer.
#pragma once

#include "core/Clock.h"
#include "core/Error.h"
#include "core/TrackURI.h"
#include "core/URI.h"
#include "decode/Fragment.h"
#include "decode/FragmentLocator.h"
#include "network/Request.h"
#include "streaming/ProgressiveDataListener.h"

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/function.hpp>
#include <boost/signals2/signal.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace plenkor {

class ProgressiveFragmentBuilder;
class ProgressiveFragmentCutter;
class ProgressiveIOContextBuffer;
class ProgressiveOpenGate;

class ProgressiveFragmentParser : public ProgressiveDataListener {
 public:
  using Ptr = std::shared_ptr<ProgressiveFragmentParser>;
  using RangeCallback = boost::function<void()>;
  // Reads the settings and makes the buffer, its I/O context and the builder.
  // The clock's wall time, to the second, paces the URL refreshes; it must
  // outlive this.
  ProgressiveFragmentParser(const TrackURI& trackUri, const URI& streamUrl,
                            const Clock& clock = systemClock());
  ~ProgressiveFragmentParser() override;

  ProgressiveFragmentParser(const ProgressiveFragmentParser&) = delete;
  ProgressiveFragmentParser& operator=(const ProgressiveFragmentParser&) = delete;

  // Moves the download and the builder to the fragment the locator describes
  // (index, startTimeMs, rangeStart, firstPacketPts as recorded from a raised
  // fragment) and asks for the range from there.
  void loadFragment(const FragmentLocator& request, RangeCallback onRangeComplete);
  // Asks for the next range, of at most `maxBytes` (0: the fetch size); the
  // callback runs when it has been received in full. Nothing is asked for,
  // and the callback runs at once, when every byte has been asked for.
  void requestNextRange(RangeCallback onRangeComplete, uint64_t maxBytes = 0);
  bool isRequestInProgress() const;
  // Any thread: a request is on its way that ends in bytes, a completion or
  // a failure of its own.
  bool isTransferInFlight() const { return mTransferInFlight.load(); }
  // IO pool: the file's bytes per second of audio once it is open and its
  // size and duration are known; 0 before.
  uint64_t bytesPerSecond() const;
  // Any thread.
  bool isDownloadComplete() const { return mDownloadComplete.load(); }
  // With resume, the download continues from the bytes already received.
  void updateStreamUrl(const URI& streamUrl, bool resume, RangeCallback onRangeComplete);
  // Any thread, while the parser's signals are not being raised elsewhere.
  void disconnectAll();

  // Listener operations (HTTP client's thread): copy and post to the IO pool.
  void onStreamSize(int64_t size, uint32_t requestId) override;
  void onData(const Http::ByteRange& bytes, uint32_t requestId,
              const TrackComponentFetchResults& fetchResults) override;
  void onRequestComplete(uint32_t requestId) override;
  void onRequestFailed(const Error& error, uint32_t requestId) override;
  // Stored at once, on the caller's thread.
  void setRangeSupported(bool supported) override;
  // Taken when a stream-answer callback is set: it runs on the HTTP
  // client's thread with the stream scheme.
  bool onStreamAnswer(const std::string& scheme) override;
  // Who plays an answer that is a stream's list as that stream; set before
  // the first request.
  void setStreamAnswerCallback(std::function<void(const std::string&)> callback) {
    mStreamAnswerCallback = std::move(callback);
  }

  // The most bytes the parser's buffer held at once (IO pool).
  uint64_t getPeakBufferedBytes() const;
  // FFmpeg's I/O buffer size (IO pool).
  int32_t getIOBufferSize() const;

  // A finished fragment, or an error fragment (no codec context).
  boost::signals2::signal<void(const std::shared_ptr<Fragment>&)> mFragmentSignal;
  // The fragment being cut as far as it has arrived (hasMoreToFollow), each
  // time it gained packets; the fragment itself follows on mFragmentSignal.
  boost::signals2::signal<void(const std::shared_ptr<Fragment>&)> mSnapshotSignal;
  // (file duration ms, fragment duration ms), once the file is open.
  boost::signals2::signal<void(int64_t, int64_t)> mDurationSignal;
  boost::signals2::signal<void()> mDownloadCompleteSignal;
  // Always true: the streaming URL was refused and should be refreshed.
  boost::signals2::signal<void(bool)> mRefreshUrlSignal;

 private:
  std::shared_ptr<ProgressiveFragmentParser> self();

  // IO-pool handlers of the listener operations.
  void handleStreamSize(int64_t size, uint32_t requestId);
  void handleData(const std::string& bytes, uint32_t requestId,
                  const TrackComponentFetchResults& fetchResults);
  void handleRequestComplete(uint32_t requestId);
  void handleRequestFailed(const Error& error, uint32_t requestId);

  // Requests.
  void sendRangeRequest(uint64_t start, uint64_t length, uint32_t requestId);
  // A new request; both byte counters start at `counterStart`.
  void requestRange(uint32_t start, uint32_t length, uint32_t counterStart);
  uint64_t nextRangeLength() const;
  // The most bytes a range may have: the owner's last limit within the fetch size.
  uint64_t rangeLimit() const;
  void restartFromReceived(RangeCallback onRangeComplete);
  uint64_t streamSize() const;
  void updateDownloadComplete();
  // Every packet of the open file lies within the bytes received, though
  // the answer announced more: what is missing is no audio.
  bool holdsAllMediaData() const;
  // The file is as long as the bytes received: the rest is read to its end.
  void endStreamAtReceived();
  // The same, and the download is over: nothing more is asked for.
  void endDownloadAtReceived();
  // The body bytes of the current request that belong in the buffer: all of
  // them with ranges honoured; the asked span of a whole-file answer otherwise.
  bool trimToRequestedSpan(const uint8_t*& begin, size_t& count);

  // Opens the builder when the head allows it and reads the packets buffered.
  void processBufferedData(const TrackComponentFetchResults& fetchResults);

  // Opening.
  void openBuilder();
  // Reports the failure (posted, as a failed request's is) and stops reading
  // and downloading: nothing later can mend it.
  void fail(const Error& error);
  // Without a stated length the file can only be opened whole, once it has
  // ended; true (after failing) when more has arrived than a whole file may
  // hold.
  bool exceedsUnstatedLengthBound();

  // Before a failure is told: opens a file that was not open yet on the
  // bytes that arrived, so that their audio is heard first.
  void openWithWhatArrived();
  void emitErrorFragment(const Error& error);

  uint64_t mFetchSizeBytes;
  std::atomic<bool> mRangeSupported{true};
  uint32_t mRequestId = 0;
  uint64_t mBytesReceived = 0;
  uint64_t mBytesRequested = 0;
  // The most bytes the owner last let a range have (0: the fetch size).
  uint64_t mRangeLimit = 0;
  std::atomic<bool> mTransferInFlight{false};
  std::atomic<bool> mDownloadComplete{false};
  std::function<void(const std::string&)> mStreamAnswerCallback;
  // Only the parser holds the builder; its format context reads through the
  // buffer's I/O context, so it goes first.
  std::unique_ptr<ProgressiveFragmentBuilder> mFragmentBuilder;
  URI mStreamUrl;
  TrackURI mTrackUri;
  std::shared_ptr<ProgressiveIOContextBuffer> mIOContextBuffer;
  std::unique_ptr<ProgressiveOpenGate> mOpenGate;
  std::unique_ptr<ProgressiveFragmentCutter> mCutter;
  RangeCallback mCompletionCallback;
  boost::posix_time::ptime mLastUrlRefresh;
  uint32_t mRetryRefreshIntervalSec;
  // A failure was reported that more bytes cannot mend (open or read).
  bool mFailed = false;
  // Opening failed with all it needed: the head is no playable file.
  bool mOpenFailed = false;
  // The newest request until it has completed or failed.
  std::optional<Http::Request> mRequestInFlight;
  // Answers in a row that broke off before their end: past a few, the rest
  // of the file never arrives, and the track fails instead of asking again.
  int mBrokenAnswers = 0;
  // The bytes received when the current request went out: an answer that
  // broke off before bringing one more (after the transport's own retry)
  // would only break off again, and the track fails instead of stalling.
  uint64_t mReceivedAtSend = 0;

  // Where the current request's bytes lie in the file, and how many body
  // bytes of its answer have been seen: a server that ignores Range answers
  // with the whole file, from which only the asked span is kept.
  uint64_t mRequestStart = 0;
  uint64_t mRequestEnd = 0;  // exclusive; 0 while the size was unknown
  uint64_t mBodyBytesSeen = 0;
  // The length the first answer that told one gave the file.
  std::optional<int64_t> mAnnouncedSize;
  const Clock& mClock;
};

}  // namespace plenkor
