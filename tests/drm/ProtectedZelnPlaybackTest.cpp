// A protected "zeln" track through the public API, once the engine builds
// "zeln" tracks from DASH manifests.
//
// The test to write here, with the pieces LicenceExchangeTest already uses:
// the fake locator's manifest for the track is the dash module's MPD made
// with key= and kid= (a plain protection header, encrypted fragments);
// the tag's licence service holds the content key; the engine starts with a
// DRM folder, the settings of LicenceExchangeTest (endpoints, certificate
// path) and the wav: device. It plays to the end; the licence service saw
// exactly one request ("DrmType" "WIDEVINE", "persistent" false, the
// module's request as challenge); the rendered PCM matches the clear
// rendition's ffmpeg decode (length, level, no gaps).
#include <gtest/gtest.h>

namespace plenkor {
namespace {

TEST(ProtectedZelnPlaybackTest, PlaysToTheEndThroughOneLicenceRequest) {
  GTEST_SKIP() << "needs the DASH track builder for \"zeln\" tracks";
}

}  // namespace
}  // namespace plenkor
