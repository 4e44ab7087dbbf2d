// The on-demand road of the DASH parser: the record tree of every period
// (and, where it says too little, the text's layout) made into the streams
// of one track, and the fragments of each stream from its segment list,
// segment template or segment index.
#pragma once

#include "core/Error.h"
#include "core/TrackURI.h"
#include "core/URI.h"
#include "decode/FragmentLocator.h"
#include "formats/DASHManifest.h"
#include "formats/DASHParser.h"
#include "formats/DashAdaptationSetChoice.h"
#include "formats/DashMpdSegmentUrls.h"
#include "formats/DashSegmentLayout.h"
#include "formats/PSSH.h"
#include "formats/StreamMetadata.h"

#include <plenkor/DashMpd.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace plenkor::dashparse {

extern const char kSegmentBaseRefusal[];

struct AdaptationSetProtection {
  std::string keyId;
  std::vector<PSSH> psshList;
};

class OnDemandTranslation {
 public:
  // `presentationMs`: the length of the period translated, which its
  // segment lists and templates are timed over.
  // `urls`: the segment lists' URLs, which the records do not hold.
  OnDemandTranslation(const MpdInfo& info, const TrackURI& uri, std::string manifestUrl,
                      DashPeriodLayout* layout, DASHParser::SegmentIndexes indexes,
                      uint64_t presentationMs, const mpd::PendingSegmentUrls& urls);

  // The streams of the adaptation sets that make the track (one language).
  // Throws UnreadableManifest and the conversions' exceptions.
  DASHManifest::Representations translatePeriod(const MpdPeriod& period);
  // After translatePeriod: where the chosen set is one file per
  // representation whose segment index is read after the manifest (and may
  // not be readable), the streams of the sets that may take its place, in
  // the order to try them; the chosen set's number.
  std::vector<DASHManifest::AlternateSet> takeAlternateSets() { return std::move(mAlternates); }
  size_t chosenSetNumber() const { return mChosenNumber; }

 private:
  // The template (or segment base) each representation of set `index`
  // follows, its own over those of the levels around it.
  void noteLayouts(const MpdAdaptationSet& set, uint32_t index);

  // BaseURL of the MPD, the period, the adaptation set and the
  // representation, each resolved against the one around it, the outermost
  // against the manifest's own address.
  std::string baseUrlOf(const MpdAdaptationSet& set, const MpdRepresentation& representation) const;

  void addAdaptationSet(const MpdAdaptationSet& set);
  // The sets' streams, lowest bandwidth first, as the track's.
  DASHManifest::Representations streamsOf(std::vector<const MpdAdaptationSet*> sets);
  void noteAlternates(const MpdPeriod& period, const std::vector<DashAdaptationSetTraits>& traits,
                      const std::vector<size_t>& chosen, const DASHManifest::Representations& made);

  std::shared_ptr<StreamMetadata> buildStream(const MpdAdaptationSet& set,
                                              const MpdRepresentation& representation,
                                              const AdaptationSetProtection& protection,
                                              const std::optional<std::string>& trackType,
                                              int32_t streamIndex) const;

  // One file: the initialisation bytes now, the fragments once its segment
  // index has been read.
  void noteSegmentIndex(StreamMetadata& stream, const DashSegmentBaseLayout& segmentBase,
                        const std::string& base, FragmentLocator fragment) const;

  // One fragment per segment of the template, timed by the template's own
  // clock from the presentation's start.
  void addTemplateFragments(StreamMetadata& stream,
                            const DashSegmentTemplateLayout& segmentTemplate,
                            const MpdRepresentation& representation, const std::string& base,
                            FragmentLocator fragment) const;

  const MpdInfo& mInfo;
  const URI mTrackUri;
  const std::string mManifestUrl;
  // Its timelines are let go once the representations' templates are known.
  DashPeriodLayout* mLayout;
  const DASHParser::SegmentIndexes mIndexes;
  const uint64_t mPresentationMs;
  const mpd::PendingSegmentUrls& mUrls;
  const MpdPeriod* mPeriod = nullptr;
  std::map<const MpdRepresentation*, DashSegmentTemplateLayout> mTemplates;
  std::map<const MpdRepresentation*, DashSegmentBaseLayout> mSegmentBases;
  DASHManifest::Representations mStreams;
  std::vector<DASHManifest::AlternateSet> mAlternates;
  size_t mChosenNumber = 0;
};

struct OnDemandOutcome {
  std::shared_ptr<DASHManifest> manifest;
  Error error = Error(Error::kManifestParsingFailed);
};

// Parses the text and translates its tree; the tree is gone on return.
OnDemandOutcome parseAndTranslate(const std::string& text, const TrackURI& uri,
                                  const std::optional<std::string>& substitutedZeln,
                                  const std::string& manifestUrl,
                                  DASHParser::SegmentIndexes indexes);

}  // namespace plenkor::dashparse
