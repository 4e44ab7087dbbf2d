// A download whose answers state no file length can only be opened whole,
// once it has ended. One that goes on past what a whole file may hold (an
// endless stream, or ranges whose total is "*") fails the track and stops its
// transfer instead of filling memory without a word.
#include "network/Client.h"
#include "progressive/ParserMediaSupport.h"
#include "progressive/ProgressiveParserSupport.h"
#include "support/DispatcherFixture.h"

#include <plenkor/HttpClient.h>
#include <plenkor/HttpRequest.h>
#include <plenkor/HttpResponseHandlerWrapper.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace plenkor {
namespace test {
namespace {

constexpr uint64_t kUnstatedLengthBound = 1048576;
constexpr uint64_t kUnstatedChunk = 65536;

// The host's transport, played by the test: it records what the engine sends
// and cancels.
class UnstatedLengthHost : public HttpClient {
 public:
  struct Sent {
    HttpRequest request;
    std::shared_ptr<HttpResponseHandlerWrapper> handler;
  };

  void send(const HttpRequest& request,
            const std::shared_ptr<HttpResponseHandlerWrapper>& handler) override {
    std::lock_guard<std::mutex> lock(mMutex);
    mSent.push_back(Sent{request, handler});
    mChanged.notify_all();
  }
  void cancel(const std::string& requestId) override {
    std::lock_guard<std::mutex> lock(mMutex);
    mCancels.push_back(requestId);
  }
  void setTimeout(int /*milliseconds*/) override {}
  void shutdown(int32_t /*flag*/) override {}

  bool waitForSend(size_t count, Sent& sent) {
    std::unique_lock<std::mutex> lock(mMutex);
    if (!mChanged.wait_for(lock, kPoolTimeout, [&] { return mSent.size() >= count; })) return false;
    sent = mSent[count - 1];
    return true;
  }
  std::vector<std::string> cancels() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mCancels;
  }

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  std::vector<Sent> mSent;
  std::vector<std::string> mCancels;
};

// Everything the body bytes set off has run: the parser's handling (IO), the
// cancel it sends to the host (application callback), and what that posts.
void settleUnstatedLengthRun() {
  ASSERT_TRUE(drain(Dispatcher::kIOThread));
  ASSERT_TRUE(drain(Dispatcher::kApplicationCallbackThread));
  ASSERT_TRUE(drain(Dispatcher::kIOThread));
}

// "bytes=F-L" as its length.
uint64_t askedLength(const HttpRequest& request) {
  const auto found = request.headers.find("Range");
  if (found == request.headers.end() || found->second.empty()) return 0;
  const std::string& text = found->second.front();
  const size_t equals = text.find('=');
  const size_t dash = text.find('-');
  return std::stoull(text.substr(dash + 1)) -
         std::stoull(text.substr(equals + 1, dash - equals - 1)) + 1;
}

class ParserUnstatedLengthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mEnvironment = std::make_unique<HttpEnvironment>(parserSettings(
        "\"fetchSizeBytes\":" + std::to_string(kTestFetchSize) +
        ",\"maxIOContextBufferSizeThreshold\":" + std::to_string(kUnstatedLengthBound)));
  }
  void TearDown() override { mEnvironment.reset(); }

  // A fresh host transport in place of the built-in one (or the last host).
  void installHost() {
    Http::Client::shutdown();
    mHost = std::make_shared<UnstatedLengthHost>();
    Http::Client::initialize(mHost);
  }

  std::unique_ptr<HttpEnvironment> mEnvironment;
  std::shared_ptr<UnstatedLengthHost> mHost;
};

TEST_F(ParserUnstatedLengthTest, AnswerPastTheWholeFileBoundFailsAndIsCancelled) {
  // Whole answers (200, no Content-Length) that never end, or 206 ranges of
  // the asked length whose Content-Range total is "*".
  for (const bool ranges : {false, true}) {
    SCOPED_TRACE(ranges ? "ranges without a total" : "endless whole answer");
    installHost();
    ParserRun run("http://127.0.0.1:9/endless.mp3");
    run.start();
    const std::string chunk(kUnstatedChunk, '\0');
    const auto* bytes = reinterpret_cast<const uint8_t*>(chunk.data());
    uint64_t fed = 0;
    std::string cancelledId;
    UnstatedLengthHost::Sent sent;
    for (size_t request = 1; cancelledId.empty(); ++request) {
      ASSERT_TRUE(mHost->waitForSend(request, sent)) << "the parser stopped asking without failing";
      HttpResponseHandlerWrapper& handler = *sent.handler;
      uint64_t length = ranges ? askedLength(sent.request) : UINT64_MAX;
      if (ranges) {
        handler.onStatusCode(206);
        handler.onHeaders(
            {{"Content-Type", {"audio/mpeg"}},
             {"Content-Range",
              {"bytes " + std::to_string(fed) + "-" + std::to_string(fed + length - 1) + "/*"}}});
      } else {
        handler.onStatusCode(200);
        handler.onHeaders({{"Content-Type", {"audio/mpeg"}}});
      }
      handler.onBodyStart();
      while (length > 0 && cancelledId.empty()) {
        const uint64_t piece = std::min(length, kUnstatedChunk);
        handler.onData(bytes, static_cast<int>(piece));
        fed += piece;
        length -= piece;
        settleUnstatedLengthRun();
        const std::vector<std::string> cancels = mHost->cancels();
        if (!cancels.empty()) cancelledId = cancels.back();
        ASSERT_LE(fed, 8 * kUnstatedLengthBound) << "the download was never given up";
      }
      if (cancelledId.empty()) {
        handler.onFinished();
        settleUnstatedLengthRun();
      }
    }
    // The request in flight is the one cancelled; the host ends it so.
    EXPECT_EQ(cancelledId, sent.request.requestId);
    sent.handler->onError(HttpResponseHandlerWrapper::CANCELLED);
    settleUnstatedLengthRun();

    std::lock_guard<std::mutex> lock(run.mutex);
    ASSERT_EQ(run.errors.size(), 1u) << "the cancelled request's end is no second failure";
    EXPECT_EQ(run.errors[0].getCode(), Error::kFileFormat);
    EXPECT_EQ(run.events, (std::vector<std::string>{"error-fragment", "error"}));
    EXPECT_EQ(run.fragments.back()->getError().getCode(), Error::kFileFormat);
    // Given up at the bound, not after it: at most one chunk beyond it was held.
    EXPECT_GE(fed, kUnstatedLengthBound);
    EXPECT_LT(fed, kUnstatedLengthBound + kUnstatedChunk);
    EXPECT_EQ(mHost->cancels().size(), 1u);
  }
}

}  // namespace
}  // namespace test
}  // namespace plenkor
