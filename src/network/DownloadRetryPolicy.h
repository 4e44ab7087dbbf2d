// The policy of offline downloads: the streaming policy with its own deadline.
#pragma once

#include "network/StreamingRetryPolicy.h"

namespace plenkor {
namespace Http {

class DownloadRetryPolicy : public StreamingRetryPolicy {
 public:
  DownloadRetryPolicy();
};

}  // namespace Http
}  // namespace plenkor
