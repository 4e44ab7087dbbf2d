// The ranged request for one part of a DASH download: the chosen quality's
// first fragment, its destination and its "Range" header.
#include "downloads/PartRequest.h"

#include "downloads/DownloadItem.h"
#include "formats/TrackManifest.h"
#include "services/Nevrin.h"
#include "storage/PlayerAudioQualityNames.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace plenkor {
namespace test {
namespace {

// A manifest whose qualities map to indexes and whose first fragment of
// each index has a URL of its own.
class RangeTestManifest : public TrackManifest {
 public:
  // Index n gets the URL ".../q<n>/0.mp4", so the URL of a request alone tells which quality index
  // was looked up.
  explicit RangeTestManifest(const URI& uri) : TrackManifest(uri) {
    for (int32_t index = 0; index < 3; ++index) {
      mFirst.emplace_back(URI("http://cdn.invalid/q" + std::to_string(index) + "/0.mp4"), uri);
    }
  }
  std::shared_ptr<TrackManifestFetcher> createFetcher(const URI&, ManifestCallback,
                                                      FailureCallback) override {
    return nullptr;
  }
  // Only quality 3 reaches index 2. Every other value falls to 0, so a request built without the
  // item's own quality would show q0 in its URL.
  int32_t getQualityIndex(const int32_t& quality) const override { return quality == 3 ? 2 : 0; }
  FragmentLocator getFragment(int32_t fragmentIndex, int32_t qualityIndex) const override {
    // Asking for a later fragment fails the test here, while a quality index outside 0 to 2 makes
    // at() throw.
    EXPECT_EQ(fragmentIndex, 0);
    return mFirst.at(static_cast<size_t>(qualityIndex));
  }

 private:
  std::vector<FragmentLocator> mFirst;
};

TEST(PartRequestTest, ARangedPartRequestAsksTheChosenQualitysFirstFragment) {
  DownloadItem item;
  item.mQuality = static_cast<int32_t>(PlayerAudioQuality::High);
  item.mDownloadFolder = "/downloads/item";
  const auto manifest = std::make_shared<RangeTestManifest>(URI("zeln://B00TRACK"));
  // The second range lies wholly above 32 bits: cut to 32 bits, its ends would read 0 and
  // 2147483647 and the header would differ.
  const struct {
    uint64_t first;
    uint64_t last;
    const char* range;
  } cases[] = {
      {0, 1023, "bytes=0-1023"},
      {4294967296ull, 6442450943ull, "bytes=4294967296-6442450943"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    Http::Request request = partRequest(item, manifest, c.first, c.last);
    EXPECT_EQ(request.uri().toString(), "http://cdn.invalid/q2/0.mp4");
    EXPECT_EQ(request.downloadPath(), std::filesystem::path("/downloads/item") /
                                          ("B00TRACK." + toString(PlayerAudioQuality::High)));
    std::vector<std::string> ranges;
    // The values are collected from all headers instead of looked up by name, so a second "Range"
    // header would show as an extra element.
    for (const auto& [name, value] : request.headers()) {
      if (name == "Range") ranges.push_back(value);
    }
    EXPECT_EQ(ranges, std::vector<std::string>{c.range});
    EXPECT_EQ(request.body(), "");

    // Replacing must leave one "Range" header with the new bounds. Adding without removing would
    // give two values here.
    Nevrin::replaceRangeHeader(request, 1024, 5000000000ull);
    ranges.clear();
    for (const auto& [name, value] : request.headers()) {
      if (name == "Range") ranges.push_back(value);
    }
    EXPECT_EQ(ranges, std::vector<std::string>{"bytes=1024-5000000000"});
  }
}

}  // namespace
}  // namespace test
}  // namespace plenkor
