// One configuration: a JSON text with the time it was made.
#pragma once

#include <cstdint>
#include <string>

namespace plenkor {

class Configuration {
 public:
  // Throws BelvoException "Invalid JSON" unless the text is one JSON value.
  Configuration(std::string text, int64_t timestamp);

  // True when the text is one well-formed JSON value of any kind, with
  // nothing but white space around it.
  static bool isJson(const std::string& text);

  std::string getText() const { return mText; }
  // Seconds since 1970, stamped by whoever made the configuration.
  int64_t getTimestamp() const { return mTimestamp; }

 private:
  std::string mText;
  int64_t mTimestamp;
};

}  // namespace plenkor
