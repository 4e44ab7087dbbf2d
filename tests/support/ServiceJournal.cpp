#include "support/ServiceJournal.h"

#include <rapidjson/document.h>

namespace plenkor {
namespace test {

std::vector<JournalTimes> journalTimes(const TestService& service, const std::string& encodedTag) {
  std::vector<JournalTimes> times;
  rapidjson::Document json;
  json.Parse(service.fetch("/_journal?tag=" + encodedTag).c_str());
  if (!json.IsArray()) return times;
  for (const rapidjson::Value& entry : json.GetArray()) {
    if (!entry.IsObject() || !entry.HasMember("arrivedMs") || !entry["arrivedMs"].IsNumber())
      continue;
    JournalTimes each;
    each.arrivedMs = entry["arrivedMs"].GetDouble();
    if (entry.HasMember("answeredMs") && entry["answeredMs"].IsNumber())
      each.answeredMs = entry["answeredMs"].GetDouble();
    times.push_back(each);
  }
  return times;
}

}  // namespace test
}  // namespace plenkor
