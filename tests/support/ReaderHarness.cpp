/*
 * Splits an MP4 file into parsed fragments with a manifest that maps them by time, and duplicates
 * fragments packet by packet. The locators take their times from the parsed fragments, so both
 * lists keep the same order and length. copyFragment clones through clonePacket, so releasing a
 * copy's packets leaves the original's intact.
 */
#include "support/ReaderHarness.h"

#include "support/DecodeMedia.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/packet.h>
}

namespace plenkor {
namespace test {

BuiltTrack buildTrack(const std::string& fragmentedMp4Path, const std::string& trackUri,
                      const std::shared_ptr<GaplessInfo>& gaplessInfo) {
  BuiltTrack track;
  track.builder = std::make_shared<FragmentBuilder>();
  const FragmentedMp4 parts = splitFragmentedMp4(readFileBytes(fragmentedMp4Path));
  std::vector<FragmentLocator> locators;
  for (size_t i = 0; i < parts.fragments.size(); ++i) {
    FragmentLocator request(URI("https://media.invalid/" + std::to_string(i) + ".m4s"),
                            URI(trackUri));
    request.index = static_cast<uint32_t>(i);
    request.quality = 2;
    // The initialisation part goes before each fragment, so that each is parsed with its codec
    // setup.
    Fragment::Ptr fragment =
        track.builder->parseFragment(parts.init + parts.fragments[i], request, gaplessInfo);
    // ASSERT cannot be used in a function that returns a value; after a failed parse the track
    // ends early, with a matching manifest.
    EXPECT_TRUE(fragment);
    if (!fragment) break;
    // A fragment from 2000 to 4000 ms is mapped as 2000 to 3999.
    request.startTimeMs = fragment->getStartTimeMs();
    // Ends are exclusive: the next fragment's start belongs to it.
    request.endTimeMs = fragment->getEndTimeMs() - 1;
    locators.push_back(request);
    track.fragments.push_back(fragment);
  }
  track.manifest = std::make_shared<HarnessManifest>(URI(trackUri));
  track.manifest->setFragmentCount(static_cast<int32_t>(track.fragments.size()));
  track.manifest->setDurationMs(locators.empty() ? 0 : locators.back().endTimeMs);
  track.manifest->setLocators(locators);
  return track;
}

std::shared_ptr<AVPacket> clonePacket(const AVPacket& packet) {
  // av_packet_clone returns null on failure, which av_packet_free accepts.
  return std::shared_ptr<AVPacket>(av_packet_clone(&packet),
                                   [](AVPacket* p) { av_packet_free(&p); });
}

Fragment::Ptr copyFragment(const Fragment::Ptr& fragment, int32_t index, const Error& error) {
  Fragment::Ptr copy = Fragment::create(fragment->getCodecContext(), index,
                                        fragment->getQualityIndex(), fragment->getQuality(), error);
  for (const auto& packet : fragment->getPackets()) {
    copy->addPacket(packet->getTimestampMs(), clonePacket(*packet->getAVPacket()));
  }
  // Fragment::create is given neither value, so both are carried over here.
  copy->setClipRange(fragment->getClipRange());
  copy->setStreamDuration(fragment->getStreamDuration());
  return copy;
}

}  // namespace test
}  // namespace plenkor
