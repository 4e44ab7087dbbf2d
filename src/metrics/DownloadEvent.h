// The base of the download metrics records, which go into batches of their
// own.
#pragma once

#include "core/URI.h"
#include "metrics/MetricsEvent.h"

#include <cstdint>
#include <string>

namespace plenkor {

// Each download event has an action name of its own and the common
// attributes: "source" (the network type when the event is made),
// "downloadSource" "BROWSE", "contentSubscriptionMode",
// "backgroundDownloadFlg", "quality" (the quality's name) and the item's
// identifier under "cdObjectId" for "coid" URIs, "zeln" for the others.
class DownloadEvent : public MetricsEvent {
 public:
  // No download, no attributes: for events that fill their own.
  explicit DownloadEvent(const std::string& actionName);
  // Progressive downloads always count as quality 3 ("High").
  DownloadEvent(const std::string& actionName, const URI& uri, int32_t quality,
                bool backgroundDownload, const std::string& contentSubscriptionMode);

  bool isDownloadEvent() const override;
  virtual void addCommonAttributes();

 protected:
  // "source", "downloadSource" and "contentSubscriptionMode".
  void addSourceAttributes(const std::string& contentSubscriptionMode);

 private:
  URI mUri;
  int32_t mQuality = 0;
  bool mBackgroundDownload = false;
  std::string mContentSubscriptionMode;
};

}  // namespace plenkor
