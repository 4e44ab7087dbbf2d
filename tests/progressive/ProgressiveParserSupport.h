// Shared pieces of the progressive parser tests: decoding fragments and whole
// files to PCM for comparison, and a run of the parser against the loopback
// service driven as its prebuffer controller drives it.
#pragma once

#include "decode/Fragment.h"
#include "decode/FragmentLocator.h"
#include "streaming/ProgressiveFragmentParser.h"
#include "support/FunctionClock.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/signals2/connection.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace plenkor {
namespace test {

// Decoded audio as interleaved 32-bit floats.
struct DecodedAudio {
  int channels = 0;
  int64_t samples = 0;  // per channel
  std::string pcm;
  bool failed = false;

  uint64_t checksum() const;
};

// Decodes the fragments' packets in order with their shared decoder context.
DecodedAudio decodeFragments(const std::vector<std::shared_ptr<Fragment>>& fragments);
// Decodes the file straight from its path with FFmpeg: the reference.
DecodedAudio decodeFileDirect(const std::string& path);

// The raised fragment as a locator, recorded as the prebuffer controller does.
FragmentLocator locatorOf(const Fragment& fragment, const URI& streamUrl);

// A parser downloading one URL, with everything it signalled recorded.
// Requests follow one another as the prebuffer controller asks for them: the
// next range once the last has completed, until the download is complete.
class ParserRun {
 public:
  ParserRun(const std::string& url, bool continueRanges = true);
  ~ParserRun();
  ParserRun(const ParserRun&) = delete;
  ParserRun& operator=(const ParserRun&) = delete;

  // Asks for the first range (on the IO pool).
  void start();
  // Moves the parser to the fragment, continuing range after range from there.
  void seekTo(const FragmentLocator& locator);
  // Runs fn with the parser on the IO pool and waits for it.
  void onParser(const std::function<void(ProgressiveFragmentParser&)>& fn);
  // The parser's URL-refresh clock reads this time.
  void setNow(const boost::posix_time::ptime& now);

  // Waits (up to the pool time-out) until the condition over the recorded
  // events holds; false on time-out.
  bool waitUntil(const std::function<bool()>& condition);
  bool waitForCompletion() {
    return waitUntil([this] { return completions > 0; });
  }

  std::shared_ptr<ProgressiveFragmentParser> parser;
  URI url;

  // Recorded under `mutex`.
  std::mutex mutex;
  std::vector<std::shared_ptr<Fragment>> fragments;
  std::vector<Error> errors;
  // "fragment", "error", "refresh", "complete", "duration" in the order raised.
  std::vector<std::string> events;
  int completions = 0;
  int refreshes = 0;
  int64_t durationMs = -1;
  int64_t fragmentDurationMs = -1;

  // A copy under the lock.
  std::vector<std::shared_ptr<Fragment>> fragmentsSoFar();

 private:
  ProgressiveFragmentParser::RangeCallback rangeCallback();

  bool mContinueRanges;
  std::condition_variable mChanged;
  std::mutex mClockMutex;
  boost::posix_time::ptime mNow;
  // The parser's wall clock: mNow.
  const FunctionClock mParserClock{
      {}, [this] {
        std::lock_guard<std::mutex> lock(mClockMutex);
        return (mNow - boost::posix_time::ptime(boost::gregorian::date(1970, 1, 1)))
            .total_milliseconds();
      }};
  std::vector<boost::signals2::scoped_connection> mConnections;
};

}  // namespace test
}  // namespace plenkor
