// The stored form of a MetricsEvent inside a metrics batch: action name,
// specific event version, timestamp (UTC) and the attributes, in this order.
// Events are plain values, so these four fields are all an event carries.
#pragma once

#include "metrics/MetricsEvent.h"

#include <boost/serialization/split_free.hpp>
// After split_free.hpp, which it uses without including it.
#include <boost/date_time/posix_time/time_serialize.hpp>
#include <boost/serialization/map.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/tracking.hpp>
#include <boost/serialization/vector.hpp>
#include <boost/serialization/version.hpp>

#include <string>

namespace boost {
namespace serialization {

template <class Archive>
void save(Archive& archive, const plenkor::MetricsEvent& event, unsigned int /*version*/) {
  const std::string& actionName = event.getActionName();
  const std::string& version = event.getSpecificEventVersion();
  const boost::posix_time::ptime& timestamp = event.getTimestamp();
  const plenkor::MetricsEvent::Attributes& attributes = event.getAttributes();
  archive << actionName << version << timestamp << attributes;
}

template <class Archive>
void load(Archive& archive, plenkor::MetricsEvent& event, unsigned int /*version*/) {
  std::string actionName;
  std::string version;
  boost::posix_time::ptime timestamp;
  plenkor::MetricsEvent::Attributes attributes;
  archive >> actionName >> version >> timestamp >> attributes;
  plenkor::MetricsEvent loaded(actionName);
  loaded.setSpecificEventVersion(version);
  loaded.setTimestamp(timestamp);
  for (const auto& [key, value] : attributes) loaded.addAttribute(key, value);
  event = loaded;
}

}  // namespace serialization
}  // namespace boost

BOOST_SERIALIZATION_SPLIT_FREE(plenkor::MetricsEvent)
BOOST_CLASS_VERSION(plenkor::MetricsEvent, 0)
BOOST_CLASS_TRACKING(plenkor::MetricsEvent, boost::serialization::track_never)
