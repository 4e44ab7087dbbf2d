/*
 * Splits a URL template into text and identifier parts, and formats numbers to a width.
 * parseUrlTemplate cuts at pairs of '$', hands what lies between them to readIdentifier, and
 * gathers the rest through appendText. The first problem ends the parse with the parts cleared, so
 * a result never holds both parts and a problem.
 */
#include "formats/UrlTemplate.h"
#include "core/Masked.h"

#include <cstddef>
#include <string>

namespace plenkor {

namespace {

// Wider than any number a template fills; a longer width is a mistake.
constexpr int kMaxWidth = 32;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// "%0Nd" after an identifier: N into width, false for any other format.
bool readWidth(const std::string& format, int& width) {
  // Four characters is the shortest form, as in "%05d".
  if (format.size() < 4 || format.compare(0, 2, "%0") != 0 || format.back() != 'd') return false;
  int read = 0;
  for (size_t i = 2; i + 1 < format.size(); ++i) {
    if (!isDigit(format[i])) return false;
    read = read * 10 + (format[i] - '0');
    // Checked after each digit, so the value never passes 329 and a long run of digits cannot
    // overflow it.
    if (read > kMaxWidth) return false;
  }
  // Refuses widths made of zeros only, such as "%00d". The caller's width is written only once the
  // whole format has passed.
  if (read == 0) return false;
  width = read;
  return true;
}

// The identifier between two '$' signs; its problem, or empty.
std::string readIdentifier(const std::string& token, UrlTemplatePart& part) {
  const size_t percent = token.find('%');
  // Without a '%' the position is npos and the whole token is the name. A RepresentationID with a
  // width is refused as unsupported, since it is not a number to pad.
  const std::string name = token.substr(0, percent);
  if (name == "Number") {
    part.kind = UrlTemplatePart::Kind::kNumber;
  } else if (name == "Bandwidth") {
    part.kind = UrlTemplatePart::Kind::kBandwidth;
  } else if (name == "RepresentationID" && percent == std::string::npos) {
    part.kind = UrlTemplatePart::Kind::kRepresentationId;
  } else {
    return "the identifier $" + Masked::text(token).str() + "$ is not supported";
  }
  if (percent != std::string::npos && !readWidth(token.substr(percent), part.width)) {
    return "the identifier $" + Masked::text(token).str() + "$ has a format other than %0<width>d";
  }
  return std::string();
}

// Extends a text part at the end rather than adding another, so "a$$b" becomes the single part
// "a$b".
void appendText(UrlTemplate& parsed, const std::string& text) {
  if (text.empty()) return;
  if (parsed.parts.empty() || parsed.parts.back().kind != UrlTemplatePart::Kind::kText) {
    parsed.parts.push_back(UrlTemplatePart{});
  }
  parsed.parts.back().text += text;
}

}  // namespace

bool UrlTemplate::namesRepresentation() const {
  for (const UrlTemplatePart& part : parts) {
    if (part.kind == UrlTemplatePart::Kind::kRepresentationId ||
        part.kind == UrlTemplatePart::Kind::kBandwidth) {
      return true;
    }
  }
  return false;
}

// "seg-$Number%05d$.m4s" becomes the text "seg-", a number of width 5 and the text ".m4s". An
// empty template gives no parts and no problem.
UrlTemplate parseUrlTemplate(const std::string& text) {
  UrlTemplate parsed;
  size_t at = 0;
  while (at < text.size()) {
    const size_t open = text.find('$', at);
    if (open == std::string::npos) break;
    const size_t close = text.find('$', open + 1);
    if (close == std::string::npos) {
      parsed.parts.clear();
      parsed.problem = "a '$' has no partner";
      return parsed;
    }
    // The text before the identifier goes in first, to keep the parts in URL order.
    appendText(parsed, text.substr(at, open - at));
    const std::string token = text.substr(open + 1, close - open - 1);
    if (token.empty()) {
      appendText(parsed, "$");
    } else {
      UrlTemplatePart part;
      parsed.problem = readIdentifier(token, part);
      if (!parsed.problem.empty()) {
        parsed.parts.clear();
        return parsed;
      }
      parsed.parts.push_back(std::move(part));
    }
    at = close + 1;
  }
  if (at < text.size()) appendText(parsed, text.substr(at));
  return parsed;
}

// 7 at width 5 gives "00007" and -7 at width 3 gives "-007", because the sign is added after
// padding. A number longer than the width is kept whole.
std::string formatTemplateNumber(int64_t value, int width) {
  const bool negative = value < 0;
  // Through unsigned, so that the least int64 has a magnitude too.
  const uint64_t magnitude =
      negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  std::string digits = std::to_string(magnitude);
  // Compared as int, so that a zero or negative width pads nothing.
  if (static_cast<int>(digits.size()) < width)
    digits.insert(0, static_cast<size_t>(width) - digits.size(), '0');
  return negative ? "-" + digits : digits;
}

}  // namespace plenkor
