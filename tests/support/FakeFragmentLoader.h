// A fragment loader for controller tests: every load is recorded and answered
// on the IO pool, as a network loader answers from its HTTP thread. Answers
// go out at once, or wait while the loader holds them until the test lets
// each one go. A queued failure answers the next load instead of a fragment.
#pragma once

#include "core/Error.h"
#include "decode/Fragment.h"
#include "decode/FragmentLocator.h"
#include "formats/FragmentLoader.h"
#include "network/Request.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace plenkor {
namespace test {

class FakeFragmentLoader : public FragmentLoader,
                           public std::enable_shared_from_this<FakeFragmentLoader> {
 public:
  // Makes the fragment a locator stands for; called on the IO pool.
  using FragmentMaker = std::function<Fragment::Ptr(const FragmentLocator&)>;

  struct Load {
    FragmentLocator locator;
    Http::Request request;
    // How many earlier loads had been answered when this one was made.
    size_t answeredBefore = 0;
    bool answered = false;
  };

  // Always owned by a shared pointer: answers hold it weakly.
  explicit FakeFragmentLoader(FragmentMaker maker);

  Http::Request load(const FragmentLocator& locator, SuccessCallback onSuccess,
                     FailureCallback onFailure,
                     std::unique_ptr<Http::RetryPolicy> retryPolicy) override;

  // While holding, answers wait for release(). Any thread.
  void hold(bool holding);
  // Answers the held load made at that position (in load order); false when
  // none is held there. The answer is posted to the IO pool.
  bool release(size_t position);
  // The next load is answered with this failure instead of a fragment.
  void queueFailure(const Error& error, uint16_t status);

  std::vector<Load> loads() const;
  size_t loadCount() const;

 private:
  struct Pending {
    size_t position;
    SuccessCallback onSuccess;
    FailureCallback onFailure;
    bool fails;
    Error error;
    uint16_t status;
  };
  void answer(Pending pending);

  FragmentMaker mMaker;
  mutable std::mutex mMutex;
  bool mHolding = false;
  size_t mAnswered = 0;
  std::vector<Load> mLoads;
  std::vector<Pending> mHeld;
  std::deque<std::pair<Error, uint16_t>> mFailures;
};

}  // namespace test
}  // namespace plenkor
