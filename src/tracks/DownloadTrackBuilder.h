// Builds the Track of a downloaded catalogue item ("zeln_downloaded"): the
// manifest, initialisation segment and fragments come from the download
// store. On top of the DRM layer it announces a substituted catalogue item,
// picks the DRM session of the stored quality's default key id for the
// track's DownloadFragmentLoader, hands the loader the stored
// initialisation segment and builds a DownloadPrebufferController, which also
// gets the whole session table for its streaming fall-back.
//
// Threads: the manifest and loader steps run where the store answers (the IO
// thread); the initialisation segment is always handed over on the IO
// thread; the build runs on the main thread. Both members are set before the
// build is posted. Every callback and posted task holds the builder.
#pragma once

#include "core/Error.h"
#include "core/Sequence.h"
#include "tracks/DRMTrackBuilder.h"

#include <cstdint>
#include <memory>
#include <string>

namespace plenkor {

class DRMSession;
class DownloadFragmentLoader;

class DownloadTrackBuilder : public DRMTrackBuilder {
 public:
  DownloadTrackBuilder(const TrackConfig& config, const SuccessCallback& onSuccess,
                       const FailureCallback& onFailure,
                       SessionSource sessionSource = SessionSource());
  ~DownloadTrackBuilder() override;

 protected:
  std::shared_ptr<PrebufferController> createPrebufferController() override;
  void fetchManifest() override;
  // The store's thread: the substitute announcement, then the DRM layer.
  void onManifestReceived(std::shared_ptr<TrackManifest> manifest) override;
  void createLoaders(Error& result) override;

  std::shared_ptr<DownloadFragmentLoader> fragmentLoader;
  std::shared_ptr<DRMSession> drmSession;

 private:
  void onInitSegmentLoaded(const std::string& bytes, const Error& error, int32_t bitrate);
  // On the IO sequence, where the fragment loader keeps its init-segment state.
  void processInitSegment(const IoTurn&, std::string bytes, Error error, int32_t bitrate)
      PLENKOR_REQUIRES(IoSequence::current);
};

}  // namespace plenkor
