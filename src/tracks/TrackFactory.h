// Stands between the play queue and the track builders: answers whether a
// track may play now, and makes, by the scheme of its URI, the builder that
// assembles it. Main thread; one per play queue, and short-lived ones where a
// builder needs a factory of its own.
#pragma once

#include "core/Error.h"
#include "core/TrackURI.h"
#include "tracks/Track.h"
#include "tracks/TrackBuilder.h"
#include "tracks/TrackConfig.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

namespace plenkor {

class TrackFactory {
 public:
  // Makes one builder class from the configuration and both callbacks.
  using TrackBuilderMaker = std::function<std::shared_ptr<TrackBuilder>(
      TrackConfig, const TrackBuilder::SuccessCallback&, const TrackBuilder::FailureCallback&)>;

  TrackFactory() = default;
  virtual ~TrackFactory();

  // kNoError when the track may play now, else the reason.
  virtual Error checkPlayability(bool streamOnWifiOnly, const TrackURI& uri,
                                 bool offlineMode) const;
  // The Track that the builder started, or empty (invalid URI: no callback;
  // no builder for the scheme: the failure callback with kUnsupportedUri).
  virtual Track::Ptr createTrack(const TrackURI& uri, const TrackConfig& config,
                                 const TrackBuilder::SuccessCallback& onSuccess,
                                 const TrackBuilder::FailureCallback& onFailure);
  // Empty when the URI is invalid or no builder serves its scheme; logs nothing.
  std::shared_ptr<TrackBuilder> createTrackBuilder(const TrackURI& uri, TrackConfig config,
                                                   TrackBuilder::SuccessCallback onSuccess,
                                                   TrackBuilder::FailureCallback onFailure);

  // The maker that builds a TrackBuilder subclass from the three values.
  template <typename Builder>
  static TrackBuilderMaker makerFor() {
    return [](TrackConfig config, const TrackBuilder::SuccessCallback& onSuccess,
              const TrackBuilder::FailureCallback& onFailure) {
      return std::shared_ptr<TrackBuilder>(
          std::make_shared<Builder>(std::move(config), onSuccess, onFailure));
    };
  }

 protected:
  // Enters the fifteen schemes of the table, each with the maker of its
  // builder class (an empty maker while that class is not part of the engine).
  virtual void registerTrackBuilders();

  std::map<std::string, TrackBuilderMaker> mBuilderMakers;
};

}  // namespace plenkor
