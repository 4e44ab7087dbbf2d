// One typed value of the remote-configuration client attributes.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace plenkor {

enum class AttributeType : int32_t {
  STRING = 0,
  INTEGER = 1,
  BOOL = 2,
  FLOAT = 3,
};

class AttributeValue {
 public:
  explicit AttributeValue(std::string value) : mValue(std::move(value)) {}
  explicit AttributeValue(int32_t value) : mValue(value) {}
  explicit AttributeValue(bool value) : mValue(value) {}
  explicit AttributeValue(float value) : mValue(value) {}

  AttributeType type() const { return static_cast<AttributeType>(mValue.index()); }

  // Each throws BelvoException "Stored attribute value type is incorrect: value
  // type is not <TYPE>" when the value has another type.
  const std::string& asString() const;
  int32_t asInteger() const;
  bool asBool() const;
  float asFloat() const;

  // The value as the query text carries it: a JSON string, a decimal integer,
  // true or false, or the stream's default float form.
  std::string toJson() const;

  // s between double quotes, with JSON's escapes.
  static std::string quote(const std::string& s);

 private:
  // The alternatives' order is the type tag.
  std::variant<std::string, int32_t, bool, float> mValue;
};

}  // namespace plenkor
