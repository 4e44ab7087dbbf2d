/*
 * Answers fragment loads from a maker function for controller tests. load() records the request
 * and passes a Pending to answer(), at once or later through release(), and answer() posts the
 * callback to the IO pool. A load's index in mLoads identifies it throughout, which holds because
 * entries are appended and never removed. mMutex is not held while the maker or a callback runs.
 */
#include "support/FakeFragmentLoader.h"

#include "core/Dispatcher.h"
#include "formats/MediaRequest.h"
#include "network/RetryPolicy.h"

#include <memory>
#include <optional>
#include <utility>

namespace plenkor {
namespace test {

FakeFragmentLoader::FakeFragmentLoader(FragmentMaker maker) : mMaker(std::move(maker)) {}

Http::Request FakeFragmentLoader::load(const FragmentLocator& locator, SuccessCallback onSuccess,
                                       FailureCallback onFailure,
                                       std::unique_ptr<Http::RetryPolicy> /*retryPolicy*/) {
  Http::Request request = createMediaRequest(locator.uri);
  Pending pending{0, std::move(onSuccess), std::move(onFailure), false, Error(Error::kNoError), 0};
  bool holding = false;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    pending.position = mLoads.size();
    // mAnswered is copied as it stands now: two first loads made under hold both record 0, and one
    // made after the first was answered records 1.
    mLoads.push_back(Load{locator, request, mAnswered, false});
    // A queued failure is bound to the load here, not at release, so releasing held loads out of
    // order does not change which one fails.
    if (!mFailures.empty()) {
      pending.fails = true;
      pending.error = mFailures.front().first;
      pending.status = mFailures.front().second;
      mFailures.pop_front();
    }
    holding = mHolding;
    if (holding) mHeld.push_back(pending);
  }
  if (!holding) answer(std::move(pending));
  return request;
}

void FakeFragmentLoader::answer(Pending pending) {
  // Weak, so a queued answer does not keep the loader alive; once it is gone, neither callback
  // runs.
  const std::weak_ptr<FakeFragmentLoader> weak = weak_from_this();
  Dispatcher::post(Dispatcher::kIOThread, [weak, pending = std::move(pending)] {
    const std::shared_ptr<FakeFragmentLoader> self = weak.lock();
    if (!self) return;
    Load load;
    {
      std::lock_guard<std::mutex> lock(self->mMutex);
      self->mLoads[pending.position].answered = true;
      ++self->mAnswered;
      // Copied so that the callbacks run unlocked: one that calls load() again would otherwise
      // lock mMutex twice.
      load = self->mLoads[pending.position];
    }
    if (pending.fails) {
      if (pending.onFailure) pending.onFailure(load.request, pending.error, pending.status);
      return;
    }
    Fragment::Ptr fragment = self->mMaker(load.locator);
    if (pending.onSuccess) pending.onSuccess(load.request, fragment);
  });
}

void FakeFragmentLoader::hold(bool holding) {
  std::lock_guard<std::mutex> lock(mMutex);
  // Changes later loads only; those already in mHeld still need release().
  mHolding = holding;
}

bool FakeFragmentLoader::release(size_t position) {
  std::optional<Pending> found;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mHeld.begin();
    while (it != mHeld.end() && it->position != position) ++it;
    if (it == mHeld.end()) return false;
    found = std::move(*it);
    mHeld.erase(it);
  }
  answer(std::move(*found));
  return true;
}

void FakeFragmentLoader::queueFailure(const Error& error, uint16_t status) {
  std::lock_guard<std::mutex> lock(mMutex);
  mFailures.emplace_back(error, status);
}

std::vector<FakeFragmentLoader::Load> FakeFragmentLoader::loads() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mLoads;
}

size_t FakeFragmentLoader::loadCount() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mLoads.size();
}

}  // namespace test
}  // namespace plenkor
