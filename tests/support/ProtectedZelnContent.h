// A protected "zeln" track for tests that play through the engine as a host
// does: the dash module's encrypted content at the device's rate, its MPD
// answered by the fake locator, the content key held by the tag's licence
// service, the settings that point an engine there, and what the clear
// rendition of the same track sounds like.
#pragma once

#include "platform/drm/ClearKeyFormats.h"
#include "support/CencDashContent.h"
#include "support/FakeLocator.h"
#include "support/MediaTool.h"
#include "support/PcmSamples.h"
#include "support/TestService.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace plenkor {
namespace test {

inline constexpr char kProtectedZelnId[] = "B0PROTECTED";

// 4 s at the virtual device's 48000 Hz, so that nothing is resampled;
// `options` and `protectedOptions` as makeCencDashContent takes them.
inline CencDashContent makeProtectedZeln(const TestService& service, const FakeLocator& locator,
                                         const std::string& name, const std::string& options = "",
                                         const std::string& protectedOptions = "") {
  CencDashContent content =
      makeCencDashContent(service, name, 4, "&rate=48000" + options, protectedOptions);
  if (!content.made) return content;
  const DashSegments& protectedContent = content.protectedContent;
  locator.setManifest(kProtectedZelnId,
                      readFileBytes(protectedContent.folder + "/" + protectedContent.mpdName));
  service.fetch("/_locator/" + locator.tag() + "/key?kid=" + kCencTestKeyIdHex +
                "&key=" + kCencTestKeyHex);
  return content;
}

// A device certificate the content-decryption module accepts, written to
// `path`; false when it cannot be written.
inline bool writeProtectedZelnCertificate(const std::string& path) {
  return writeFileBytes(path, cdm::ClearKeyFormats::makeCertificate(std::string(32, 'a')));
}

// The locator's endpoints for "MKT-US", the device certificate file, and the
// remote-configuration query on a closed loopback port without retries.
inline std::string protectedZelnSettings(const FakeLocator& locator,
                                         const std::string& certificatePath) {
  return R"({"zarnel": {"belvo": {"endpoint": "http://127.0.0.1:1/"},)"
         R"("network": {"retryPolicy": {"streaming": {"maxTimeMS": 0}}},)"
         R"("endpoints": {)" +
         locator.endpointSettings("MKT-US") +
         "},"
         R"("drm": {"deviceCertificatePath": ")" +
         certificatePath + "\"}}}";
}

// The module's licence request for the content's key, as the licence service
// decodes it from the challenge.
inline std::string protectedZelnLicenceRequest() {
  std::string keyId;
  const std::string hex = kCencTestKeyIdHex;
  for (size_t i = 0; i < hex.size(); i += 2)
    keyId.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return cdm::ClearKeyFormats::makeLicenceRequest({keyId}, false);
}

// ffmpeg's stereo float decode of the clear rendition (its initialisation
// segment and media segments joined) without the encoder's lead-in (the AAC
// encoder's 1024 samples; FLAC has none), from its first sound; empty when
// ffmpeg decoded nothing.
inline std::vector<float> clearRenditionSamples(const CencDashContent& content,
                                                const MediaFolder& media,
                                                size_t leadInFrames = 1024) {
  std::string whole = content.clearContent.init;
  for (const std::string& segment : content.clearContent.segments) whole += segment;
  const std::string path = media.path("clear-rendition.mp4");
  if (!writeFileBytes(path, whole)) return {};
  const std::string raw = ffmpegDecodeRaw(path, "f32le", 2);
  const size_t leadInBytes = 2 * leadInFrames * sizeof(float);
  // Up to the end the fragments state: the codec padding after the source
  // is not heard.
  const int64_t frames = ffprobeSampleCount(path);
  if (raw.size() <= leadInBytes || frames <= 0) return {};
  return withoutLeadingSilence(
      pcmFloats(raw.substr(leadInBytes, 2 * static_cast<size_t>(frames) * sizeof(float))));
}

// What the WAV device rendered, from its first sound, against the clear
// rendition: the same length (nothing lost, nothing inserted) and every
// sample at the same level, within `tolerance`.
inline ::testing::AssertionResult soundsLikeClearRendition(const std::string& wavPath,
                                                           const std::vector<float>& expected,
                                                           float tolerance = 1e-4f) {
  if (expected.empty()) return ::testing::AssertionFailure() << "no decode of the clear rendition";
  const std::vector<float> heard = withoutLeadingSilence(stereoFloatDecode(wavPath));
  if (heard.size() != expected.size()) {
    return ::testing::AssertionFailure()
           << "heard " << heard.size() / 2 << " frames, the clear rendition has "
           << expected.size() / 2;
  }
  for (size_t i = 0; i < heard.size(); ++i) {
    if (std::fabs(heard[i] - expected[i]) > tolerance) {
      return ::testing::AssertionFailure()
             << "frame " << i / 2 << " differs: heard " << heard[i] << ", expected " << expected[i];
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace test
}  // namespace plenkor
