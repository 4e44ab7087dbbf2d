#include "network/LogRedaction.h"

#include "network/HttpFunctions.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace plenkor {
namespace Http {

namespace {

const char kMask[] = "****";
constexpr size_t kLoggedBodyBytes = 256;
// Of a long body only its start is masked and shown: masking the whole of a
// hostile 60 MB answer to show 256 bytes of it would cost as much as the
// answer itself.
constexpr size_t kScannedBodyBytes = 4096;
// A run of letters and digits this long is taken for a key, a token or a
// signature wherever it stands.
constexpr size_t kOpaqueRunBytes = 20;
// Shorter runs that mix letters and digits look like the same; words and
// numbers do not.
constexpr size_t kMixedRunBytes = 12;
// Quoted values this short made of plain word characters ("OK", "mp4",
// "true") say what an answer looked like and carry no secret.
constexpr size_t kPlainValueBytes = 8;
constexpr size_t kMemberNameBytes = 64;

// Query parameters whose short plain values help reading a log and never
// carry a secret.
bool isHarmlessQueryName(const std::string& lowerName) {
  for (const char* name : {"range", "bitrate", "quality", "format", "codec"}) {
    if (lowerName == name) return true;
  }
  return false;
}

bool isWordChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-' || c == '.';
}

bool isPlainWord(const std::string& text, size_t limit) {
  if (text.size() > limit) return false;
  for (char c : text) {
    if (!isWordChar(c)) return false;
  }
  return true;
}

// A path segment that names a value ("token=abc", "x;jsessionid=abc",
// "hmac%3Dabc") keeps its name and loses the value.
std::string maskPathSegment(const std::string& segment) {
  size_t cut = segment.find_first_of("=;");
  const std::string lower = boost::algorithm::to_lower_copy(segment);
  const size_t encoded = lower.find("%3d");
  if (encoded != std::string::npos && (cut == std::string::npos || encoded < cut)) cut = encoded;
  if (cut == std::string::npos) return segment;
  return segment.substr(0, cut) + "=" + kMask;
}

std::string maskQuery(const std::string& query) {
  std::string out;
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string parameter = query.substr(start, end - start);
    if (!out.empty() || start > 0) out += '&';
    const size_t equals = parameter.find('=');
    if (equals == std::string::npos) {
      if (!parameter.empty()) out += kMask;
    } else {
      const std::string name = parameter.substr(0, equals);
      const std::string value = parameter.substr(equals + 1);
      out += isPlainWord(name, kMemberNameBytes) ? name : std::string(kMask);
      out += '=';
      const bool shown = isHarmlessQueryName(boost::algorithm::to_lower_copy(name)) &&
                         isPlainWord(value, kPlainValueBytes * 2);
      out += shown ? value : std::string(kMask);
    }
    start = end + 1;
  }
  return out;
}

bool isTokenEnd(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0 || std::strchr("\"'<>{}[](),;\\", c) != nullptr;
}

// One unquoted run of text: an address is shown as loggableUrl shows it, a
// "name=value" keeps its name, and a long opaque run is masked whole.
std::string maskToken(const std::string& token) {
  if (token.find("://") != std::string::npos || token.find('?') != std::string::npos ||
      token.find('#') != std::string::npos || token[0] == '/') {
    if (token[0] == '#' && token.find("://") == std::string::npos && token.find('?') == std::string::npos) {
      // A playlist tag ("#EXT-X-KEY:METHOD=AES-128") rather than a fragment.
      const size_t equals = token.find('=');
      return equals == std::string::npos || equals + 1 == token.size()
                 ? token
                 : token.substr(0, equals + 1) + kMask;
    }
    return loggableUrl(token);
  }
  const size_t equals = token.find('=');
  if (equals != std::string::npos && equals + 1 < token.size()) {
    return token.substr(0, equals + 1) + kMask;
  }
  size_t run = 0;
  bool letters = false;
  bool digits = false;
  for (char c : token) {
    const bool alnum = std::isalnum(static_cast<unsigned char>(c)) != 0;
    if (!alnum && std::strchr("+/_-~%.:|", c) == nullptr) {
      run = 0;
      letters = digits = false;
      continue;
    }
    ++run;
    letters = letters || std::isalpha(static_cast<unsigned char>(c)) != 0;
    digits = digits || std::isdigit(static_cast<unsigned char>(c)) != 0;
    if (run >= kOpaqueRunBytes || (run >= kMixedRunBytes && letters && digits)) return kMask;
  }
  return token;
}

