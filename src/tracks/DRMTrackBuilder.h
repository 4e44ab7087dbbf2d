// The base of the builders of DASH tracks whose audio may be protected (the
// DASH, live and download builders). Once the manifest has arrived it asks
// the DRM session factory for one session per default key id, lets the
// concrete builder create its fragment loaders, then posts the build of the
// track's components to the main thread.
//
// Threads: onManifestReceived and the session and loader steps run where the
// manifest fetcher delivers (the IO thread); the build runs on the main
// thread. The session table is written only before the build is posted and
// only read afterwards, so it needs no lock.
#pragma once

#include "core/Error.h"
#include "core/TrackURI.h"
#include "formats/DRMSession.h"
#include "formats/PSSH.h"
#include "tracks/TrackBuilder.h"
#include "tracks/TrackConfig.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace plenkor {

class TrackManifest;

class DRMTrackBuilder : public TrackBuilder {
 public:
  // Where sessions come from: DRMSessionFactory::createDrmSession unless a
  // test hands in its own.
  using SessionSource = std::function<std::shared_ptr<DRMSession>(
      const TrackURI&, const std::vector<PSSH>&, const std::string&, DRMSession::FailureCallback)>;

  DRMTrackBuilder(const TrackConfig& config, const SuccessCallback& onSuccess,
                  const FailureCallback& onFailure, SessionSource sessionSource = SessionSource());
  ~DRMTrackBuilder() override;

  // Default key id (as the manifest writes it) to its session.
  const std::map<std::string, std::shared_ptr<DRMSession>>& getDrmSessions() const {
    return mDrmSessions;
  }

 protected:
  // Logs, keeps the manifest, creates the sessions and the loaders, then posts
  // the build (holding the builder) to the main thread. Concrete builders
  // that override it call it after their own step.
  void onManifestReceived(std::shared_ptr<TrackManifest> manifest) override;
  // Creates the fragment loaders; sets `result` to kNoError or to the error
  // that stops the build.
  virtual void createLoaders(Error& result) = 0;
  // One session for the group: a missing session fails the track with
  // kDRMSessionNotInitialized, an expired one with kDRMSessionExpired; the
  // first session stored for a key id stays.
  virtual void createDrmSession(const std::vector<PSSH>& psshList, const std::string& defaultKeyId);
  // Fails the track with kDRMSessionNotInitialized.
  virtual void failNoDrmSession();

  // One createDrmSession per key id of the DASH manifest; a failed one does
  // not stop the others.
  void createDrmSessions();
  // Announces the item the service substituted for the requested one, when
  // the DASH manifest names one.
  void publishSubstitutedZeln(const std::shared_ptr<TrackManifest>& manifest) const;

  std::map<std::string, std::shared_ptr<DRMSession>> mDrmSessions;

 private:
  SessionSource mSessionSource;
};

}  // namespace plenkor
