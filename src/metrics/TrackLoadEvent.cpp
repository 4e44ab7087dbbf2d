/*
 * Builds one timing event per load phase; each factory fixes the phase text and ends in the
 * four-argument constructor. The scheme decides two things there: the event's name and whether the
 * cache status joins the network source.
 */
#include "metrics/TrackLoadEvent.h"

#include "core/Log.h"
#include "core/TrackSchemes.h"
#include "network/LogRedaction.h"
#include "network/NetworkStatus.h"

namespace plenkor {

namespace {

// Shared by the event name and the source text, so both sort a scheme the same way.
bool isBrivoScheme(const std::string& scheme) {
  return isLiveScheme(scheme) || isStaticMcidScheme(scheme);
}

// A free function because its result is needed for the base class, before the event itself exists.
std::string eventName(const TrackURI& uri) {
  return isBrivoScheme(uri.getScheme()) ? "PlenkorBrivoTrackLoad" : "PlenkorVexlTrackLoad";
}

}  // namespace

TrackLoadEvent::TrackLoadEvent(const TrackURI& uri, int64_t durationMs, const std::string& phase,
                               const std::string& cacheStatus)
    : FlexEvent(eventName(uri)) {
  const std::string scheme = uri.getScheme();
  setFlexStr1(scheme);
  setFlexStr2(phase);
  std::string source = NetworkStatus::getNetworkSource();
  // With source "S" and status "HIT" the slot holds "S:HIT"; for a live or static MCID scheme it
  // holds just "S" and the status is dropped.
  if (!isBrivoScheme(scheme)) source += ":" + cacheStatus;
  setFlexStr3(source);
  setFlexNum1(static_cast<double>(durationMs));
  // toJson builds the whole document and can throw when the local time cannot be computed, so it
  // runs only if the line will be logged. It comes after the setters so that the text shows the
  // filled slots.
  if (logging::isEnabled(severity::debug)) {
    ENGINE_LOG(debug) << "TrackLoadEvent for " << Http::loggableUrl(uri.toString()) << ": "
                      << toJson();
  }
}

// The phases without a cache status come through here, so outside the Brivo schemes their source
// ends in ":NONE".
TrackLoadEvent::TrackLoadEvent(const TrackURI& uri, int64_t durationMs, const std::string& phase)
    : TrackLoadEvent(uri, durationMs, phase, "NONE") {}

TrackLoadEvent TrackLoadEvent::createComplete(const TrackURI& uri, int64_t durationMs) {
  return TrackLoadEvent(uri, durationMs, "Complete");
}

TrackLoadEvent TrackLoadEvent::createFragment(const TrackURI& uri, int64_t durationMs,
                                              const std::string& cacheStatus) {
  return TrackLoadEvent(uri, durationMs, "Fragment", cacheStatus);
}

TrackLoadEvent TrackLoadEvent::createInitSeg(const TrackURI& uri, int64_t durationMs,
                                             const std::string& cacheStatus) {
  return TrackLoadEvent(uri, durationMs, "InitSeg", cacheStatus);
}

TrackLoadEvent TrackLoadEvent::createManifest(const TrackURI& uri, int64_t durationMs) {
  return TrackLoadEvent(uri, durationMs, "Manifest");
}

TrackLoadEvent TrackLoadEvent::createService(const TrackURI& uri, int64_t durationMs) {
  return TrackLoadEvent(uri, durationMs, "Service");
}

TrackLoadEvent TrackLoadEvent::createTimeSync(const TrackURI& uri, int64_t durationMs) {
  return TrackLoadEvent(uri, durationMs, "TimeSync");
}

}  // namespace plenkor
