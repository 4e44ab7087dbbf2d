// Small JSON steps that the service clients share: writing a string member
// of a request body and reading a string member of an answer.
#pragma once

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <string>

namespace plenkor {

using ServiceJsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// "key": "value", the value written with its length (NUL bytes included).
void writeJsonStringMember(ServiceJsonWriter& writer, const char* key, const std::string& value);

// True when the value is an object whose member is a string.
bool hasJsonStringMember(const rapidjson::Value& object, const char* name);
// The text of a string member of an object; empty when the value is not an
// object, lacks the member or the member is not a string.
std::string jsonStringMember(const rapidjson::Value& object, const char* name);

}  // namespace plenkor
