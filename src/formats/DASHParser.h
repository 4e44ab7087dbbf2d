// Turns the text of an on-demand DASH MPD into the engine's DASHManifest: the
// representations this customer may play, ordered and given quality codes,
// with their protection data, loudness and timed fragment locators. Runs on
// the caller's thread and keeps nothing between calls.
#pragma once

#include "core/Error.h"
#include "core/TrackURI.h"
#include "core/URI.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace plenkor {

class TrackManifest;

class DASHParser {
 public:
  using SuccessCallback = std::function<void(std::shared_ptr<TrackManifest>)>;
  using FailureCallback = std::function<void(const Error&)>;

  // Whether the caller reads the segment index of a representation that is
  // one file (SegmentBase): such a representation then comes with its
  // `segmentIndex` and no fragments. Otherwise the manifest is refused.
  enum class SegmentIndexes { kRefused, kReadByCaller };

  // Exactly one callback runs before it returns, after the parsed tree is
  // released. The substituted catalogue id passes to the manifest unchanged.
  static void parseOnDemandManifest(const std::string& text, const TrackURI& uri,
                                    const SuccessCallback& onSuccess,
                                    const FailureCallback& onFailure,
                                    const std::optional<std::string>& substitutedZeln);
  // The same for a manifest fetched from manifestUrl (after redirects):
  // relative addresses in it are resolved against that URL.
  static void parseOnDemandManifest(const std::string& text, const TrackURI& uri,
                                    const SuccessCallback& onSuccess,
                                    const FailureCallback& onFailure,
                                    const std::optional<std::string>& substitutedZeln,
                                    const std::string& manifestUrl,
                                    SegmentIndexes indexes = SegmentIndexes::kRefused);

  // The live road: every period, the first adaptation set of each, its
  // segment template (at any level, with or without a timeline) and
  // representations; no fragment lists. The URL the text came from and the
  // locator's two times (0 for a plain URL) go to the manifest; relative
  // URLs are resolved against `fetchedUrl` (where the text was found, after
  // redirects), else against `manifestUri`. Exactly one callback runs before
  // it returns, after the parsed tree is released.
  static void parseLiveManifest(const std::string& text, const URI& manifestUri,
                                int64_t expirationTimeMs, int64_t liveStartTimeMs,
                                const TrackURI& uri, const SuccessCallback& onSuccess,
                                const FailureCallback& onFailure,
                                const std::string& fetchedUrl = std::string());

  // The five numeric character references of a URL taken from the manifest
  // replaced by their characters, one after another.
  static std::string unescapeUrl(const std::string& text);
  // The name logged for a parser status; "UNDEFINED_RETURN_STATUS" for the
  // codes without one.
  static std::string statusName(int32_t status);
};

}  // namespace plenkor
