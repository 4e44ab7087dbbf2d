// The engine's address value: scheme "://" host path query.
#pragma once

#include <iosfwd>
#include <map>
#include <string>

namespace plenkor {

// Splits a text into scheme, host, path and query and prints them back in
// that order. The grammar is deliberately small: ports, user information and
// fragments stay inside host or path, nothing is folded, normalised or
// escaped, and every byte of the text is kept. New URIs are made by joining
// parts into a text and parsing it again, so a part that itself holds "://",
// "/" or "?" is split again.
class URI {
 public:
  using QueryMap = std::map<std::string, std::string>;

  URI() = default;
  explicit URI(const std::string& text);
  // A null text gives the empty URI.
  static URI fromCString(const char* text);

  static URI fromParts(const std::string& scheme, const std::string& host, const std::string& path,
                       const std::string& query);
  static URI fromSchemeHostPath(const std::string& scheme, const std::string& host,
                                const std::string& path);

  // "?k1=v1&k2=v2" in ascending key order, unescaped; empty for an empty map.
  static std::string buildQueryString(const QueryMap& query);

  const std::string& getScheme() const { return mScheme; }
  const std::string& getHost() const { return mHost; }
  const std::string& getPath() const { return mPath; }
  // With its leading "?"; empty when there is none.
  const std::string& getQuery() const { return mQuery; }

  // The query is not looked at.
  bool isEmpty() const { return mScheme.empty() && mHost.empty() && mPath.empty(); }

  // scheme + "://" + host + path + query; "://" is written even without a scheme.
  std::string toString() const;
  // toString() as UTF-16; throws std::range_error("bad conversion") for text
  // that is not valid UTF-8.
  std::u16string toWideString() const;

  // An empty map drops the query; otherwise the map replaces it.
  URI withQuery(const QueryMap& query) const;
  // Drops the query.
  URI withPath(const std::string& path) const;
  // Keeps host, path and query.
  URI withScheme(const std::string& scheme) const;

  // Equal when the text forms are equal byte for byte.
  bool operator==(const URI& other) const;
  bool operator!=(const URI& other) const { return !(*this == other); }

 private:
  void parse(const std::string& text);

  std::string mScheme;
  std::string mHost;
  std::string mPath;
  std::string mQuery;
};

// Prints the address masked, as Masked::url does (core/Masked.h): a URI
// streamed into a log record or a text never shows a query value, a
// fragment or a token of its path. toString() is the whole text.
std::ostream& operator<<(std::ostream& stream, const URI& uri);

// Decodes "%XY" escapes to bytes. Lenient by design: a "%" consumes at most
// the two bytes after it and reads them as hexadecimal, what is not a digit
// reading as 0 ("%zz" gives a NUL byte, a "%" at the end too); "+" stays "+".
// The result is a byte string; no character set is checked, and it may hold
// NUL bytes, which a caller that names a file with it must refuse.
std::string percentDecode(const std::string& encoded);

}  // namespace plenkor
