// The rule that picks which of a DASH manifest's qualities a download stores.
#pragma once

#include <cstdint>
#include <memory>

namespace plenkor {

class DASHManifest;

// Answers an index into the manifest's representations, lowest quality
// first. Holds nothing of the manifest after answering.
class DownloadQualitySelector {
 public:
  virtual ~DownloadQualitySelector() = default;
  // May answer an index outside the list (-1 for a manifest without
  // representations); the caller checks it.
  virtual int32_t selectQualityIndex(const std::shared_ptr<DASHManifest>& manifest) const = 0;

  // The host's download quality setting: 0 and 1 best available, 2
  // standard, 3 saver. Any other value gets best available, so that every
  // item has a usable rule.
  static std::shared_ptr<DownloadQualitySelector> create(int32_t downloadQuality);
};

}  // namespace plenkor
