// Typed access to one Broker event's value list.
//
// Each publisher declares its event once, beside itself, with the name and the
// value types in their positions:
//
//   using TrackSeekFinishedEvent = EventDefinition<EventNames::kTrackSeekFinished, int64_t, bool>;
//
//   TrackSeekFinishedEvent::publish(position, succeeded);                 // publisher
//   auto [position, succeeded] = TrackSeekFinishedEvent::read(values);    // handler
//
// so that publisher and subscribers cannot disagree on a position or a type
// without a compile error.
#pragma once

#include "core/AnyArgs.h"
#include "core/Broker.h"

#include <boost/any.hpp>

#include <cstddef>
#include <tuple>
#include <utility>

namespace plenkor {

template <const char* Name, typename... Types>
class EventDefinition {
 public:
  static constexpr const char* kName = Name;
  using Values = std::tuple<Types...>;

  static AnyArgs make(const Types&... values) {
    AnyArgs args;
    (args.add(values), ...);
    return args;
  }

  // Throws std::out_of_range for a missing position and boost::bad_any_cast
  // for a value of another type.
  static Values read(const AnyArgs& args) {
    return readAll(args, std::index_sequence_for<Types...>());
  }

  static void publish(const Types&... values) { Broker::publish(Name, make(values...)); }

 private:
  template <std::size_t... Positions>
  static Values readAll(const AnyArgs& args, std::index_sequence<Positions...>) {
    (void)args;  // unused for an event without values
    return Values(boost::any_cast<const Types&>(args.at(Positions))...);
  }
};

}  // namespace plenkor
