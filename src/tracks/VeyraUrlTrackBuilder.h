// Builds the Track of a "veyraurl" URI, a track named by a web address: the
// address is looked up at the play-queue service as "https", and the build is
// handed to the builder registered for the catalogue URI that the service
// names. The delegated builder makes its own Track (with the same sequence
// id) and reports through the callbacks this builder was made with.
//
// The service's answer is moved to the main thread, where the Track lives.
// An answer naming a local file, another "veyraurl" address or a scheme the
// engine does not play fails the track with kUnsupportedUri: a service must
// not make the engine open local files or look itself up without end.
#pragma once

#include "core/TrackKey.h"
#include "tracks/TrackBuilder.h"

#include <memory>
#include <string>

namespace plenkor {

class VeyraUrlTrackBuilder : public TrackBuilder {
 public:
  VeyraUrlTrackBuilder(const TrackConfig& config, const SuccessCallback& onSuccess,
                       const FailureCallback& onFailure);
  ~VeyraUrlTrackBuilder() override;

 protected:
  // Never used: this builder builds nothing itself.
  std::shared_ptr<PrebufferController> createPrebufferController() override;
  // Rewrites the track's URI to its "https" address and starts the lookup.
  void fetchManifest() override;

 private:
  void requestTrackMetadata(const TrackURI& uri);
  // Main thread.
  void onTrackMetadata(const std::string& identifier, const std::string& identifierType,
                       const TrackKey& key);
  void onTrackMetadataFailure(const Error& error, const TrackKey& key);

  std::shared_ptr<TrackBuilder> mDelegate;
};

}  // namespace plenkor
