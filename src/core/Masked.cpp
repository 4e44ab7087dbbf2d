#include "core/Masked.h"

#include "core/TrackURI.h"
#include "core/URI.h"

#include <plenkor/MaskedText.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstring>
#include <ostream>

namespace plenkor {

namespace {

const char kMask[] = "****";
constexpr size_t kLoggedBodyBytes = 256;
// Of a long text only its start is masked and shown: masking the whole of a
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
// A path segment is a name the service chose ("audio", "seg-00005.m4s",
// "v2") unless it holds a run this long that mixes letters and digits (a hex
// hash, a token), a run of letters and digits this much longer, or is at
// least as long and mixes upper case, lower case and digits (base64).
constexpr size_t kOpaqueSegmentRunBytes = 16;
constexpr size_t kLongSegmentRunBytes = 24;
// A shorter run that mixes upper case, lower case and digits is base64.
constexpr size_t kMixedCaseRunBytes = 10;
// A piece of a segment this long made of lower-case letters is a word.
constexpr size_t kWordBytes = 4;

bool isAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool isDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }
bool isAlpha(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool isUpper(char c) { return std::isupper(static_cast<unsigned char>(c)) != 0; }
bool isLower(char c) { return std::islower(static_cast<unsigned char>(c)) != 0; }

std::string lowerCopy(const std::string& text) {
  std::string lower = text;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

// Query parameters whose short plain values help reading a log and never
// carry a secret.
bool isHarmlessQueryName(const std::string& lowerName) {
  for (const char* name : {"range", "bitrate", "quality", "format", "codec"}) {
    if (lowerName == name) return true;
  }
  return false;
}

bool isWordChar(char c) { return isAlnum(c) || c == '_' || c == '-' || c == '.'; }

bool isPlainWord(const std::string& text, size_t limit) {
  if (text.size() > limit) return false;
  return std::all_of(text.begin(), text.end(), isWordChar);
}

// A run that reads as a key, a token or a signature: long, or mixing letters
// and digits, counted over the characters such values are written with.
bool hasOpaqueRun(const std::string& text) {
  size_t run = 0;
  bool letters = false;
  bool digits = false;
  for (char c : text) {
    if (!isAlnum(c) && std::strchr("+/_-~%.:|", c) == nullptr) {
      run = 0;
      letters = digits = false;
      continue;
    }
    ++run;
    letters = letters || isAlpha(c);
    digits = digits || isDigit(c);
    if (run >= kOpaqueRunBytes || (run >= kMixedRunBytes && letters && digits)) return true;
  }
  return false;
}

// A base64 value with its padding ("q83vEjRWeJCrze8SNFZ4mg=="): the part
// before the "=" is no name.
bool isPaddedBase64(const std::string& token) {
  const size_t equals = token.find('=');
  if (equals == std::string::npos || equals < 8 || token.size() - equals > 2) return false;
  if (token.find_first_not_of('=', equals) != std::string::npos) return false;
  for (size_t i = 0; i < equals; ++i) {
    if (!isAlnum(token[i]) && std::strchr("+/_-", token[i]) == nullptr) return false;
  }
  return true;
}

// A name that may stand in front of a masked value: a short word that does
// not itself look like a key.
bool isShownName(const std::string& name) {
  return !name.empty() && isPlainWord(name, kMemberNameBytes) && !hasOpaqueRun(name);
}

// A path segment that carries a token without naming it: a hash or a token
// (a secure link's "/s/<hash>/<expiry>/"), a JWT, or an address or a query
// percent-encoded into it.
bool isOpaqueSegment(const std::string& segment) {
  const std::string lower = lowerCopy(segment);
  for (const char* encoded : {"%3a", "%2f", "%3f", "%26", "%23", "%40"}) {
    if (lower.find(encoded) != std::string::npos) return true;
  }
  if (segment.compare(0, 3, "eyJ") == 0) return true;
  std::string stem = segment;
  const size_t dot = stem.rfind('.');
  if (dot != std::string::npos && stem.size() - dot <= 6) stem.erase(dot);
  const auto hasUpper = [](const std::string& text) {
    return std::any_of(text.begin(), text.end(), isUpper);
  };
  const auto hasLower = [](const std::string& text) {
    return std::any_of(text.begin(), text.end(), isLower);
  };
  const auto hasDigit = [](const std::string& text) {
    return std::any_of(text.begin(), text.end(), isDigit);
  };
  bool word = false;
  size_t start = 0;
  while (start < stem.size()) {
    size_t end = start;
    while (end < stem.size() && isAlnum(stem[end])) ++end;
    const std::string run = stem.substr(start, end - start);
    const bool digits = hasDigit(run);
    if (run.size() >= kLongSegmentRunBytes ||
        (run.size() >= kOpaqueSegmentRunBytes && digits &&
         !std::all_of(run.begin(), run.end(), isDigit)) ||
        (run.size() >= kMixedCaseRunBytes && hasUpper(run) && hasLower(run) && digits)) {
      return true;
    }
    word = word || (run.size() >= kWordBytes && std::all_of(run.begin(), run.end(), isLower));
    start = end + 1;
  }
  // Base64 with "-" and "_" in it: long, all three kinds of character, and
  // no word among its pieces ("plenkor-media-Ab3x9Q" is a name).
  return stem.size() >= kOpaqueSegmentRunBytes && hasUpper(stem) && hasLower(stem) &&
         hasDigit(stem) && !word;
}

// A piece of a path segment that names a value ("token=abc", "hmac%3Dabc")
// keeps its name and loses the value; one that is a token itself is masked
// whole.
std::string maskPathPiece(const std::string& piece) {
  size_t cut = piece.find('=');
  const size_t encoded = lowerCopy(piece).find("%3d");
  if (encoded != std::string::npos && (cut == std::string::npos || encoded < cut)) cut = encoded;
  if (cut != std::string::npos) {
    const std::string name = piece.substr(0, cut);
    return (isShownName(name) ? name : std::string(kMask)) + "=" + kMask;
  }
  return isOpaqueSegment(piece) ? std::string(kMask) : piece;
}

// A segment with parameters ("x;jsessionid=abc;v=2") keeps its own name and
// each parameter's name; each value is masked as a piece of its own.
std::string maskPathSegment(const std::string& segment) {
  std::string out;
  size_t start = 0;
  for (;;) {
    const size_t end = segment.find(';', start);
    out += maskPathPiece(segment.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) return out;
    out += ';';
    start = end + 1;
  }
}

// A host name ("cdn.example.test", "localhost") or an IPv4 address, as a
// library names the host it refused: a public fact, shown when quoted. Its
// labels are plain names: one that reads as a token still makes it masked.
bool isHostName(const std::string& text) {
  if (text == "localhost") return true;
  if (text.size() > 253 || text.find('.') == std::string::npos) return false;
  size_t start = 0;
  std::string last;
  while (start <= text.size()) {
    size_t end = text.find('.', start);
    if (end == std::string::npos) end = text.size();
    const std::string label = text.substr(start, end - start);
    if (label.empty() || label.size() > 63 || hasOpaqueRun(label)) return false;
    if (!std::all_of(label.begin(), label.end(), [](char c) { return isAlnum(c) || c == '-'; })) {
      return false;
    }
    last = label;
    start = end + 1;
  }
  // A name ends in a word; an address is four numbers.
  if (std::all_of(last.begin(), last.end(), isAlpha)) return true;
  return std::count(text.begin(), text.end(), '.') == 3 &&
         std::all_of(text.begin(), text.end(), [](char c) { return isDigit(c) || c == '.'; });
}

// The parts of a TLS library's reason ("error:0A000102:SSL routines::
// unsupported protocol", "routines:ssl3_read_bytes:tlsv1"): an error code
// and names of the library's own, no value of the peer's.
bool isLibraryReasonToken(const std::string& token) {
  auto isNameChar = [](char c) { return isLower(c) || isDigit(c) || c == '_' || c == ':'; };
  if (token.compare(0, 6, "error:") == 0) {
    if (token.size() < 15 || token[14] != ':') return false;
    if (!std::all_of(token.begin() + 6, token.begin() + 14,
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; })) {
      return false;
    }
    return std::all_of(token.begin() + 15, token.end(),
                       [&](char c) { return isNameChar(c) || isUpper(c); });
  }
  if (token.compare(0, 9, "routines:") == 0) {
    return std::all_of(token.begin() + 9, token.end(), isNameChar);
  }
  // The library and its version in front of the reason ("OpenSSL/3.0.13:").
  const size_t slash = token.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == token.size()) return false;
  std::string version = token.substr(slash + 1);
  if (version.back() == ':') version.pop_back();
  return std::all_of(token.begin(), token.begin() + static_cast<std::ptrdiff_t>(slash), isAlpha) &&
         !version.empty() && isDigit(version[0]) &&
         std::all_of(version.begin(), version.end(), [](char c) { return isDigit(c) || c == '.'; });
}

std::string maskQuery(const std::string& query) {
  std::string out;
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string parameter = query.substr(start, end - start);
    if (start > 0) out += '&';
    const size_t equals = parameter.find('=');
    if (equals == std::string::npos) {
      if (!parameter.empty()) out += kMask;
    } else {
      const std::string name = parameter.substr(0, equals);
      const std::string value = parameter.substr(equals + 1);
      out += isShownName(name) ? name : std::string(kMask);
      out += '=';
      const bool shown =
          isHarmlessQueryName(lowerCopy(name)) && isPlainWord(value, kPlainValueBytes * 2);
      out += shown ? value : std::string(kMask);
    }
    start = end + 1;
  }
  return out;
}

