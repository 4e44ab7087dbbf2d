// "DASHFragmentLoader.EventMessage": published for a DASH fragment that
// carries an emsg box; the live controller refreshes its manifest on it.
#pragma once

#include "core/EventDefinition.h"
#include "core/EventNames.h"
#include "formats/EventMessageParser.h"

#include <cstdint>

namespace plenkor {

// (the fragment's first emsg box, the fragment's index).
using DASHFragmentEventMessageEvent = EventDefinition<EventNames::kDASHFragmentLoaderEventMessage,
                                                      EventMessageParser::EventMessage, uint32_t>;

}  // namespace plenkor
