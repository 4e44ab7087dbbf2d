/*
 * Guards and wraps RapidJSON: answers pass a depth scan before they are parsed, and the member
 * helpers check types before they read.
 */
#include "services/ServiceJson.h"

namespace plenkor {

namespace {

// Counts open brackets outside strings and leaves their pairing to the parser. With a limit of 64,
// the 65th open bracket returns true.
bool nestsDeeperThan(const std::string& text, size_t limit) {
  size_t depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        // Skips the escaped character, so \" does not end the string.
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The depth > 0 test above keeps a stray closing bracket from wrapping the unsigned count.
      --depth;
    }
  }
  return false;
}

}  // namespace

rapidjson::ParseErrorCode parseAnswer(rapidjson::Document& document, const std::string& body) {
  if (nestsDeeperThan(body, kMaxAnswerDepth)) {
    document.SetNull();
    // The document records no error here, so callers must use the returned code.
    return rapidjson::kParseErrorTermination;
  }
  document.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag>(
      body.c_str(), body.size());
  return document.GetParseError();
}

void writeJsonStringMember(ServiceJsonWriter& writer, const char* key, const std::string& value) {
  writer.Key(key);
  writer.String(value.c_str(), static_cast<rapidjson::SizeType>(value.size()));
}

bool hasJsonStringMember(const rapidjson::Value& object, const char* name) {
  // FindMember needs an object, so this test comes first.
  if (!object.IsObject()) return false;
  const auto found = object.FindMember(name);
  return found != object.MemberEnd() && found->value.IsString();
}

std::string jsonStringMember(const rapidjson::Value& object, const char* name) {
  if (!hasJsonStringMember(object, name)) return std::string();
  const rapidjson::Value& value = object.FindMember(name)->value;
  return std::string(value.GetString(), value.GetStringLength());
}

}  // namespace plenkor
