/*
 * Builds metrics records and turns them into JSON. An event takes its creation time in the
 * constructor, collects attributes by key, and is written by writeJson, which toJson wraps with a
 * buffer of its own. The time zone and territory are not stored but read while writing, so the
 * same event written twice can give different text.
 */
#include "metrics/MetricsEvent.h"

#include "config/Config.h"
#include "config/ServiceEndpoints.h"
#include "core/EngineVersion.h"
#include "core/UtcTime.h"

#include <boost/date_time/c_local_time_adjustor.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <cstdio>

namespace plenkor {

namespace {

const char* const kAppVersion = kEngineVersion;

// Subtracting this from a UTC time gives the time since the Unix epoch.
const boost::posix_time::ptime kEpoch(boost::gregorian::date(1970, 1, 1));

// The device's current offset from UTC, "+HH:MM" or "-HH:MM".
std::string deviceTimeZone() {
  using boost::posix_time::ptime;
  const ptime utc = utcTimeInSeconds(systemClock());
  // Throws std::runtime_error when the system cannot convert the time.
  const ptime local = boost::date_time::c_local_adjustor<ptime>::utc_to_local(utc);
  const int64_t offsetSeconds = (local - utc).total_seconds();
  // The sign is split off first, because division and remainder of a negative offset would both
  // carry it into the text. An offset of -12600 seconds has magnitude 12600: 3 whole hours with
  // 1800 seconds left, or 30 minutes, giving "-03:30".
  const int64_t magnitude = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
  char text[32];
  std::snprintf(text, sizeof(text), "%c%02lld:%02lld", offsetSeconds < 0 ? '-' : '+',
                static_cast<long long>(magnitude / 3600),
                static_cast<long long>((magnitude % 3600) / 60));
  return text;
}

std::string musicTerritory() { return Config::getEndpoints().musicTerritory; }

void writeString(MetricsEvent::JsonWriter& writer, const std::string& text) {
  // The explicit length keeps text with embedded null characters whole.
  writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

}  // namespace

const char* const MetricsEvent::kBaseEventVersion = "3";
const char* const MetricsEvent::kApplicationVersion = kAppVersion;

MetricsEvent::MetricsEvent() : MetricsEvent("Event") {}

// The version starts at "1"; a subclass with another layout replaces it, as TrackDownloadedEvent
// does with "3".
MetricsEvent::MetricsEvent(const std::string& actionName)
    : mTimestamp(utcTime(systemClock())), mActionName(actionName), mSpecificEventVersion("1") {}

std::string MetricsEvent::getName() const { return mActionName; }

bool MetricsEvent::isDownloadEvent() const { return false; }

void MetricsEvent::finalize() {}

void MetricsEvent::setSpecificEventVersion(const std::string& version) {
  mSpecificEventVersion = version;
}

void MetricsEvent::addAttribute(const std::string& key, const std::string& value) {
  // Overwriting lets a subclass run its finalize more than once without piling up entries.
  mAttributes[key] = value;
}

void MetricsEvent::writeJson(JsonWriter& writer) const {
  // Whole milliseconds, as seconds with a fractional part.
  const int64_t millis = (mTimestamp - kEpoch).total_microseconds() / 1000;
  writer.StartObject();
  writer.Key("actionName");
  writeString(writer, mActionName);
  writer.Key("timestamp");
  // Dividing by 1000.0 keeps the fraction: 1234567 microseconds become 1234 milliseconds and are
  // written as 1.234.
  writer.Double(static_cast<double>(millis) / 1000.0);
  writer.Key("additionalDetails");
  writer.StartObject();
  writer.Key("appVersion");
  writer.String(kAppVersion);
  writer.Key("baseEventVersion");
  writer.String(kBaseEventVersion);
  writer.Key("specificEventVersion");
  writeString(writer, mSpecificEventVersion);
  writer.Key("deviceTimeZone");
  // This can throw while both objects are still open, so after an exception the writer's buffer
  // holds an incomplete document.
  writeString(writer, deviceTimeZone());
  writer.Key("musicTerritory");
  writeString(writer, musicTerritory());
  // Attributes follow in key order inside the same object as the five fixed keys. The writer does
  // not merge equal keys, so attribute names must differ from those.
  for (const auto& attribute : mAttributes) {
    writer.Key(attribute.first.data(), static_cast<rapidjson::SizeType>(attribute.first.size()));
    writeString(writer, attribute.second);
  }
  writer.EndObject();
  writer.EndObject();
}

std::string MetricsEvent::toJson() const {
  rapidjson::StringBuffer buffer;
  JsonWriter writer(buffer);
  writeJson(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace plenkor