std::string maskUrl(const std::string& url) {
  const std::string shown = url.size() > kScannedBodyBytes ? url.substr(0, kScannedBodyBytes) : url;
  const size_t schemeEnd = shown.find("://");
  const size_t authorityStart = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
  size_t authorityEnd =
      schemeEnd == std::string::npos ? 0 : shown.find_first_of("/?#", authorityStart);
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

bool isTokenEnd(char c) { return isSpace(c) || std::strchr("\"'<>{}[](),;\\", c) != nullptr; }

std::string maskToken(const std::string& token);

// "#EXTINF:10.0", "#EXT-X-KEY:METHOD=AES-128": a playlist tag keeps its
// name, and what follows its ":" is masked as any other token. Any other
// "#" that is not a number ("fragment #4") starts a fragment.
std::string maskHashToken(const std::string& token) {
  if (token.size() == 1 || std::all_of(token.begin() + 1, token.end(), isDigit)) return token;
  if (token.compare(0, 4, "#EXT") == 0) {
    const size_t colon = token.find(':');
    const std::string name = token.substr(0, colon);
    const bool tagName = std::all_of(name.begin() + 1, name.end(), [](char c) {
      return std::isupper(static_cast<unsigned char>(c)) != 0 || isDigit(c) || c == '-';
    });
    if (tagName) {
      if (colon == std::string::npos || colon + 1 == token.size()) return token;
      return token.substr(0, colon + 1) + maskToken(token.substr(colon + 1));
    }
  }
  return std::string("#") + kMask;
}

// One unquoted run of text: an address is shown as Masked::url shows it, a
// "name=value" keeps its name, and a long opaque run is masked whole.
std::string maskToken(const std::string& token) {
  if (token[0] == '#' && token.find("://") == std::string::npos &&
      token.find('?') == std::string::npos) {
    return maskHashToken(token);
  }
  if (token.find("://") != std::string::npos || token.find('?') != std::string::npos ||
      token.find('#') != std::string::npos || token[0] == '/') {
    return maskUrl(token);
  }
  if (isPaddedBase64(token)) return kMask;
  if (isLibraryReasonToken(token)) return token;
  const size_t equals = token.find('=');
  if (equals != std::string::npos && equals + 1 < token.size()) {
    const std::string name = token.substr(0, equals);
    return isShownName(name) ? name + "=" + kMask : std::string(kMask);
  }
  return hasOpaqueRun(token) ? std::string(kMask) : token;
}

// Whether the apostrophe at `i` opens a quoted value ('abc') rather than
// standing in a word ("Couldn't"): it must not follow a letter or a digit.
bool opensQuote(const std::string& text, size_t i) { return i == 0 || !isAlnum(text[i - 1]); }

// Whether the value before `i` follows a "=" or a ":", as a quoted value does.
bool followsValueMark(const std::string& text, size_t i) {
  while (i > 0 && isSpace(text[i - 1])) --i;
  return i > 0 && (text[i - 1] == '=' || text[i - 1] == ':');
}

// Every quoted value, every address, every "name=value" and every long opaque
// run of the text masked; member names, numbers, markup, prose and short
// plain words stay, so that a line still shows what the text looked like.
std::string maskText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"' || (c == '\'' && opensQuote(text, i))) {
      size_t end = i + 1;
      while (end < text.size() && text[end] != c) end += text[end] == '\\' ? 2 : 1;
      if (end >= text.size()) {
        if (c == '"' || followsValueMark(text, i)) {
          // An unterminated quoted value (a cut answer) hides everything after it.
          out += c;
          out += kMask;
          return out;
        }
        // An apostrophe of prose ("the 'best' of"): the text goes on.
        out += c;
        ++i;
        continue;
      }
      const std::string content = text.substr(i + 1, end - i - 1);
      size_t next = end + 1;
      while (next < text.size() && isSpace(text[next])) ++next;
      const bool memberName = c == '"' && next < text.size() && text[next] == ':';
      const bool shown = content.empty() ||
                         (isPlainWord(content, memberName ? kMemberNameBytes : kPlainValueBytes) &&
                          !hasOpaqueRun(content)) ||
                         (!memberName && isHostName(content));
      out += c;
      if (shown) {
        out += content;
      } else if (!memberName && content.find("://") != std::string::npos) {
        out += maskUrl(content);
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

Masked Masked::url(const std::string& url) { return Masked(maskUrl(url)); }

Masked Masked::url(const URI& uri) { return Masked(maskUrl(uri.toString())); }

Masked Masked::url(const TrackURI& uri) { return Masked(maskUrl(uri.toString())); }

Masked Masked::text(const std::string& text) {
  const std::string masked = maskText(scannedStart(text));
  if (text.size() <= kScannedBodyBytes) return Masked(masked);
  return Masked(masked + "... (" + std::to_string(text.size()) + " bytes)");
}

Masked Masked::body(const std::string& body) {
  const std::string masked = maskText(scannedStart(body));
  if (body.size() <= kScannedBodyBytes && masked.size() <= kLoggedBodyBytes) return Masked(masked);
  return Masked(masked.substr(0, kLoggedBodyBytes) + "... (" + std::to_string(body.size()) +
                " bytes)");
}

std::ostream& operator<<(std::ostream& stream, const Masked& masked) {
  return stream << masked.str();
}

std::ostream& operator<<(std::ostream& stream, const URI& uri) {
  return stream << Masked::url(uri);
}

std::ostream& operator<<(std::ostream& stream, const TrackURI& uri) {
  return stream << Masked::url(uri);
}

std::string maskedAddress(const std::string& address) { return Masked::url(address).str(); }

}  // namespace plenkor
