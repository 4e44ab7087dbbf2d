// The type of Log::messageLogged, kept out of core/Log.h so that the logging
// statement stays cheap to include. Include this header to connect to it.
#pragma once

#include <plenkor/PlayerLogLevel.h>

#include <boost/signals2/signal.hpp>

#include <cstdint>
#include <string>

namespace plenkor {

// Arguments: listener time in ms, level, record text, formatted line.
class MessageLoggedSignal
    : public boost::signals2::signal<void(std::int64_t, PlayerLogLevel, const std::string&,
                                          const std::string&)> {};

}  // namespace plenkor
