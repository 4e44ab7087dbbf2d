/*
 * Checks again and again whether the substitutes of downloaded items are still eligible, and
 * reports the items whose substitute is not. checkEligibility loads the pairs, requests the first
 * batch and schedules the next check. A successful answer removes its pairs from
 * mUncheckedSubstitutedPairs and requests the next batch, so the batches of a round follow one
 * another. That map is used only on the IO thread, so answers post their removal there.
 */
#include "services/SubstituteZelnEligibilityFetcher.h"

#include "config/Config.h"
#include "config/SettingsKeys.h"
#include "core/Log.h"
#include "core/ThreadCheck.h"
#include "metrics/SubstituteZelnCountEvent.h"
#include "network/ExponentialRetryPolicy.h"
#include "storage/DownloadStorage.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace plenkor {

namespace {

constexpr const char* kPairMapThreadRule =
    "operations to mUncheckedSubstitutedPairs happen on the IOThread";
// The setting arrives from remote configuration; a period of zero or less
// would start the next check at once, forever.
constexpr int32_t kMinimumPeriodicDelayMinutes = 1;

}  // namespace

// An empty pair source or scheduler is replaced by the download storage and a delayed post to the
// IO thread. A scheduler passed in must also run its tasks on the IO thread, because
// checkEligibility asserts it.
SubstituteZelnEligibilityFetcher::SubstituteZelnEligibilityFetcher(
    RedownloadNeededCallback onRedownloadNeeded, PairSource pairSource, Scheduler scheduler)
    : mRedownloadNeededCallback(std::move(onRedownloadNeeded)),
      mPairSource(pairSource ? std::move(pairSource)
                             : PairSource(&DownloadStorage::getAllSubstituteZelns)),
      mScheduler(scheduler
                     ? std::move(scheduler)
                     : Scheduler([](const boost::posix_time::time_duration& delay, Task task) {
                         Dispatcher::postDelayed(Dispatcher::kIOThread, std::move(task), delay);
                       })) {}

void SubstituteZelnEligibilityFetcher::scheduleCheck() {
  const int32_t minutes = settings::kVoskGetEligibilityDelayMinutes.get();
  ENGINE_LOG(info) << "Scheduling immediate eligibility check to run in: " << minutes;
  // Needs an object already owned by a shared_ptr, so this cannot be called from the constructor.
  // The weak reference lets a fetcher dropped during the delay skip its check.
  std::weak_ptr<SubstituteZelnEligibilityFetcher> weakSelf = shared_from_this();
  mScheduler(boost::posix_time::minutes(minutes), [weakSelf] {
    if (auto self = weakSelf.lock()) self->checkEligibility();
  });
}

void SubstituteZelnEligibilityFetcher::checkEligibility() {
  PLENKOR_ASSERT_THREAD(Dispatcher::kIOThread, kPairMapThreadRule);
  // Replaces whatever an unfinished round left behind.
  mUncheckedSubstitutedPairs = mPairSource();
  // Built for its log line only.
  const SubstituteZelnCountEvent count(static_cast<int64_t>(mUncheckedSubstitutedPairs.size()));
  requestNextBatch();
  scheduleFollowOnCheck();
}

void SubstituteZelnEligibilityFetcher::scheduleFollowOnCheck() {
  const int32_t configured = settings::kVoskPeriodicGetEligibilityDelayMinutes.get();
  // A configured 0 becomes 1 minute, while 30 stays 30. The setting is read again for each round.
  const int32_t minutes = std::max(configured, kMinimumPeriodicDelayMinutes);
  if (configured < kMinimumPeriodicDelayMinutes) {
    ENGINE_LOG(warning) << "Periodic eligibility delay " << configured << " is below "
                        << kMinimumPeriodicDelayMinutes << " minute; using " << minutes;
  }
  ENGINE_LOG(info) << "Scheduling follow on eligibility check to run in: " << minutes;
  std::shared_ptr<SubstituteZelnEligibilityFetcher> self = shared_from_this();
  mScheduler(boost::posix_time::minutes(minutes), [self] { self->checkEligibility(); });
}

