// The track URI schemes and the predicates that classify them.
//
// Every comparison is exact: schemes are case-sensitive.
#pragma once

#include <string>

namespace plenkor {

constexpr char kZelnScheme[] = "zeln";
constexpr char kDashUrlScheme[] = "dashurl";
constexpr char kAacScheme[] = "aac";
constexpr char kLiveMcidScheme[] = "livemcid";
constexpr char kLiveUrlScheme[] = "liveurl";
constexpr char kStaticMcidScheme[] = "staticmcid";
constexpr char kHlsUrlScheme[] = "hlsurl";
constexpr char kHlsZelnScheme[] = "hlszeln";
constexpr char kHttpsScheme[] = "https";
constexpr char kHttpScheme[] = "http";
constexpr char kFileScheme[] = "file";
constexpr char kCoidScheme[] = "coid";
constexpr char kOwnedScheme[] = "owned";
constexpr char kVeyraUrlScheme[] = "veyraurl";
constexpr char kZelnDownloadedScheme[] = "zeln_downloaded";

// One of the fifteen schemes above, "file" included.
bool isSupportedTrackScheme(const std::string& scheme);
// zeln, dashurl, livemcid, staticmcid, liveurl, aac.
bool isDashScheme(const std::string& scheme);
// livemcid, liveurl.
bool isLiveScheme(const std::string& scheme);
// hlsurl, hlszeln.
bool isHlsScheme(const std::string& scheme);
// https, http, owned, coid.
bool isProgressiveScheme(const std::string& scheme);
// coid, owned: items of the customer's cloud library.
bool isCloudLibraryScheme(const std::string& scheme);
bool isZelnScheme(const std::string& scheme);
// Both kinds are always enabled; callers that ask about enablement use these.
bool isZelnSchemeEnabled(const std::string& scheme);
bool isAacScheme(const std::string& scheme);
bool isAacSchemeEnabled(const std::string& scheme);
bool isStaticMcidScheme(const std::string& scheme);
bool isDownloadedZelnScheme(const std::string& scheme);
bool isFileScheme(const std::string& scheme);

// The scheme a stream's list is fetched with: "http" for an "http" track, which
// the host named over plain HTTP; "https" for every stream scheme ("dashurl",
// "hlsurl", "liveurl") and for "https" itself.
const char* streamFetchScheme(const std::string& trackScheme);

// The scheme with its ASCII letters lower-cased, "://", then the identifier
// as it is.
std::string makeTrackUriString(const std::string& identifier, const std::string& scheme);

}  // namespace plenkor
