/*
 * Checks the functions that sort track schemes into groups, and the one that joins a scheme and an
 * address into URI text. One table pairs each predicate with the full set of schemes it accepts,
 * and every predicate is run over all known schemes and over a list of near misses. A scheme
 * wrongly accepted therefore fails just as one wrongly refused does.
 */
#include "core/TrackSchemes.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace plenkor {
namespace {

// A scheme missing from this list is not tried on the predicates, so a new one belongs here as
// well as in the sets that accept it.
const std::string kAllSchemes[] = {
    "veyraurl", "https",   "http",  "coid",       "owned",           "file",
    "zeln",     "dashurl", "aac",   "staticmcid", "zeln_downloaded", "livemcid",
    "liveurl",  "hlszeln", "hlsurl"};

using Predicate = bool (*)(const std::string&);

struct PredicateCase {
  const char* name;
  Predicate predicate;
  std::set<std::string> trueFor;
};

TEST(TrackSchemes, EachPredicateIsTrueExactlyForItsSchemes) {
  const PredicateCase cases[] = {
      {"isSupportedTrackScheme", isSupportedTrackScheme,
       std::set<std::string>(std::begin(kAllSchemes), std::end(kAllSchemes))},
      {"isDashScheme",
       isDashScheme,
       {"zeln", "dashurl", "livemcid", "staticmcid", "liveurl", "aac"}},
      {"isLiveScheme", isLiveScheme, {"livemcid", "liveurl"}},
      {"isHlsScheme", isHlsScheme, {"hlsurl", "hlszeln"}},
      {"isProgressiveScheme", isProgressiveScheme, {"https", "http", "owned", "coid"}},
      {"isCloudLibraryScheme", isCloudLibraryScheme, {"coid", "owned"}},
      {"isZelnScheme", isZelnScheme, {"zeln"}},
      {"isZelnSchemeEnabled", isZelnSchemeEnabled, {"zeln"}},
      {"isAacScheme", isAacScheme, {"aac"}},
      {"isAacSchemeEnabled", isAacSchemeEnabled, {"aac"}},
      {"isStaticMcidScheme", isStaticMcidScheme, {"staticmcid"}},
      {"isDownloadedZelnScheme", isDownloadedZelnScheme, {"zeln_downloaded"}},
      {"isFileScheme", isFileScheme, {"file"}},
  };
  // Near misses: other case, surrounding space, prefixes and extensions.
  const std::string others[] = {
      "",    "HTTPS", "Zeln", "zeln ", " zeln",           "zel",   "zelnx",
      "ftp", "hls",   "dash", "files", "zeln_Downloaded", "coid:", std::string("http\0", 5)};
  for (const PredicateCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& scheme : kAllSchemes) {
      // A set holds a scheme once or not at all, so count gives the expected answer: "aac" gives 1
      // for isDashScheme and 0 for isHlsScheme.
      EXPECT_EQ(c.predicate(scheme), c.trueFor.count(scheme) == 1) << scheme;
    }
    for (const std::string& scheme : others) EXPECT_FALSE(c.predicate(scheme)) << scheme;
  }
}

TEST(TrackSchemes, DownloadedZelnIsSupportedButNeitherDashNorZeln) {
  EXPECT_TRUE(isSupportedTrackScheme("zeln_downloaded"));
  EXPECT_FALSE(isDashScheme("zeln_downloaded"));
  EXPECT_FALSE(isZelnScheme("zeln_downloaded"));
}

// The address keeps its case because an identifier or path may depend on it, while the scheme
// predicates match lower case only. An empty address still gets the separator. In the last case
// the two bytes of a capital E with acute stay as they are and only the T after them is lowered.
TEST(TrackSchemes, MakeTrackUriStringLowersOnlyTheScheme) {
  EXPECT_EQ(makeTrackUriString("B0ABCDEF12", "COID"), "coid://B0ABCDEF12");
  EXPECT_EQ(makeTrackUriString("Mixed/Path?Q=1", "ZeLn_Downloaded"),
            "zeln_downloaded://Mixed/Path?Q=1");
  EXPECT_EQ(makeTrackUriString("", "zeln"), "zeln://");
  // Only ASCII letters change.
  EXPECT_EQ(makeTrackUriString("x", "\xC3\x89T"), "\xC3\x89t://x");
}

}  // namespace
}  // namespace plenkor
