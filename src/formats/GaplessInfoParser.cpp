/*
 * Finds items by name in the metadata list that the base class supplies, converts their text to
 * counts and milliseconds, and gathers the results in one shared GaplessInfo. The constructors do
 * all of this, so a parser that exists holds a finished result. A missing item counts as 0, while
 * unreadable text throws out of the conversion; readGaplessInfo turns that exception into a
 * default-constructed GaplessInfo.
 */
#include "formats/GaplessInfoParser.h"

#include "core/Log.h"

#include <boost/lexical_cast.hpp>

#include <cmath>
#include <limits>

namespace plenkor {

namespace {

const char kGaplessItemKey[] = "com.tolvane.music";

const IlstItem* firstNamed(const std::vector<IlstItem>& items, const char* name) {
  for (const IlstItem& item : items) {
    if (item.name == name) return &item;
  }
  return nullptr;
}

uint64_t countOf(const std::vector<IlstItem>& items, const char* name) {
  const IlstItem* item = firstNamed(items, name);
  return item == nullptr ? 0 : boost::lexical_cast<uint64_t>(item->data);
}

// Seconds in the text, as whole milliseconds cut toward zero. Texts such as
// "nan" or "1e300" convert too; they are held to what an int64 can carry
// instead of overflowing the conversion.
int64_t millisecondsOf(const std::vector<IlstItem>& items, const char* name) {
  const IlstItem* item = firstNamed(items, name);
  if (item == nullptr) return 0;
  // "1.2345" becomes 1234.5 and is cut to 1234.
  const double ms = std::trunc(boost::lexical_cast<double>(item->data) * 1000.0);
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  // NaN compares false with both limits and would reach the cast, so it is caught before them.
  if (std::isnan(ms)) return 0;
  // 2^63 itself no longer fits an int64, so equality counts as too large here; -2^63 does fit, so
  // the lower test is strict.
  if (ms >= kLimit) return std::numeric_limits<int64_t>::max();
  if (ms < -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(ms);
}

}  // namespace

// The base is constructed before mGaplessInfo, so getItems() can be called in the initialiser.
GaplessInfoParser::GaplessInfoParser(const std::string& bytes)
    : IlstMetadataParser(bytes, kGaplessItemKey),
      mGaplessInfo(parseGaplessInfo(std::vector<IlstItem>(getItems()))) {}

GaplessInfoParser::GaplessInfoParser(const std::vector<uint8_t>& bytes)
    : IlstMetadataParser(bytes, kGaplessItemKey),
      mGaplessInfo(parseGaplessInfo(std::vector<IlstItem>(getItems()))) {}

std::shared_ptr<GaplessInfo> GaplessInfoParser::parseGaplessInfo(
    const std::vector<IlstItem>& items) {
  auto info = std::make_shared<GaplessInfo>();
  info->encoderDelaySampleCount = static_cast<uint32_t>(countOf(items, "encoderDelaySampleCount"));
  info->decoderSBRDelaySampleCount =
      static_cast<uint32_t>(countOf(items, "decoderSBRDelaySampleCount"));
  info->sourceSampleCount = countOf(items, "sourceSampleCount");
  info->gaplessStart = millisecondsOf(items, "gaplessStart");
  info->gaplessEnd = millisecondsOf(items, "gaplessEnd");
  return info;
}

std::shared_ptr<GaplessInfo> GaplessInfoParser::readGaplessInfo(const std::string& segment,
                                                                const URI& trackUri) {
  try {
    // The returned pointer shares ownership and outlives the temporary parser. One bad item
    // discards the fields already read as well.
    return GaplessInfoParser(segment).getGaplessInfo();
  } catch (const boost::bad_lexical_cast& e) {
    ENGINE_LOG(warning)
        << "Ignoring unreadable gapless data in the initialization segment for track uri "
        << trackUri << ": " << e.what();
  }
  return std::make_shared<GaplessInfo>();
}

}  // namespace plenkor
