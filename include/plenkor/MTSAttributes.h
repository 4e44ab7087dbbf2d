// One track's playback-metrics record, as the host receives it.
#pragma once

#include <plenkor/Export.h>
#include <plenkor/MTSAttributesBase.h>

namespace plenkor {

// All fields live in the base.
class PLENKOR_EXPORT MTSAttributes : public MTSAttributesBase {
 public:
  MTSAttributes() = default;
  MTSAttributes(const MTSAttributes&) = default;
  MTSAttributes(MTSAttributes&&) = default;
  MTSAttributes& operator=(const MTSAttributes&) = default;
  MTSAttributes& operator=(MTSAttributes&&) = default;
  ~MTSAttributes() override;
};

}  // namespace plenkor
