// The URL template of a DASH SegmentTemplate ("seg-$RepresentationID$-
// $Number%05d$.m4s"): text with identifiers between '$' signs. Known are
// $Number$, $RepresentationID$ and $Bandwidth$; Number and Bandwidth may ask
// for a width ("%05d": zero-padded to five digits), and "$$" stands for a
// '$'. Any other identifier makes the template unusable: every fragment
// would get the same URL.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace plenkor {

struct UrlTemplatePart {
  enum class Kind { kText, kNumber, kRepresentationId, kBandwidth };

  Kind kind = Kind::kText;
  // kText only.
  std::string text;
  // The least number of digits, zero-padded; 0 pads nothing.
  int width = 0;
};

struct UrlTemplate {
  std::vector<UrlTemplatePart> parts;
  // Why the template cannot be used; empty when it can.
  std::string problem;

  bool namesRepresentation() const;
};

UrlTemplate parseUrlTemplate(const std::string& text);

// The value in decimal, zero-padded to `width` digits after any sign.
std::string formatTemplateNumber(int64_t value, int width);

}  // namespace plenkor
