// Process-wide settings store.
//
// Placeholder until the settings store lands: reads answer with their
// compiled-in defaults, which is what the store does before it is initialised.
#pragma once

#include <string>

namespace plenkor {

class Config {
 public:
  template <typename T>
  static T get(const std::string& key, const T& defaultValue) {
    (void)key;
    return defaultValue;
  }
};

}  // namespace plenkor
