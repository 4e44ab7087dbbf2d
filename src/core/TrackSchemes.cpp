/*
 * Classifies track schemes by exact comparison with fixed lists, and builds address text from a
 * scheme and an identifier. The groups overlap, so a scheme can satisfy several predicates, and
 * callers should not treat them as exclusive. Because no predicate folds case, a scheme has to be
 * in lower case before it is tested.
 */
#include "core/TrackSchemes.h"

#include <initializer_list>

namespace plenkor {

namespace {

// Comparing a std::string with each candidate compares characters, not pointers; an empty list
// would give false.
bool isOneOf(const std::string& scheme, std::initializer_list<const char*> schemes) {
  for (const char* candidate : schemes) {
    if (scheme == candidate) return true;
  }
  return false;
}

}  // namespace

// A scheme added to a group below must be listed here too, since this list is not derived from the
// groups. The schemes file, veyraurl and zeln_downloaded are supported but belong to none of the
// dash, HLS or progressive groups.
bool isSupportedTrackScheme(const std::string& scheme) {
  return isOneOf(scheme,
                 {kZelnScheme, kDashUrlScheme, kAacScheme, kLiveMcidScheme, kLiveUrlScheme,
                  kStaticMcidScheme, kHlsUrlScheme, kHlsZelnScheme, kHttpsScheme, kHttpScheme,
                  kFileScheme, kCoidScheme, kOwnedScheme, kVeyraUrlScheme, kZelnDownloadedScheme});
}

bool isDashScheme(const std::string& scheme) {
  return isOneOf(scheme, {kZelnScheme, kDashUrlScheme, kLiveMcidScheme, kStaticMcidScheme,
                          kLiveUrlScheme, kAacScheme});
}

// Both live schemes also count as dash schemes.
bool isLiveScheme(const std::string& scheme) {
  return isOneOf(scheme, {kLiveMcidScheme, kLiveUrlScheme});
}

bool isHlsScheme(const std::string& scheme) {
  return isOneOf(scheme, {kHlsUrlScheme, kHlsZelnScheme});
}

bool isProgressiveScheme(const std::string& scheme) {
  return isOneOf(scheme, {kHttpsScheme, kHttpScheme, kOwnedScheme, kCoidScheme});
}

// Both of these also count as progressive schemes.
bool isCloudLibraryScheme(const std::string& scheme) {
  return isOneOf(scheme, {kCoidScheme, kOwnedScheme});
}

bool isZelnScheme(const std::string& scheme) { return scheme == kZelnScheme; }

bool isZelnSchemeEnabled(const std::string& scheme) { return isZelnScheme(scheme); }

bool isAacScheme(const std::string& scheme) { return scheme == kAacScheme; }

bool isAacSchemeEnabled(const std::string& scheme) { return isAacScheme(scheme); }

bool isStaticMcidScheme(const std::string& scheme) { return scheme == kStaticMcidScheme; }

bool isDownloadedZelnScheme(const std::string& scheme) { return scheme == kZelnDownloadedScheme; }

bool isFileScheme(const std::string& scheme) { return scheme == kFileScheme; }

const char* streamFetchScheme(const std::string& trackScheme) {
  // Anything but an exact "http" falls through to "https", unknown schemes included. The result
  // points to a constant, so callers never free it.
  return trackScheme == kHttpScheme ? kHttpScheme : kHttpsScheme;
}

std::string makeTrackUriString(const std::string& identifier, const std::string& scheme) {
  std::string text;
  text.reserve(scheme.size() + 3 + identifier.size());
  for (const char c : scheme) {
    text.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return text.append("://").append(identifier);
}

}  // namespace plenkor
