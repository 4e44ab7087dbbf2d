// The manager builder completed with the engine's parts: its attributes, its
// fetcher over the HTTP client and in-memory storage. The user adds only the
// resource name.
#pragma once

#include "config/BelvoManagerBuilder.h"

namespace plenkor {

class RemoteConfigManagerBuilder : public BelvoManagerBuilder {
 public:
  RemoteConfigManagerBuilder();
  ~RemoteConfigManagerBuilder() override;
};

}  // namespace plenkor
