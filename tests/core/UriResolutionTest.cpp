// Relative references resolved as the generic URI syntax's own examples say.
#include "core/UriResolution.h"

#include <gtest/gtest.h>

#include <string>

namespace plenkor {
namespace {

TEST(UriResolutionTest, ResolvesTheStandardsNormalAndAbnormalExamples) {
  const std::string base = "http://a/b/c/d;p?q";
  const struct {
    const char* reference;
    const char* resolved;
  } cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", "http:g"},
  };
  for (const auto& each : cases) {
    EXPECT_EQ(resolveUriReference(base, each.reference), each.resolved) << each.reference;
  }
}

TEST(UriResolutionTest, ManifestAddressesAndBasesWithoutAPlace) {
  const struct {
    const char* base;
    const char* reference;
    const char* resolved;
  } cases[] = {
      // A base URL that is a folder, and one given as a file.
      {"https://cdn.example/a/b/", "seg-1.m4s", "https://cdn.example/a/b/seg-1.m4s"},
      {"https://cdn.example/a/list.mpd?token=9", "seg-1.m4s", "https://cdn.example/a/seg-1.m4s"},
      {"https://cdn.example:8443", "seg-1.m4s", "https://cdn.example:8443/seg-1.m4s"},
      // An absolute reference stands for itself.
      {"https://cdn.example/a/", "https://other.example/x/../y.ts", "https://other.example/y.ts"},
      // Without a base (or with one that names no scheme) the reference stays
      // as written, for the caller to refuse.
      {"", "index0.ts", "index0.ts"},
      {"folder/list.m3u8", "index0.ts", "index0.ts"},
  };
  for (const auto& each : cases) {
    EXPECT_EQ(resolveUriReference(each.base, each.reference), each.resolved)
        << each.base << " + " << each.reference;
  }
}

}  // namespace
}  // namespace plenkor