int32_t SubstituteZelnEligibilityFetcher::batchSize() {
  const int32_t configured = settings::kVoskBatchSize.get();
  if (configured >= 1) return configured;
  // The setting arrives from remote configuration; a batch needs one entry.
  ENGINE_LOG(warning) << "Eligibility batch size " << configured << " is below 1; using 1";
  return 1;
}

// Sends at most one batch and returns without waiting. The pairs stay in the map until the answer
// is handled.
void SubstituteZelnEligibilityFetcher::requestNextBatch() {
  PLENKOR_ASSERT_THREAD(Dispatcher::kIOThread, kPairMapThreadRule);
  const int32_t size = batchSize();
  if (mUncheckedSubstitutedPairs.empty()) return;
  std::vector<std::string> batch;
  // Answers name substitutes, but the map is keyed by item; this two-way index leads back from one
  // to the other.
  BatchIndex index;
  for (const auto& [item, substitute] : mUncheckedSubstitutedPairs) {
    batch.push_back(substitute);
    // A pair that repeats an item or a substitute of the batch stays out of
    // the index; its substitute is still sent.
    if (index.left.find(item) == index.left.end() &&
        index.right.find(substitute) == index.right.end()) {
      // If items 1 and 2 share substitute 9, only item 1 is indexed. The answer removes item 1,
      // and item 2 goes out with 9 in a later batch.
      index.insert(BatchIndex::value_type(item, substitute));
    }
    const size_t sent = batch.size();
    // Sends when the batch is full or the map is used up. Five pairs with a size of 2 go out as 2,
    // 2 and 1, one batch per call.
    if (sent != mUncheckedSubstitutedPairs.size() && sent % static_cast<size_t>(size) != 0)
      continue;

    std::weak_ptr<SubstituteZelnEligibilityFetcher> weakSelf = shared_from_this();
    Vosk(Config::getEndpoints())
        .getEligibility(
            batch,
            [weakSelf, index](const Vosk::ResultMap& results) {
              if (auto self = weakSelf.lock()) self->onEligibilityResult(index, results);
            },
            [weakSelf](const Error& error) {
              if (auto self = weakSelf.lock()) self->onEligibilityFailure(error);
            },
            std::make_unique<Http::ExponentialRetryPolicy>());
    return;
  }
}

// Works only on its arguments and leaves the map alone, as it may run on another thread than the
// IO thread.
void SubstituteZelnEligibilityFetcher::onEligibilityResult(const BatchIndex& index,
                                                           const Vosk::ResultMap& results) {
  ENGINE_LOG(debug) << "Vosk::getEligibility call succeeded";
  for (const auto& [substitute, eligible] : results) {
    ENGINE_LOG(debug) << "zeln eligibility for substitute zeln: " << substitute
                      << ", result: " << (eligible ? 1 : 0);
    if (eligible) continue;
    const auto pair = index.right.find(substitute);
    // Without an index entry the item is unknown, so there is nothing to report.
    if (pair == index.right.end()) continue;
    // The host and the coordinator know the download by its item identifier.
    if (mRedownloadNeededCallback) {
      mRedownloadNeededCallback(pair->second, Error(Error::kContentRefreshRequired));
    }
  }
  std::shared_ptr<SubstituteZelnEligibilityFetcher> self = shared_from_this();
  Dispatcher::post(Dispatcher::kIOThread,
                   [self, index, results] { self->removeCheckedPairs(index, results); });
}

void SubstituteZelnEligibilityFetcher::removeCheckedPairs(const BatchIndex& index,
                                                          const Vosk::ResultMap& results) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kIOThread, kPairMapThreadRule);
  for (const auto& result : results) {
    const auto pair = index.right.find(result.first);
    // Removes the pair whether or not it was eligible; the map tracks what is unchecked.
    if (pair != index.right.end()) mUncheckedSubstitutedPairs.erase(pair->second);
  }
  // Continues the round; an empty map ends it.
  requestNextBatch();
}

// Requests no further batch. The follow-on check is already scheduled and loads all pairs afresh.
void SubstituteZelnEligibilityFetcher::onEligibilityFailure(const Error& error) {
  ENGINE_LOG(error) << "Vosk::getEligibility call failed with error: " << error
                    << " wait for next periodic sync to do this again";
}

}  // namespace plenkor
