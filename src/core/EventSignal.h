// The signal of one subscribed event name; each connected entry is the relay of
// one Connection. Shared between the Broker's tree and any publish that is
// invoking it, so that a signal dropped meanwhile outlives that publish.
#pragma once

#include "core/AnyArgs.h"

#include <boost/signals2/signal.hpp>

namespace plenkor {

class EventSignal : public boost::signals2::signal<void(const AnyArgs&)> {};

}  // namespace plenkor