// Every quoted value, every address, every "name=value" and every long opaque
// run of the text masked; member names, numbers, markup and short plain
// words stay, so that a debug line still shows what the answer looked like.
std::string maskText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"' || c == '\'') {
      size_t end = i + 1;
      while (end < text.size() && text[end] != c) end += text[end] == '\\' ? 2 : 1;
      if (end >= text.size()) {
        // An unterminated quote (a cut answer) hides everything after it.
        out += c;
        out += kMask;
        return out;
      }
      const std::string content = text.substr(i + 1, end - i - 1);
      size_t next = end + 1;
      while (next < text.size() && std::isspace(static_cast<unsigned char>(text[next])) != 0) ++next;
      const bool memberName = c == '"' && next < text.size() && text[next] == ':';
      const bool shown = content.empty() || isPlainWord(content, memberName ? kMemberNameBytes : kPlainValueBytes);
      out += c;
      if (shown) {
        out += content;
      } else if (!memberName && content.find("://") != std::string::npos) {
        out += loggableUrl(content);
      } else {
        out += kMask;
      }
      out += c;
      i = end + 1;
      continue;
    }
    if (isTokenEnd(c)) {
      out += c;
      ++i;
      continue;
    }
    size_t end = i;
    while (end < text.size() && !isTokenEnd(text[end])) ++end;
    out += maskToken(text.substr(i, end - i));
    i = end;
  }
  return out;
}

// The start of the text, cut back to a separator so that no half of a key
// escapes its masking by being split off.
std::string scannedStart(const std::string& text) {
  if (text.size() <= kScannedBodyBytes) return text;
  size_t cut = kScannedBodyBytes;
  while (cut > 0 && !isTokenEnd(text[cut])) --cut;
  return text.substr(0, cut);
}

}  // namespace

bool isCredentialHeader(const std::string& name) {
  const std::string lower = boost::algorithm::to_lower_copy(name);
  return lower == "x-tvn-access-token" || boost::algorithm::starts_with(lower, "x-ktq-") ||
         lower == "authorization" || lower == "proxy-authorization" || lower == "cookie" ||
         lower == "set-cookie";
}

bool carriesCredential(const std::string& name) {
  if (isCredentialHeader(name)) return true;
  const std::string lower = boost::algorithm::to_lower_copy(name);
  for (const char* word : {"token", "signature", "secret", "auth", "cookie", "api-key", "apikey", "password"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string loggableHeaderValue(const std::string& name, const std::string& value) {
  return carriesCredential(name) ? std::string(kMask) : loggableBody(value);
}

std::string loggableHeaders(const HeaderMap& headers) {
  HeaderMap masked;
  for (const auto& header : headers) {
    masked.emplace(header.first, loggableHeaderValue(header.first, header.second));
  }
  return headersToString(masked);
}

std::string loggableUrl(const std::string& url) {
  const std::string shown = url.size() > kScannedBodyBytes ? url.substr(0, kScannedBodyBytes) : url;
  const size_t schemeEnd = shown.find("://");
  const size_t authorityStart = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
  size_t authorityEnd = schemeEnd == std::string::npos ? 0 : shown.find_first_of("/?#", authorityStart);
  if (authorityEnd == std::string::npos) authorityEnd = shown.size();
  std::string out = shown.substr(0, authorityStart);
  const std::string authority = shown.substr(authorityStart, authorityEnd - authorityStart);
  const size_t at = authority.rfind('@');
  out += at == std::string::npos ? authority : std::string(kMask) + authority.substr(at);

  const size_t fragment = shown.find('#', authorityEnd);
  const size_t query = shown.find('?', authorityEnd);
  const size_t pathEnd = std::min(std::min(fragment, query), shown.size());
  const std::string path = shown.substr(authorityEnd, pathEnd - authorityEnd);
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    out += maskPathSegment(path.substr(start, end - start));
    if (end < path.size()) out += '/';
    start = end + 1;
  }
  if (query != std::string::npos && query < fragment) {
    out += '?';
    out += maskQuery(shown.substr(query + 1, std::min(fragment, shown.size()) - query - 1));
  }
  if (fragment != std::string::npos) {
    out += '#';
    if (fragment + 1 < shown.size()) out += kMask;
  }
  if (shown.size() < url.size()) out += "... (" + std::to_string(url.size()) + " bytes)";
  return out;
}

std::string loggableText(const std::string& text) {
  const std::string masked = maskText(scannedStart(text));
  if (text.size() <= kScannedBodyBytes) return masked;
  return masked + "... (" + std::to_string(text.size()) + " bytes)";
}

std::string loggableBody(const std::string& body) {
  const std::string masked = maskText(scannedStart(body));
  if (body.size() <= kScannedBodyBytes && masked.size() <= kLoggedBodyBytes) return masked;
  return masked.substr(0, kLoggedBodyBytes) + "... (" + std::to_string(body.size()) + " bytes)";
}

std::string answerSummary(const std::string& kind, size_t length, const std::string& problem) {
  return kind + " answer of " + std::to_string(length) + " bytes: " + problem;
}

}  // namespace Http
}  // namespace plenkor
