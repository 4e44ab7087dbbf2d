// The metrics event reported when a task lets an exception escape its pool.
#pragma once

#include "metrics/FlexEvent.h"

#include <string>

namespace plenkor {

class UnhandledException : public FlexEvent {
 public:
  // "PlenkorUnhandledException" with "flexStr1" the exception's text and
  // "flexStr2" the pool's name.
  UnhandledException(const std::string& what, const std::string& poolName);
};

}  // namespace plenkor
