/*
 * Loads the manifest of a downloaded track from storage and hands it to the DASH parser. Two reads
 * run one after the other: the substitute ZELN first, then the manifest, whose callback carries
 * the substitute along to the parser. A failed step ends the chain through mOnFailure; the parser
 * receives both callbacks for the rest.
 */
#include "formats/DownloadManifestFetcher.h"

#include "core/Log.h"
#include "core/TrackSchemes.h"
#include "formats/DASHParser.h"
#include "storage/DownloadStorage.h"
#include "storage/ManifestIdentifier.h"
#include "storage/SubstituteIdentifier.h"

#include <exception>
#include <memory>
#include <utility>

namespace plenkor {

// The base class gets only the plain URI; the full TrackURI is kept for the scheme check, the
// storage identifiers and the parser.
DownloadManifestFetcher::DownloadManifestFetcher(const TrackURI& uri, ManifestCallback onManifest,
                                                 FailureCallback onFailure)
    : TrackManifestFetcher(uri.getURI(), std::move(onManifest), std::move(onFailure)),
      mTrackUri(uri) {}

DownloadManifestFetcher::~DownloadManifestFetcher() = default;

// The fetcher must already be owned by a shared_ptr: shared_from_this() throws std::bad_weak_ptr
// otherwise, for instance on a stack object.
void DownloadManifestFetcher::fetch() {
  ENGINE_LOG(trace) << " Fetching downloaded DASH Manifest for track with uri " << mTrackUri;
  if (mTrackUri.getScheme() != kZelnDownloadedScheme) {
    ENGINE_LOG(error)
        << "Trying to fetch manifest with type that doesn't conform to a downloaded track.";
    return;
  }
  // Strong: the reads keep the fetcher until the manifest has answered.
  std::shared_ptr<DownloadManifestFetcher> self =
      std::static_pointer_cast<DownloadManifestFetcher>(shared_from_this());
  DownloadStorage::getSubstituteZeln(SubstituteIdentifier(mTrackUri),
                                     [self](const std::string& value, const Error& error) {
                                       self->onSubstituteZelnLoaded(value, error);
                                     });
}

void DownloadManifestFetcher::onSubstituteZelnLoaded(const std::string& value, const Error& error) {
  // Having no substitute is an ordinary case, so kContentNotFound goes on to the manifest read;
  // any other error ends the fetch.
  if (error.getCode() != Error::kNoError && error.getCode() != Error::kContentNotFound) {
    ENGINE_LOG(error) << "Failed to load substitute ZELN for download: " << mTrackUri;
    mOnFailure(error);
    return;
  }
  // An empty value becomes an absent optional, so the parser is told "none" and not given an empty
  // substitute.
  std::optional<std::string> substitute;
  if (!value.empty()) substitute = value;
  std::unique_ptr<ManifestIdentifier> identifier;
  try {
    identifier = std::make_unique<ManifestIdentifier>(mTrackUri);
  } catch (const std::exception&) {
    // The identifier has logged why; such a track has no stored manifest.
    mOnFailure(Error(Error::kContentNotFound));
    return;
  }
  std::shared_ptr<DownloadManifestFetcher> self =
      std::static_pointer_cast<DownloadManifestFetcher>(shared_from_this());
  // The substitute is captured by copy, because this function's local may be gone when the
  // callback runs.
  DownloadStorage::getManifest(*identifier,
                               [self, substitute](const std::string& text, const Error& readError) {
                                 self->onManifestLoaded(text, readError, substitute);
                               });
}

void DownloadManifestFetcher::onManifestLoaded(const std::string& manifest, const Error& error,
                                               const std::optional<std::string>& substituteZeln) {
  // The text decides the way taken; the error only selects what is reported when there is no text.
  if (manifest.empty()) {
    // An empty stored text is no manifest, even when the read itself went well.
    mOnFailure(error.isError() ? error : Error(Error::kFileReadFailed));
    return;
  }
  DASHParser::parseOnDemandManifest(manifest, mTrackUri, mOnManifest, mOnFailure, substituteZeln);
}

}  // namespace plenkor
