// The description of one fragment to load: where it lies, when it plays and
// which variant it belongs to. Every fragment loader receives one; manifests
// keep one per fragment, in time order.
#pragma once

#include "core/URI.h"

#include <cstdint>
#include <string>

namespace plenkor {

struct FragmentLocator {
  FragmentLocator() = default;
  // A locator for a whole resource: every other field zero or empty.
  FragmentLocator(const URI& fragmentUri, const URI& ofTrack)
      : uri(fragmentUri), trackUri(ofTrack) {}

  URI uri;
  int64_t startTimeMs = 0;
  int64_t endTimeMs = 0;
  // Byte offsets within the resource, both inclusive as in a Range header;
  // a rangeEnd of 0 means the whole resource.
  uint64_t rangeStart = 0;
  uint64_t rangeEnd = 0;
  // Position in the representation's fragment list.
  uint32_t index = 0;
  int32_t representationIndex = 0;
  // The representation's audio quality on the player's 0-11 scale.
  int32_t quality = 0;
  // The track the manifest was fetched for (no sequence id).
  URI trackUri;
  // Time-base stamp of the fragment's first packet, recorded by progressive
  // manifests once the fragment has been parsed; 0 elsewhere.
  int64_t firstPacketPts = 0;
  // Content-protection default key id; empty for clear content.
  std::string defaultKeyId;
  // A whole-segment AES-128 key's address and the segment's 16-byte IV;
  // an empty key URI for a segment that is not encrypted so.
  URI keyUri;
  std::string keyIv;
  // The audio starts afresh here instead of continuing the fragment before
  // (a playlist's discontinuity): nothing the decoder holds from before may
  // be heard in it.
  bool startsAfresh = false;
  // Which of its representation's initialisation segments the fragment is
  // parsed after: 0 the representation's own, n the n-th of those that
  // start its audio afresh later in the track (a Period of its own encode).
  uint32_t initialization = 0;
};

}  // namespace plenkor
