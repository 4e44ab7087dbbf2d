// Re-checks, a few minutes after it starts and then once a day, whether the
// substitutes delivered in place of downloaded items are still eligible in
// high quality, and names each item whose substitute is not.
//
// The pairs (item identifier, substitute identifier) come from download
// storage at every check and go to the eligibility service in batches, one
// at a time: a batch is sent only once the previous one's results have been
// processed. The fetcher neither edits download storage nor removes
// anything: the callback decides.
//
// Thread: IO for the checks and the pair map; the callback is called on the
// thread that delivers the eligibility answer.
#pragma once

#include "core/Dispatcher.h"
#include "core/Error.h"
#include "services/Vosk.h"

#include <boost/bimap.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace plenkor {

class SubstituteZelnEligibilityFetcher
    : public std::enable_shared_from_this<SubstituteZelnEligibilityFetcher> {
 public:
  // The item identifier (under which the download was requested and is
  // known) and kContentRefreshRequired.
  using RedownloadNeededCallback = std::function<void(const std::string&, const Error&)>;
  // Every stored pair, ordered by item identifier.
  using PairSource = std::function<std::map<std::string, std::string>()>;
  // Runs the task on the IO pool once the delay has passed.
  using Scheduler = std::function<void(const boost::posix_time::time_duration&, Task)>;

  // Without a source the pairs come from DownloadStorage::getAllSubstituteZelns;
  // without a scheduler the tasks go to Dispatcher::postDelayed.
  explicit SubstituteZelnEligibilityFetcher(RedownloadNeededCallback onRedownloadNeeded,
                                            PairSource pairSource = {}, Scheduler scheduler = {});

  // Schedules the first check; called once, on the IO thread, by the creator.
  void scheduleCheck();

 private:
  // Left: item identifier; right: substitute identifier.
  using BatchIndex = boost::bimap<std::string, std::string>;

  void checkEligibility();
  void scheduleFollowOnCheck();
  void requestNextBatch();
  void onEligibilityResult(const BatchIndex& index, const Vosk::ResultMap& results);
  void onEligibilityFailure(const Error& error);
  void removeCheckedPairs(const BatchIndex& index, const Vosk::ResultMap& results);
  // The configured batch size, at least 1.
  static int32_t batchSize();

  RedownloadNeededCallback mRedownloadNeededCallback;
  // The pairs of the current pass not yet checked. IO thread only.
  std::map<std::string, std::string> mUncheckedSubstitutedPairs;
  PairSource mPairSource;
  Scheduler mScheduler;
};

}  // namespace plenkor
