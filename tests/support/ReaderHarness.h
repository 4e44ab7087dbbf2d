// A track assembled by hand for the reader and decoder tests: real fragments
// built from an ffmpeg-made fragmented MP4, a manifest that maps them and a
// prebuffer controller the test feeds fragment by fragment.
#pragma once

#include "decode/FragmentBuilder.h"
#include "decode/GaplessInfo.h"
#include "formats/TrackManifest.h"
#include "streaming/PrebufferController.h"

extern "C" {
struct AVPacket;
}

#include <memory>
#include <string>
#include <vector>

namespace plenkor {
namespace test {

class HarnessManifest : public TrackManifest {
 public:
  explicit HarnessManifest(const URI& uri) : TrackManifest(uri) {}
  std::shared_ptr<TrackManifestFetcher> createFetcher(const URI&, ManifestCallback,
                                                      FailureCallback) override {
    return nullptr;
  }
  void setLocators(std::vector<FragmentLocator> locators) { mFragments = std::move(locators); }
  void addVariant(const Variant& variant) { mVariants.push_back(variant); }
};

class HarnessController : public PrebufferController {
 public:
  HarnessController(const TrackURI& uri, const std::shared_ptr<TrackManifest>& manifest)
      : PrebufferController(uri, manifest, 10000, 30000, 0) {}

  Error getFragment(int32_t index, Fragment::Ptr& fragment) override {
    ++getFragmentCalls;
    if (!mBuffer.contains(index)) return Error(Error::kStalling);
    fragment = takeFragment(index);
    return fragment->getError();
  }
  bool isBufferedToEnd() const override { return false; }
  // A plain file's controller loads nothing past a failed fragment.
  bool loadsPastAFailedFragment() const override { return loadsPastFailures; }
  void loadMoreIfNeeded() override {}
  void retryPendingFragment() override {}
  Fragment::Ptr getWarmupFragment(int32_t index, int32_t qualityIndex) override {
    warmupRequests.emplace_back(index, qualityIndex);
    return warmupFragment;
  }

  // Buffers the fragment and tells the reader, as a loading controller does.
  void deliver(const Fragment::Ptr& fragment) {
    mBuffer.pushBack(fragment);
    mBufferReadySignal();
    mNextFragmentNotice.fragmentBuffered();
  }
  // Buffers it without telling anyone.
  void bufferQuietly(const Fragment::Ptr& fragment) { mBuffer.pushBack(fragment); }
  void redeliver(const Fragment::Ptr& fragment) { mFirstFragmentSignal(fragment); }

  int getFragmentCalls = 0;
  bool loadsPastFailures = true;
  Fragment::Ptr warmupFragment;
  std::vector<std::pair<int32_t, int32_t>> warmupRequests;
};

// The fragments of one fMP4 file, built by one builder, and a manifest with
// their times.
struct BuiltTrack {
  std::vector<Fragment::Ptr> fragments;
  std::shared_ptr<HarnessManifest> manifest;
  std::shared_ptr<FragmentBuilder> builder;
};

BuiltTrack buildTrack(const std::string& fragmentedMp4Path, const std::string& trackUri,
                      const std::shared_ptr<GaplessInfo>& gaplessInfo);

// An independent copy of a packet (its own reference to the data).
std::shared_ptr<AVPacket> clonePacket(const AVPacket& packet);

// A copy of the fragment (same codec context, packets, times and clip range)
// with another index or error.
Fragment::Ptr copyFragment(const Fragment::Ptr& fragment, int32_t index, const Error& error);

}  // namespace test
}  // namespace plenkor
