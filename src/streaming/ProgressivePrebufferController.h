// The prebuffer controller of a progressive track: one audio file downloaded
// in byte ranges while it plays. The track's ProgressiveFragmentParser turns
// the arriving bytes into fragments; this controller keeps them in the
// buffer, asks for the next range while less than the initial target is
// buffered, moves the download when playback asks for a fragment that is not
// buffered (a seek), records every fragment in the ProgressiveManifest so that
// a later seek starts at the right byte, and hands a refreshed streaming URL
// to the parser.
//
// Threads: the controller's state belongs to the main thread; every call into
// the parser (except isDownloadComplete and disconnectAll) is posted to the IO
// thread, and the parser's signals are moved to the main thread. Every task
// and handler holds a weak reference, so a late one for a gone controller does
// nothing. Always owned by a shared pointer.
#pragma once

#include "core/Error.h"
#include "core/TrackURI.h"
#include "decode/Fragment.h"
#include "streaming/PrebufferController.h"

#include <boost/signals2/connection.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace plenkor {

class ProgressiveFragmentParser;
class ProgressiveManifest;
class TrackManifest;

class ProgressivePrebufferController : public PrebufferController {
 public:
  // The targets and the next-track threshold come from the prebuffer settings.
  // The arrival of audio is timed on `clock`, which must outlive this.
  ProgressivePrebufferController(const TrackURI& uri,
                                 const std::shared_ptr<TrackManifest>& manifest,
                                 const std::shared_ptr<ProgressiveFragmentParser>& parser,
                                 const Clock& clock = systemClock());
  ~ProgressivePrebufferController() override;

  // Connects the parser's signals; the packet reader calls it once, before it
  // asks for the first fragment.
  void initialize() override;
  // Main thread. A fragment that is not buffered starts its load and answers
  // kStalling.
  Error getFragment(int32_t index, Fragment::Ptr& fragment) override;
  Error nextFragment(Fragment::Ptr& fragment) override;
  // What is buffered ahead of the reader: a fragment still being cut counts
  // only with the packets the reader has not taken yet.
  int64_t getBufferedDurationMs() const override;
  // Main thread. A seek near the start of a fragment that is not buffered
  // loads from the fragment before, kept to warm the decoder up: the target
  // may lie in the first packet, which sounds as in a decode from the start
  // only after the packet before it.
  Error getFragmentForSeek(int32_t index, int64_t targetMs, Fragment::Ptr& fragment) override;
  // The fragment before the one a seek went to, parsed on the way there.
  Fragment::Ptr getWarmupFragment(int32_t index, int32_t qualityIndex) override;
  // For a seek past what is mapped: the download goes on from the last
  // fragment buffered, and the last whole one is kept as the warm-up of the
  // next.
  void clearBuffer() override;
  // Main thread: gives the parser the manifest's streaming URL; with reload
  // the download continues from the bytes received.
  void setManifest(const std::shared_ptr<TrackManifest>& manifest, bool reload) override;
  // Any thread: the whole file has arrived.
  bool isBufferedToEnd() const override;
  bool loadsPastAFailedFragment() const override { return false; }
  // Main thread: asks for the next range while less than the initial target
  // duration (never more than the maximum) is buffered in whole fragments;
  // the range holds about what is missing.
  void loadMoreIfNeeded() override;
  // Any thread: the parser's transfer is under way.
  bool isRequestInFlight() const override;
  // Drops a failure fragment at the end of the buffer and continues the
  // download from the bytes received.
  void retryPendingFragment() override;
  // Main thread: each fragment the parser raises.
  virtual void onFragmentParsed(Fragment::Ptr fragment);
  // Main thread: the fragment being cut, as far as it has arrived; it takes
  // the place of the one before it in the buffer, so that its packets can be
  // played before it is whole.
  void onSnapshotParsed(const Fragment::Ptr& snapshot);

 protected:
  // The start waits for a second of audio and for the rate it arrives at to
  // keep ahead of playback over the next download; rebuffers and the rest
  // are the base's.
  bool isBufferReady() const override;

 private:
  std::weak_ptr<ProgressivePrebufferController> weakSelf();
  std::shared_ptr<ProgressiveManifest> progressiveManifest() const;
  // The parser's range callback: runs loadMoreIfNeeded on the main thread.
  std::function<void()> rangeLoadedCallback();
  // Posts work on the parser to the IO thread; dropped when the controller is gone.
  void postToParser(std::function<void(ProgressiveFragmentParser&)> work);

  // Keeps `fragment` as a seek's warm-up: only a whole one, without a
  // failure.
  void keepAsWarmup(const Fragment::Ptr& fragment);
  int64_t loadTargetMs() const;
  // What the buffer holds in whole fragments: ranges are paced by these, the
  // fragment still being cut being the range's own.
  int64_t wholeFragmentsBufferedMs() const;
  // Buffers a fragment or a snapshot, in the place of an earlier snapshot
  // of it; only the audio new to the buffer counts as arrived.
  void bufferArrived(const Fragment::Ptr& fragment);
  // The reader took `fragment`: what it holds of a fragment still being cut.
  void noteTaken(const Fragment::Ptr& fragment);
  // Whether the audio arriving at the rate measured since the start keeps
  // the buffer from running dry while `needMs` more arrive.
  bool arrivalCoversNextDownload(int64_t bufferedMs, int64_t needMs) const;
  void loadNextRange(int64_t wantedMs);
  void onRangeLoaded();
  void onFragmentRequestFailed(const Error& error);
  void onDurationKnown(int64_t durationMs, int64_t fragmentDurationMs);
  void onDownloadComplete();

  // The initial target: ranges are paced by it, not by a grown target.
  const int64_t mInitialTargetDurationMs;
  std::shared_ptr<ProgressiveFragmentParser> mFragmentParser;
  std::vector<boost::signals2::scoped_connection> mParserConnections;
  // The fragment still being cut whose snapshot the reader holds, and the
  // audio that snapshot held.
  struct HeldSnapshot {
    int32_t index;
    int64_t durationMs;
  };
  std::optional<HeldSnapshot> mHeldSnapshot;
  // The reader has met the failure that ended the download: the track fails
  // on it, and nothing may ask for the file again (a notice that the network
  // is back would otherwise fetch what no one plays).
  bool mFailureTaken = false;
  // The arrival of audio before the start: when the first came (its own
  // audio says nothing of the rate), and how much came after it.
  std::optional<int64_t> mFirstArrivalMs;
  int64_t mArrivedSinceFirstMs = 0;
  // The fragment to be kept as a seek's warm-up when it is parsed, and the
  // one kept: parsed on the way to a seek's fragment, not played.
  std::optional<int32_t> mWarmupIndex;
  Fragment::Ptr mSeekWarmup;
};

}  // namespace plenkor
