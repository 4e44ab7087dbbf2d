// Runs a snapshot refresh when it goes out of scope, so that every way out of
// a change (its early returns included) leaves the queries' snapshot current.
#pragma once

#include <functional>

namespace plenkor {

class ScopedRefresh {
 public:
  explicit ScopedRefresh(const std::function<void()>& refresh) : mRefresh(refresh) {}
  ~ScopedRefresh() { mRefresh(); }
  ScopedRefresh(const ScopedRefresh&) = delete;
  ScopedRefresh& operator=(const ScopedRefresh&) = delete;

 private:
  const std::function<void()>& mRefresh;
};

}  // namespace plenkor
