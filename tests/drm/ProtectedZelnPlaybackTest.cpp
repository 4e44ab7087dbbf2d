// A protected "zeln" track through the public API, as a host plays it: the
// engine has a DRM folder and a device certificate, the fake locator answers
// the track's manifest (a plain protection header, encrypted ffmpeg-made
// fragments) and its licence request, and the wav: device renders it.
#include "engine/EngineTestSupport.h"
#include "http/HttpTestSupport.h"
#include "support/FakeLocator.h"
#include "support/MediaTool.h"
#include "support/ProtectedZelnContent.h"
#include "support/TestServiceFixture.h"

#include "CdmTestSupport.h"
#include "ProtectedPlaybackHost.h"

#include <plenkor/LoggingListener.h>
#include <plenkor/NetworkStatusProvider.h>
#include <plenkor/PlaybackListener.h>
#include <plenkor/Player.h>
#include <plenkor/PlayerFactory.h>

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

class ProtectedZelnPlaybackTest : public test::ProtectedPlayerFixture {
 protected:
  ProtectedZelnPlaybackTest()
      : ProtectedPlayerFixture("protected-zeln-api", "plenkor-protected-zeln") {}
};

TEST_F(ProtectedZelnPlaybackTest, PlaysToTheEndThroughOneLicenceRequest) {
  const test::CencDashContent content =
      test::makeProtectedZeln(service(), *mLocator, "protected-zeln-api");
  ASSERT_TRUE(content.made);
  const std::vector<float> clear = test::clearRenditionSamples(content, mMedia);
  ASSERT_FALSE(clear.empty());

  startPlayer();
  if (HasFatalFailure()) return;
  const TrackListResult result = mPlayer->play({std::string("zeln://") + test::kProtectedZelnId});
  ASSERT_EQ(result.error.code, EngineError::kNoError) << result.error.description;
  ASSERT_EQ(result.entries.size(), 1u);
  EXPECT_EQ(mHost->awaitOutcome(), "finished " + std::to_string(result.entries[0].sequenceId))
      << mHost->errors();
  mPlayer->shutdown(false);

  EXPECT_TRUE(test::isOneStreamingLicenceRequest(
      service().fetch("/_locator/" + mLocator->tag() + "/licenses"),
      test::protectedZelnLicenceRequest()));

  EXPECT_TRUE(test::soundsLikeClearRendition(mWav, clear));
}

}  // namespace
}  // namespace plenkor
