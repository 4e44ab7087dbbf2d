#include "services/ServiceJson.h"

namespace plenkor {

void writeJsonStringMember(ServiceJsonWriter& writer, const char* key, const std::string& value) {
  writer.Key(key);
  writer.String(value.c_str(), static_cast<rapidjson::SizeType>(value.size()));
}

bool hasJsonStringMember(const rapidjson::Value& object, const char* name) {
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
