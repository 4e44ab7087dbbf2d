#include "formats/DashTranslationSupport.h"

#include "core/AbsoluteUri.h"
#include "core/UriResolution.h"
#include "formats/DASHParser.h"
#include "network/LogRedaction.h"

namespace plenkor::dashparse {

std::string trimmedUrl(const char* text) {
  std::string unescaped = DASHParser::unescapeUrl(text);
  const size_t first = unescaped.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::string();
  return unescaped.substr(first, unescaped.find_last_not_of(" \t\r\n") - first + 1);
}

URI absoluteUrl(const std::string& base, const std::string& reference, const char* what) {
  const std::string resolved = reference.empty() ? base : resolveUriReference(base, reference);
  URI uri(resolved);
  if (!isAbsoluteUri(uri)) {
    throw UnreadableManifest(std::string(what) +
                             " is not an absolute URL: " + Http::loggableUrl(resolved));
  }
  return uri;
}

std::string nestedBaseUrl(std::string start, std::initializer_list<const char*> levels) {
  for (const char* level : levels) {
    const std::string reference = trimmedUrl(level);
    if (!reference.empty()) start = resolveUriReference(start, reference);
  }
  return start;
}

}  // namespace plenkor::dashparse
