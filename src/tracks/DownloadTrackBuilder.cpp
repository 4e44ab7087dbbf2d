/*
 * Turns a stored download into what a playable track needs. The manifest passes through
 * onManifestReceived to the DRM layer; createLoaders then picks one representation, takes its
 * session from mDrmSessions and asks the store for the initialization segment. The answer is
 * posted on to the IO sequence, where it either fills the fragment loader or fails the build. The
 * session table has to be filled before createLoaders looks in it, and createLoaders has to run
 * before createPrebufferController, which hands on the loader made there.
 */
#include "tracks/DownloadTrackBuilder.h"

#include "core/Dispatcher.h"
#include "core/Log.h"
#include "core/TrackKey.h"
#include "formats/DASHManifest.h"
#include "formats/DownloadManifestFetcher.h"
#include "formats/GaplessInfoParser.h"
#include "storage/DownloadStorage.h"
#include "storage/InitSegmentIdentifier.h"
#include "streaming/DownloadFragmentLoader.h"
#include "streaming/DownloadPrebufferController.h"

#include <exception>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

namespace plenkor {

DownloadTrackBuilder::DownloadTrackBuilder(const TrackConfig& config,
                                           const SuccessCallback& onSuccess,
                                           const FailureCallback& onFailure,
                                           SessionSource sessionSource)
    : DRMTrackBuilder(config, onSuccess, onFailure, std::move(sessionSource)) {}

// Drops the builder's own shares, session first, which is also the order in which the members
// would be destroyed. Both are shared pointers, so an object that something else still holds lives
// on.
DownloadTrackBuilder::~DownloadTrackBuilder() {
  drmSession.reset();
  fragmentLoader.reset();
}

void DownloadTrackBuilder::fetchManifest() {
  startManifestFetch<DownloadManifestFetcher>(getTrackURI());
}

void DownloadTrackBuilder::onManifestReceived(std::shared_ptr<TrackManifest> manifest) {
  // Has to come before the move below, which leaves this pointer empty.
  publishSubstitutedZeln(manifest);
  DRMTrackBuilder::onManifestReceived(std::move(manifest));
}

void DownloadTrackBuilder::createLoaders(Error& result) {
  // The cast gives null for a missing manifest and for one of another type. An empty list is
  // refused as well, because index 0 is the fall-back further down and must exist.
  const auto manifest = std::dynamic_pointer_cast<DASHManifest>(mManifest);
  if (!manifest || manifest->getRepresentations().empty()) {
    result = Error(Error::kManifestParsingFailed);
    return;
  }
  // Two numbers are kept apart from here on: storedQuality is what the loader, the identifier and
  // the controller are given, while qualityIndex only selects the representation and its
  // bandwidth. A download of quality 9 whose manifest does not know 9 reads representation 0, yet
  // is still looked up in the store as 9.
  const int32_t storedQuality = mParams.downloadQuality;
  const std::vector<DASHManifest::InitializationLocator> initializations =
      manifest->getInitializationLocators();
  // A stored AAC or FLAC manifest names quality 0 for its fragments while
  // the download records its real quality: the lowest representation serves.
  const int32_t qualityIndex = manifest->findQualityIndex(storedQuality).value_or(0);
  const std::shared_ptr<StreamMetadata>& stored =
      manifest->getRepresentations()[static_cast<size_t>(qualityIndex)];
  // A null entry does not stop here: it yields an empty key id, and the lookup below decides
  // whether the build goes on.
  const std::string defaultKeyId = stored ? stored->defaultKeyId : std::string();
  const auto found = mDrmSessions.find(defaultKeyId);
  if (found == mDrmSessions.end()) {
    ENGINE_LOG(error) << "Failed to find DRM session for default key ID: " << defaultKeyId;
    std::ostringstream available;
    available << "DRM sessions available for the following key IDs:\n";
    for (const auto& session : mDrmSessions) available << "\t" << session.first << "\n";
    ENGINE_LOG(error) << available.str();
    result = Error(Error::kDRMSessionNotInitialized);
    return;
  }
  drmSession = found->second;
  // Made before the store is asked, because processInitSegment uses fragmentLoader without
  // checking it.
  fragmentLoader = std::make_shared<DownloadFragmentLoader>(drmSession, storedQuality);

  // The locators are a separate list that may be shorter than the representations, so the index is
  // checked again. With two locators, index 1 takes the second one's bandwidth and index 2 gives
  // 0, which is then passed on as the bitrate.
  const int32_t bitrate =
      static_cast<size_t>(qualityIndex) < initializations.size()
          ? static_cast<int32_t>(initializations[static_cast<size_t>(qualityIndex)].bandwidth)
          : 0;
  std::unique_ptr<InitSegmentIdentifier> identifier;
  // A throwing constructor becomes an error result here, so no exception leaves createLoaders and
  // no request is made to the store.
  try {
    identifier = std::make_unique<InitSegmentIdentifier>(
        getTrackURI(), static_cast<PlayerAudioQuality>(storedQuality));
  } catch (const std::exception&) {
    // The identifier has logged why; such a track has nothing stored.
    result = Error(Error::kContentNotFound);
    return;
  }
  const std::shared_ptr<DownloadTrackBuilder> self = selfAs<DownloadTrackBuilder>();
  DownloadStorage::getInitSegment(*identifier,
                                  [self, bitrate](const std::string& bytes, const Error& error) {
                                    self->onInitSegmentLoaded(bytes, error, bitrate);
                                  });
  // Means only that the request has been made. If reading the segment fails later, that is
  // reported through fail() in processInitSegment, not through this result.
  result = Error(Error::kNoError);
}

void DownloadTrackBuilder::onInitSegmentLoaded(const std::string& bytes, const Error& error,
                                               int32_t bitrate) {
  // Always through the IO queue, whatever thread the store answered on.
  OnSequence<IoSequence>::post(&DownloadTrackBuilder::processInitSegment,
                               selfAs<DownloadTrackBuilder>(), bytes, error, bitrate);
}

void DownloadTrackBuilder::processInitSegment(const IoTurn&, std::string bytes, Error error,
                                              int32_t bitrate) {
  const URI& trackUri = getURI();
  if (!error.isError() && !bytes.empty()) {
    // The gapless data is read from the same bytes that the loader gets next, so it has to be
    // ready before addFragmentInfo takes both together.
    std::shared_ptr<GaplessInfo> gapless = GaplessInfoParser::readGaplessInfo(bytes, trackUri);
    fragmentLoader->addFragmentInfo(bytes, bitrate, std::move(gapless));
    ENGINE_LOG(info) << "Initialization segment for track uri " << trackUri << " with bitrate "
                     << bitrate << " loaded successfully";
    // Comes last, so that the loader is not marked as loaded before it has the segment's data.
    fragmentLoader->setInitSegmentLoaded();
    return;
  }
  ENGINE_LOG(error) << "Offline initialization segment loading failed for track uri: " << trackUri;
  // An empty segment read without an error is still a failed read.
  fail(error.isError() ? error : Error(Error::kFileReadFailed));
}

std::shared_ptr<PrebufferController> DownloadTrackBuilder::createPrebufferController() {
  return std::make_shared<DownloadPrebufferController>(getTrackURI(), mManifest, fragmentLoader,
                                                       mDrmSessions, mParams.downloadQuality);
}

}  // namespace plenkor
