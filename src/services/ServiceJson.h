// Small JSON steps that the service clients share: writing a string member
// of a request body and reading a string member of an answer.
#pragma once

#include <rapidjson/document.h>
#include <rapidjson/error/error.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace plenkor {

using ServiceJsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// The most bytes a service answer may carry: the answers hold a few records,
// a manifest or a licence, never megabytes of them.
inline constexpr uint64_t kMaxServiceAnswerBytes = 8 * 1024 * 1024;

// The deepest nesting of arrays and objects that a service answer may have;
// the answers the engine reads go a few levels deep.
inline constexpr size_t kMaxAnswerDepth = 64;

// Parses a service answer into the document: strict JSON with one root value
// in valid UTF-8, without recursion. An answer nested deeper than
// kMaxAnswerDepth is refused before anything is built, so that a hostile one
// costs one pass over its bytes. Returns the parse error, kParseErrorNone on
// success; a refused answer leaves the document null.
rapidjson::ParseErrorCode parseAnswer(rapidjson::Document& document, const std::string& body);

// "key": "value", the value written with its length (NUL bytes included).
void writeJsonStringMember(ServiceJsonWriter& writer, const char* key, const std::string& value);

// True when the value is an object whose member is a string.
bool hasJsonStringMember(const rapidjson::Value& object, const char* name);
// The text of a string member of an object; empty when the value is not an
// object, lacks the member or the member is not a string.
std::string jsonStringMember(const rapidjson::Value& object, const char* name);

}  // namespace plenkor
