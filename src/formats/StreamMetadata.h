// One representation of an on-demand DASH manifest: its initialisation
// segment, its media fragments in time order, and what the manifest says of
// it (bandwidth, quality code, protection, loudness, format). Filled once by
// the DASH reader (and, for one file with a segment index, its fragments by
// the index's reader), then read-only except for the fragments' times.
#pragma once

#include "decode/FragmentList.h"
#include "decode/FragmentLocator.h"
#include "formats/PSSH.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace plenkor {

// Where a representation is one file whose fragments a segment index (a sidx
// box) lists: the index is read after the manifest, and its references become
// the representation's fragments.
struct SegmentIndexSource {
  // The index's bytes in the file; every other field is that of each
  // fragment made from it.
  FragmentLocator locator;
  // The manifest's clock for the presentation time offset.
  uint64_t timescale = 1;
  uint64_t presentationTimeOffset = 0;
  // The presentation's length (0: not given); no fragment ends after it.
  int64_t presentationDurationMs = 0;
};

// The fragments a representation's manifest names past those it was first
// read to have. A segment template lays its segments out on the media's own
// timeline; when an edit list starts the presentation later on that
// timeline (an encoder's lead-in), the presentation's last samples lie past
// its nominal end there, in a segment the manifest's duration alone does not
// count.
class MediaTimelineTail {
 public:
  virtual ~MediaTimelineTail() = default;
  // Appends to `fragments` (the representation's, as first read) those the
  // presentation still reaches once the media runs `leadInSamples` at
  // `sampleRate` ahead of it, where the last fragment listed shows the
  // media to go on: its audio, which ends `lastEndSeconds` into the
  // presentation, runs past the end its segment has on the media's
  // timeline and stops short of the presentation's end. Throws
  // std::runtime_error when the template cannot name them.
  virtual void extend(FragmentList& fragments, int64_t leadInSamples, int32_t sampleRate,
                      long double lastEndSeconds) const = 0;
};

// A key the fragments of a representation may be encrypted with, and the
// protection headers that ask for its licence.
struct KeyProtection {
  std::string defaultKeyId;
  std::vector<PSSH> psshList;
};

struct StreamMetadata {
  FragmentLocator initialization;
  FragmentList fragments;
  uint32_t bandwidth = 0;
  int32_t quality = 0;
  std::vector<PSSH> psshList;
  std::string defaultKeyId;
  std::optional<double> programLoudness;
  std::optional<double> anchorLoudness;
  uint32_t sampleRate = 0;
  uint8_t bitDepth = 0;
  std::string codecs;
  std::optional<std::string> trackType;
  // Set, with no fragments yet, until the segment index has been read.
  std::optional<SegmentIndexSource> segmentIndex;
  // The initialisation segments of the Periods that start the audio afresh
  // (another encode), in order: the fragment whose `initialization` is n
  // is parsed after the n-th (from 1). Each one's startTimeMs is where its
  // encode's own timeline starts in the track.
  std::vector<FragmentLocator> laterInitializations;
  // The keys of the Periods after the first that are protected otherwise
  // than it (a key of their own, or protection where it has none), each
  // once: their fragments name the key id, whose licence is asked for with
  // the first Period's.
  std::vector<KeyProtection> laterProtections;
  // Set for fragments a segment template counts from the presentation's length.
  std::shared_ptr<const MediaTimelineTail> mediaTimelineTail;
};

}  // namespace plenkor
