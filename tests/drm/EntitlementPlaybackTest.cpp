// A "zeln" track whose manifest names a content group, through the public
// API: the customer holds the group's tier, the licence service holds only
// the group's entitlement key, and the track plays to the end from the
// content key that its own header wraps under that key.
#include "engine/EngineTestSupport.h"
#include "http/HttpTestSupport.h"
#include "support/CencDashContent.h"
#include "support/FakeLocator.h"
#include "support/MediaTool.h"
#include "support/ProtectedZelnContent.h"
#include "support/TestServiceFixture.h"

#include "CdmTestSupport.h"
#include "EntitlementSupport.h"
#include "ProtectedPlaybackHost.h"

#include <plenkor/LoggingListener.h>
#include <plenkor/NetworkStatusProvider.h>
#include <plenkor/PlaybackListener.h>
#include <plenkor/Player.h>
#include <plenkor/PlayerFactory.h>

#include <rapidjson/document.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace plenkor {
namespace {

class EntitlementPlaybackTest : public test::ProtectedPlayerFixture {
 protected:
  EntitlementPlaybackTest()
      : ProtectedPlayerFixture("entitlement-api", "plenkor-entitlement-api") {}
};

TEST_F(EntitlementPlaybackTest, AGroupTrackPlaysToTheEndFromTheTiersLicence) {
  const test::CencDashContent content =
      test::makeCencDashContent(service(), "entitlement-api", 4, "&rate=48000");
  ASSERT_TRUE(content.made);
  const std::vector<float> clear = test::clearRenditionSamples(content, mMedia);
  ASSERT_FALSE(clear.empty());
  const std::string tier = "TOLMIR_CONTENT";
  const std::string mpd = entitlementtest::withGroupHeader(
      test::readFileBytes(content.protectedContent.folder + "/" + content.protectedContent.mpdName),
      "urn:zarnel:group:TOLMIR_CONTENT:US",
      entitlementtest::headerText(tier, entitlementtest::hexBytes(test::kCencTestKeyIdHex),
                                  entitlementtest::hexBytes(test::kCencTestKeyHex)));
  ASSERT_FALSE(mpd.empty());
  mLocator->setManifest(test::kProtectedZelnId, mpd);
  // Only the group's key is on offer: the content key comes from the header.
  service().fetch("/_locator/" + mLocator->tag() + "/entitlement?group=" + tier +
                  "&kid=" + cdm::ClearKeyFormats::toHex(entitlementtest::entitlementKeyId(tier)) +
                  "&key=" + cdm::ClearKeyFormats::toHex(entitlementtest::entitlementKey(tier)));

  startPlayer();
  if (HasFatalFailure()) return;
  mPlayer->setCustomerBenefits(0, 0, 1);
  const TrackListResult result = mPlayer->play({std::string("zeln://") + test::kProtectedZelnId});
  ASSERT_EQ(result.error.code, EngineError::kNoError) << result.error.description;
  ASSERT_EQ(result.entries.size(), 1u);
  EXPECT_EQ(mHost->awaitOutcome(), "finished " + std::to_string(result.entries[0].sequenceId))
      << mHost->errors();
  mPlayer->shutdown(false);

  // One streaming licence of the group, asked for with its entitlement key id.
  rapidjson::Document requests;
  requests.Parse(service().fetch("/_locator/" + mLocator->tag() + "/licenses").c_str());
  ASSERT_TRUE(requests.IsArray());
  ASSERT_EQ(requests.Size(), 1u);
  EXPECT_EQ(std::string(requests[0]["DrmType"].GetString()), "WIDEVINE_ENTITLEMENT");
  EXPECT_TRUE(requests[0]["persistent"].IsFalse());
  EXPECT_EQ(
      std::string(requests[0]["challenge"].GetString()),
      cdm::ClearKeyFormats::makeLicenceRequest({entitlementtest::entitlementKeyId(tier)}, false));
  EXPECT_TRUE(test::soundsLikeClearRendition(mWav, clear));
}

}  // namespace
}  // namespace plenkor
