#include "core/URI.h"

#include "core/StringConversions.h"
#include "core/UriHostName.h"

#include <cstdint>

namespace plenkor {

namespace {

constexpr char kSchemeSeparator[] = "://";
constexpr char kDriveLetterMark[] = ":/";

// Whether the text ("C:/x", or "/C:/x" after an empty host) starts with a
// drive letter: one letter, then ":/". Only there can a drive stand; a ":/"
// further along is part of an ordinary path.
bool startsWithDriveLetter(const std::string& text) {
  const size_t letter = !text.empty() && text[0] == '/' ? 1 : 0;
  if (text.size() < letter + 3) return false;
  const char c = text[letter];
  return ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) &&
         text.compare(letter + 1, 2, kDriveLetterMark) == 0;
}

std::string join(const std::string& scheme, const std::string& host, const std::string& path,
                 const std::string& query) {
  std::string text;
  text.reserve(scheme.size() + host.size() + path.size() + query.size() + 3);
  text.append(scheme).append(kSchemeSeparator).append(host).append(path).append(query);
  return text;
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads [begin, end) as an unsigned hexadecimal number: leading white space,
// an optional sign ("-" negates modulo 2^32), then digits up to the first
// other byte; no digits read as 0.
uint32_t readHex(const char* begin, const char* end) {
  const char* p = begin;
  while (p != end && isSpace(*p)) ++p;
  bool negative = false;
  if (p != end && (*p == '+' || *p == '-')) {
    negative = *p == '-';
    ++p;
  }
  uint32_t value = 0;
  for (; p != end && hexValue(*p) >= 0; ++p) value = value * 16 + hexValue(*p);
  return negative ? 0u - value : value;
}

}  // namespace

URI::URI(const std::string& text) { parse(text); }

URI URI::fromCString(const char* text) { return text == nullptr ? URI() : URI(std::string(text)); }

void URI::parse(const std::string& text) {
  std::string rest;
  const size_t schemeEnd = text.find(kSchemeSeparator);
  if (schemeEnd == std::string::npos) {
    rest = text;
  } else {
    mScheme = text.substr(0, schemeEnd);
    rest = text.substr(schemeEnd + 3);
  }

  // The query runs from the first "?" to the end; what precedes it holds the
  // host and the path. A "/" or ":/" inside the query plays no part in
  // splitting them.
  const size_t queryStart = rest.find('?');
  if (queryStart != std::string::npos) {
    mQuery = rest.substr(queryStart);
    rest.resize(queryStart);
  }

  const size_t slash = rest.find('/');
  if (slash == std::string::npos) {
    mHost = rest;
  } else if (startsWithDriveLetter(rest)) {
    // "file:///C:/x" and "file://C:/x" both name the path "C:/x".
    mPath = rest[0] == '/' ? rest.substr(1) : rest;
  } else {
    mHost = rest.substr(0, slash);
    mPath = rest.substr(slash);
  }
}

URI URI::fromParts(const std::string& scheme, const std::string& host, const std::string& path,
                   const std::string& query) {
  return URI(join(scheme, host, path, query));
}

URI URI::fromSchemeHostPath(const std::string& scheme, const std::string& host,
                            const std::string& path) {
  return URI(join(scheme, host, path, std::string()));
}

std::string URI::buildQueryString(const QueryMap& query) {
  std::string text;
  for (const auto& entry : query) {
    text.append(text.empty() ? "?" : "&").append(entry.first).append("=").append(entry.second);
  }
  return text;
}

std::string hostNameOf(const URI& uri) {
  const std::string& host = uri.getHost();
  const size_t at = host.rfind('@');
  std::string name = at == std::string::npos ? host : host.substr(at + 1);
  if (!name.empty() && name[0] == '[') {
    const size_t close = name.find(']');
    if (close != std::string::npos) name.resize(close + 1);
    return name;
  }
  const size_t colon = name.find(':');
  if (colon != std::string::npos) name.resize(colon);
  return name;
}

std::string URI::toString() const { return join(mScheme, mHost, mPath, mQuery); }

std::u16string URI::toWideString() const { return utf8ToWideString(toString()); }

URI URI::withQuery(const QueryMap& query) const {
  if (query.empty()) return fromSchemeHostPath(mScheme, mHost, mPath);
  return fromParts(mScheme, mHost, mPath, buildQueryString(query));
}

URI URI::withPath(const std::string& path) const {
  return fromSchemeHostPath(mScheme, mHost, path);
}

URI URI::withScheme(const std::string& scheme) const {
  return fromParts(scheme, mHost, mPath, mQuery);
}

bool URI::operator==(const URI& other) const { return toString() == other.toString(); }

std::string percentDecode(const std::string& encoded) {
  std::string decoded;
  decoded.reserve(encoded.size());
  const char* p = encoded.data();
  const char* const end = p + encoded.size();
  while (p != end) {
    if (*p != '%') {
      decoded.push_back(*p++);
      continue;
    }
    ++p;
    const char* const digitsEnd = (end - p) >= 2 ? p + 2 : end;
    decoded.push_back(static_cast<char>(readHex(p, digitsEnd) & 0xFF));
    p = digitsEnd;
  }
  return decoded;
}

}  // namespace plenkor
