/*
 * Reads a typed value back out of its variant and renders it as JSON text. The typed getters share
 * one checked accessor, which throws instead of converting between types, while toJson chooses the
 * rendering by the type tag. Strings go through quote, which is static so that other code can also
 * quote text that is no attribute value, such as a key.
 */
#include "config/AttributeValue.h"

#include "config/BelvoException.h"

#include <cstdio>
#include <locale>
#include <sstream>

namespace plenkor {

namespace {

template <typename T>
const T& valueAs(const std::variant<std::string, int32_t, bool, float>& value,
                 const char* typeName) {
  // get_if gives null for another alternative. The reference returned points into the variant, so
  // it lasts only as long as the stored value.
  if (const T* stored = std::get_if<T>(&value)) return *stored;
  throw BelvoException(
      std::string("Stored attribute value type is incorrect: value type is not <") + typeName +
      ">");
}

}  // namespace

const std::string& AttributeValue::asString() const {
  return valueAs<std::string>(mValue, "STRING");
}

int32_t AttributeValue::asInteger() const { return valueAs<int32_t>(mValue, "INTEGER"); }

bool AttributeValue::asBool() const { return valueAs<bool>(mValue, "BOOL"); }

float AttributeValue::asFloat() const { return valueAs<float>(mValue, "FLOAT"); }

std::string AttributeValue::toJson() const {
  switch (type()) {
    case AttributeType::STRING:
      return quote(std::get<std::string>(mValue));
    case AttributeType::INTEGER:
      return std::to_string(std::get<int32_t>(mValue));
    case AttributeType::BOOL:
      return std::get<bool>(mValue) ? "true" : "false";
    case AttributeType::FLOAT: {
      std::ostringstream out;
      // The classic locale keeps '.' as the decimal point whatever the global locale is. Default
      // precision is six significant digits: 1234567.0f becomes 1.23457e+06.
      out.imbue(std::locale::classic());
      out << std::get<float>(mValue);
      return out.str();
    }
  }
  // Reached only when the tag matches no case.
  return std::string();
}

std::string AttributeValue::quote(const std::string& s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[7];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace plenkor
