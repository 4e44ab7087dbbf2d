// The policy of offline downloads: the streaming policy with its own deadline.
#pragma once

#include "network/StreamingRetryPolicy.h"

#include <cstdint>

namespace plenkor {
namespace Http {

class DownloadRetryPolicy : public StreamingRetryPolicy {
 public:
  DownloadRetryPolicy();

 protected:
  // A file takes as long as the link needs; only silence ends it.
  int64_t defaultAttemptDeadlineMs() const override { return 0; }
};

}  // namespace Http
}  // namespace plenkor
