// The positional, type-erased values that travel with a Broker event.
//
// A value must be read back as exactly the type that was stored: an int is not
// readable as unsigned int or int64_t. EventDefinition (core/EventDefinition.h) gives each
// event a typed way to build and read its list.
#pragma once

#include <boost/any.hpp>

#include <cstddef>
#include <type_traits>
#include <utility>
#include <vector>

namespace plenkor {

class AnyArgs {
 public:
  AnyArgs() = default;

  template <typename T, typename = std::enable_if_t<!std::is_same<std::decay_t<T>, AnyArgs>::value>>
  explicit AnyArgs(T&& value) {
    add(std::forward<T>(value));
  }

  // Appends a value; calls chain: AnyArgs(a).add(b).add(c).
  template <typename T>
  AnyArgs& add(T&& value) {
    mValues.emplace_back(std::forward<T>(value));
    return *this;
  }

  std::size_t size() const { return mValues.size(); }

  // Throws std::out_of_range when position is not below size().
  const boost::any& at(std::size_t position) const { return mValues.at(position); }

 private:
  std::vector<boost::any> mValues;
};

}  // namespace plenkor
