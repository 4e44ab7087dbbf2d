// One metrics record: a named event with its creation time, a version and
// named text values.
#pragma once

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <boost/date_time/posix_time/ptime.hpp>

#include <map>
#include <string>

namespace plenkor {

// Events are values: everything an event carries to the service travels in
// its four fields, because the reporter and the batches keep plain
// MetricsEvent copies. Subclasses copy their values into the attributes when
// they are constructed.
class MetricsEvent {
 public:
  using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;
  // Keys compare byte by byte.
  using Attributes = std::map<std::string, std::string>;

  static const char* const kBaseEventVersion;
  // The engine's release text, as every event's JSON form carries it.
  static const char* const kApplicationVersion;

  // The action name "Event"; used for the elements a batch fills when read back.
  MetricsEvent();
  explicit MetricsEvent(const std::string& actionName);
  virtual ~MetricsEvent() = default;

  MetricsEvent(const MetricsEvent&) = default;
  MetricsEvent& operator=(const MetricsEvent&) = default;

  virtual std::string getName() const;
  // Download events go into batches of their own.
  virtual bool isDownloadEvent() const;
  // Where a class adds the attributes it derives from its own fields.
  virtual void finalize();
  virtual void setSpecificEventVersion(const std::string& version);

  // Inserts or overwrites.
  void addAttribute(const std::string& key, const std::string& value);
  // For events read back from storage, which keep the time they were made.
  void setTimestamp(const boost::posix_time::ptime& timestamp) { mTimestamp = timestamp; }

  const Attributes& getAttributes() const { return mAttributes; }
  const boost::posix_time::ptime& getTimestamp() const { return mTimestamp; }
  const std::string& getActionName() const { return mActionName; }
  const std::string& getSpecificEventVersion() const { return mSpecificEventVersion; }

  // One complete JSON object into the caller's writer, so that the caller can
  // embed it. The time zone and the territory are those of the moment of
  // writing. Throws std::runtime_error when the local time cannot be computed.
  void writeJson(JsonWriter& writer) const;
  // The object alone as compact text, for log lines.
  std::string toJson() const;

 private:
  Attributes mAttributes;
  // UTC, microsecond resolution, fixed at construction.
  boost::posix_time::ptime mTimestamp;
  std::string mActionName;
  std::string mSpecificEventVersion;
};

}  // namespace plenkor
