/*
 * Fills a generic metrics event's text and number fields from one skipped fragment, naming an
 * empty scheme "unknown" so that field is not blank.
 */
#include "streaming/FragmentSkippedEvent.h"

namespace plenkor {

FragmentSkippedEvent::FragmentSkippedEvent(const std::string& scheme, const Error& error,
                                           int32_t index, int64_t skippedMs)
    : FlexEvent("PlenkorFragmentSkipped") {
  setFlexStr1(scheme.empty() ? "unknown" : scheme);
  setFlexStr2(error.toString());
  setFlexNum1(static_cast<double>(index));
  setFlexNum2(static_cast<double>(skippedMs));
}

}  // namespace plenkor
