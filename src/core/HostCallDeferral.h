// The rule that no lock of the engine is held while the host is called: an
// event handler runs under the engine's lifetime lock, so the host calls it
// makes are kept on its thread and made once the lock is released.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace plenkor {

// Collects the host calls made while it lives.
class HostCallDeferral {
 public:
  explicit HostCallDeferral(std::vector<std::function<void()>>& calls);
  ~HostCallDeferral();
  HostCallDeferral(const HostCallDeferral&) = delete;
  HostCallDeferral& operator=(const HostCallDeferral&) = delete;

 private:
  std::vector<std::function<void()>>* mPrevious;
};

// Makes one host listener call: an exception it throws is logged with
// `description`, never passed on; inside a HostCallDeferral the call is kept
// and made when the deferral's owner releases its lock.
void notifyClient(const std::function<void()>& call, const std::string& description);

}  // namespace plenkor
