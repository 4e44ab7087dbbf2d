// Big and hostile answers gathered whole do not hold up the other transfers:
// they are capped by what their kind may be, refused early when nested too
// deep, and read away from the thread that drives every transfer.
#include "http/HttpTestSupport.h"

#include "core/TrackURI.h"
#include "core/URI.h"
#include "network/NoRetryPolicy.h"
#include "network/RequestFront.h"
#include "services/ServicesTestSupport.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace plenkor {
namespace test {
namespace {

constexpr size_t kNestedBytes = 24 * 1024 * 1024;

class BigAnswersTest : public LoopbackClientFixture {
 protected:
  void SetUp() override {
    LoopbackClientFixture::SetUp();
    if (HasFatalFailure()) return;
    char pattern[] = "/tmp/plenkor-big-answers-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    mDir = pattern;
  }
  void TearDown() override {
    for (const std::string& file : mFiles) std::remove(file.c_str());
    if (!mDir.empty()) rmdir(mDir.c_str());
    LoopbackClientFixture::TearDown();
  }

  // Serves the text at "/<name>" from a file.
  std::string serve(const std::string& name, const std::string& text) {
    const std::string path = mDir + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    mFiles.push_back(path);
    service().fetch("/_files/register?name=" + name + "&path=" + path + "&type=application/json");
    return service().httpUrl("/" + name);
  }

  std::string mDir;
  std::vector<std::string> mFiles;
};

TEST_F(BigAnswersTest, FiveHugeNestedAnswersDoNotFailASmallRequest) {
  std::string nested(kNestedBytes / 2, '[');
  nested += std::string(kNestedBytes / 2, ']');
  const std::string hugeUrl = serve("nested.json", nested);
  const std::string smallUrl =
      serve("small.json", R"({"contentResponseList":[{"manifest":"https://127.0.0.1/m.mpd"}]})");

  std::vector<std::shared_ptr<RecordingUrlHandler>> huge;
  for (int i = 0; i < 5; ++i) {
    huge.push_back(std::make_shared<RecordingUrlHandler>(
        TrackURI("zeln://B00TRACK"), "getDashManifestsV2", "/contentResponseList/0/manifest"));
    Http::get(Http::Request(URI(hugeUrl)), huge.back(), Http::kRequestIdHeader,
              std::make_unique<Http::NoRetryPolicy>());
  }
  auto small = std::make_shared<RecordingUrlHandler>(
      TrackURI("zeln://B00TRACK"), "getDashManifestsV2", "/contentResponseList/0/manifest");
  Http::get(Http::Request(URI(smallUrl)), small, Http::kRequestIdHeader,
            std::make_unique<Http::NoRetryPolicy>());

  ASSERT_TRUE(small->waitForOutcome(std::chrono::seconds(120)));
  EXPECT_EQ("https://127.0.0.1/m.mpd", small->value().value_or(""))
      << small->failure().value_or(Error(Error::kNoError));
  for (const auto& handler : huge) {
    ASSERT_TRUE(handler->waitForOutcome(std::chrono::seconds(120)));
    // Stopped at the cap of a service answer, or refused for its depth: never a value.
    EXPECT_TRUE(handler->failure().has_value());
  }
}

TEST_F(BigAnswersTest, ALargeAnswerWithinItsCapIsReadWhole) {
  // Over the size that is read off the transfer thread, under the cap.
  std::string manifest(600 * 1024, 'm');
  const std::string url =
      serve("large.json", R"({"contentResponseList":[{"manifest":")" + manifest + R"("}]})");
  auto handler = std::make_shared<RecordingUrlHandler>(
      TrackURI("zeln://B00TRACK"), "getDashManifestsV2", "/contentResponseList/0/manifest");
  Http::get(Http::Request(URI(url)), handler, Http::kRequestIdHeader,
            std::make_unique<Http::NoRetryPolicy>());
  ASSERT_TRUE(handler->waitForOutcome(std::chrono::seconds(120)));
  EXPECT_EQ(manifest, handler->value().value_or(""));
  EXPECT_EQ(1, handler->outcomes());
}

}  // namespace
}  // namespace test
}  // namespace plenkor
