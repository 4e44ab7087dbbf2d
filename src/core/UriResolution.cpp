/*
 * Turns a relative reference into a full address: both texts are split into components, each
 * target component is taken from the reference or the base, dot segments are removed from the
 * path, and the parts are joined again. The free function takes this full route on each call. The
 * resolver object screens the reference first: a plain one is appended to a folder text kept from
 * the first such call, the rest take the full route. That kept text has no lock, so one resolver
 * must not be used from two threads at once.
 */
#include "core/UriResolution.h"

#include <cctype>
#include <cstddef>
#include <optional>
#include <string>

namespace plenkor {

namespace {

// An absent component differs from an empty one: "a?" has an empty query and keeps its "?" when
// joined, "a" has none.
struct UriParts {
  std::optional<std::string> scheme;
  std::optional<std::string> authority;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

bool isSchemeCharacter(char c, bool first) {
  // Without the cast, a byte above 0x7F could reach std::isalpha as a negative value, which is
  // undefined.
  const unsigned char u = static_cast<unsigned char>(c);
  if (std::isalpha(u)) return true;
  return !first && (std::isdigit(u) || c == '+' || c == '-' || c == '.');
}

// The five components of a reference, split as the syntax's own regular
// expression splits them.
UriParts splitUri(const std::string& text) {
  UriParts parts;
  size_t at = 0;
  // Stopping at the first delimiter of whichever kind keeps a later colon from making a scheme: in
  // "a/b:c" the slash is found first, so the whole text is path.
  const size_t colon = text.find_first_of(":/?#");
  if (colon != std::string::npos && colon > 0 && text[colon] == ':') {
    bool valid = true;
    for (size_t i = 0; i < colon && valid; ++i) valid = isSchemeCharacter(text[i], i == 0);
    if (valid) {
      parts.scheme = text.substr(0, colon);
      at = colon + 1;
    }
  }
  if (text.compare(at, 2, "//") == 0) {
    const size_t end = text.find_first_of("/?#", at + 2);
    parts.authority =
        text.substr(at + 2, end == std::string::npos ? std::string::npos : end - at - 2);
    at = end == std::string::npos ? text.size() : end;
  }
  const size_t pathEnd = text.find_first_of("?#", at);
  parts.path = text.substr(at, pathEnd == std::string::npos ? std::string::npos : pathEnd - at);
  at = pathEnd == std::string::npos ? text.size() : pathEnd;
  if (at < text.size() && text[at] == '?') {
    const size_t end = text.find('#', at);
    parts.query = text.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
    at = end == std::string::npos ? text.size() : end;
  }
  if (at < text.size() && text[at] == '#') parts.fragment = text.substr(at + 1);
  return parts;
}

// "." and ".." segments taken out of a path.
std::string removeDotSegments(std::string input) {
  // "/a/b/../c" moves "/a" and "/b" to the output; "/../c" then becomes "/c" and cuts the output
  // back to "/a", giving "/a/c". Each branch shortens the input, so the loop ends.
  std::string output;
  while (!input.empty()) {
    if (input.compare(0, 3, "../") == 0) {
      input.erase(0, 3);
    } else if (input.compare(0, 2, "./") == 0) {
      input.erase(0, 2);
    } else if (input.compare(0, 3, "/./") == 0) {
      input.replace(0, 3, "/");
    } else if (input == "/.") {
      input = "/";
    } else if (input.compare(0, 4, "/../") == 0 || input == "/..") {
      input.replace(0, input.size() == 3 ? 3 : 4, "/");
      // At the root there is no segment left to drop, so "/../x" gives "/x".
      const size_t slash = output.rfind('/');
      output.erase(slash == std::string::npos ? 0 : slash);
    } else if (input == "." || input == "..") {
      input.clear();
    } else {
      const size_t next = input.find('/', input[0] == '/' ? 1 : 0);
      output += input.substr(0, next);
      input.erase(0, next == std::string::npos ? input.size() : next);
    }
  }
  return output;
}

std::string mergePaths(const UriParts& base, const std::string& reference) {
  if (base.authority && base.path.empty()) return "/" + reference;
  const size_t slash = base.path.rfind('/');
  return slash == std::string::npos ? reference : base.path.substr(0, slash + 1) + reference;
}

std::string joinUri(const UriParts& parts) {
  std::string text;
  if (parts.scheme) text += *parts.scheme + ":";
  if (parts.authority) text += "//" + *parts.authority;
  text += parts.path;
  if (parts.query) text += "?" + *parts.query;
  if (parts.fragment) text += "#" + *parts.fragment;
  return text;
}

}  // namespace

std::string resolveUriReference(const std::string& base, const std::string& reference) {
  const UriParts r = splitUri(reference);
  UriParts target;
  if (r.scheme) {
    target = r;
    target.path = removeDotSegments(r.path);
    return joinUri(target);
  }
  if (base.empty()) return reference;
  const UriParts b = splitUri(base);
  // A base without a scheme cannot make the reference absolute, so it is returned untouched.
  if (!b.scheme) return reference;
  target.scheme = b.scheme;
  if (r.authority) {
    target.authority = r.authority;
    target.path = removeDotSegments(r.path);
    target.query = r.query;
  } else {
    target.authority = b.authority;
    // "#t" alone keeps the base's path and query; "?q" keeps the path and replaces the query.
    if (r.path.empty()) {
      target.path = b.path;
      target.query = r.query ? r.query : b.query;
    } else {
      target.path = removeDotSegments(r.path[0] == '/' ? r.path : mergePaths(b, r.path));
      target.query = r.query;
    }
  }
  // The base's own fragment is not carried over.
  target.fragment = r.fragment;
  return joinUri(target);
}

std::string UriResolver::resolve(const std::string& reference) {
  bool plain = !reference.empty() && reference[0] != '/';
  size_t segmentStart = 0;
  // Runs one step past the end so that the last segment gets the dot test too: "a/.." is caught at
  // i == size.
  for (size_t i = 0; plain && i <= reference.size(); ++i) {
    if (i == reference.size() || reference[i] == '/') {
      const size_t length = i - segmentStart;
      if ((length == 1 && reference[segmentStart] == '.') ||
          (length == 2 && reference.compare(segmentStart, 2, "..") == 0)) {
        plain = false;
      }
      segmentStart = i + 1;
      continue;
    }
    const char c = reference[i];
    plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~';
  }
  if (!plain) return resolveUriReference(mBase, reference);
  if (!mFolder) {
    // The merge keeps the base's path up to its last "/" and removes its dot
    // segments; a plain path after it is taken as it stands.
    std::string probe = resolveUriReference(mBase, "x");
    probe.pop_back();
    mFolder = std::move(probe);
  }
  return *mFolder + reference;
}

}  // namespace plenkor
