/*
 * Pins down what two base classes do for a subclass that overrides a single method. PlainLoader
 * and CountingFetcher are the smallest such subclasses, so what the tests observe beyond load and
 * fetch comes from the bases: the stored base URI, the silent local load, and refetch leading back
 * to fetch. No network or manifest is involved.
 */
#include "formats/FragmentLoader.h"
#include "formats/TrackManifestFetcher.h"

#include "formats/TrackManifest.h"
#include "network/RetryPolicy.h"

#include <gtest/gtest.h>

#include <memory>

namespace plenkor {
namespace {

class PlainLoader : public FragmentLoader {
 public:
  Http::Request load(const FragmentLocator& locator, SuccessCallback, FailureCallback,
                     std::unique_ptr<Http::RetryPolicy>) override {
    return Http::Request(locator.uri);
  }
};

class CountingFetcher : public TrackManifestFetcher {
 public:
  using TrackManifestFetcher::TrackManifestFetcher;
  void fetch() override { ++fetches; }
  int fetches = 0;
};

TEST(FragmentLoaderTest, BaseUriStartsEmptyAndKeepsTheLastValue) {
  PlainLoader loader;
  const URI empty = loader.getBaseURI();
  EXPECT_TRUE(empty.getScheme().empty() && empty.getHost().empty() && empty.getPath().empty() &&
              empty.getQuery().empty());

  loader.setBaseURI(URI("https://cdn.test/one/manifest.mpd?token=1"));
  loader.setBaseURI(URI("https://cdn.test/two/manifest.mpd?token=2"));
  EXPECT_EQ(loader.getBaseURI().toString(), "https://cdn.test/two/manifest.mpd?token=2");

  // Set from its own current value (what a subclass holding the member does).
  struct SelfSetting : PlainLoader {
    // Passes the member itself, so a setter that cleared it before reading a reference argument
    // would lose the value.
    void resetToOwn() { setBaseURI(mBaseURI); }
  } self;
  self.setBaseURI(URI("https://cdn.test/a.mpd"));
  self.resetToOwn();
  EXPECT_EQ(self.getBaseURI().toString(), "https://cdn.test/a.mpd");
  EXPECT_FALSE(loader.isUrlAddressed());
}

TEST(FragmentLoaderTest, LoadLocalOnANetworkLoaderCallsNeitherCallback) {
  PlainLoader loader;
  int calls = 0;
  loader.loadLocal(
      FragmentLocator(), [&](const Http::Request&, std::shared_ptr<Fragment>) { ++calls; },
      [&](const Error&) { ++calls; });
  // A local load here ends without success or failure, so a caller cannot wait for a callback.
  EXPECT_EQ(calls, 0);
}

TEST(TrackManifestFetcherTest, RefetchFetchesAgainWhateverManifestIsPassed) {
  auto fetcher = std::make_shared<CountingFetcher>(
      URI("https://cdn.test/a.mpd"), [](std::shared_ptr<TrackManifest>) {}, [](const Error&) {});
  fetcher->refetch(nullptr);
  fetcher->fetch();
  // The null refetch accounts for one and the direct call for the other.
  EXPECT_EQ(fetcher->fetches, 2);
}

}  // namespace
}  // namespace plenkor
