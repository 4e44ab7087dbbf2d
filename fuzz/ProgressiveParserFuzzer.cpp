// Drives the progressive parser through a simulated server: the input is a
// few bytes that steer the server, then the file it serves. The server may
// honour ranges or answer with the whole file, start a partial answer at the
// wrong offset, leave the length out, refuse or fail a request, and deliver
// its bodies in chunks of any size. The parser must neither crash, leak nor
// hang (libFuzzer's -timeout catches a spin), whatever the bytes.
//
// Everything runs on the fuzzer's thread: the pools the parser and the HTTP
// client post to start no thread of their own, and the harness runs what they
// hold until nothing is left (delayed retries at once, as if their time had
// come), so that one input costs what the parser does and no thread hand-over.
#include "config/Config.h"
#include "core/Broker.h"
#include "core/Dispatcher.h"
#include "core/DispatcherPool.h"
#include "core/Error.h"
#include "core/Log.h"
#include "core/PlatformThread.h"
#include "core/PlatformThreadFactory.h"
#include "core/ThreadRunnable.h"
#include "core/TrackURI.h"
#include "core/URI.h"
#include "decode/Fragment.h"
#include "network/Client.h"
#include "streaming/ProgressiveFragmentParser.h"

#include <plenkor/HttpClient.h>
#include <plenkor/HttpRequest.h>
#include <plenkor/HttpResponseHandlerWrapper.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <unistd.h>

namespace plenkor {
namespace {

// Settings scaled to inputs of at most 64 KiB: a file of 8 KiB or more is
// fetched in ranges of 16 KiB and takes the box-aware way (moov moved to the
// front, trailing boxes fetched first), a smaller one is fetched and opened
// whole, a file of a few seconds yields more than one fragment, and the
// largest inputs meet the bound of what FFmpeg's buffer and a download of no
// stated length may hold.
constexpr const char* kSettings =
    "{\"zarnel\":{\"progressive\":{\"fetchSizeBytes\":16384,\"smallAudioFileThreshold\":8192,"
    "\"minBufferSize\":4096,\"fragmentDurationMS\":1000,\"maxIOContextBufferSizeThreshold\":49152}}"
    "}";

// The most requests one input may make the parser send.
constexpr int kMaxRequests = 64;
// How a body is cut into the pieces that reach the parser (see answer()).
constexpr size_t kSmallPieces = 64;
constexpr size_t kLargePiece = 4096;

// The requests the parser sends, answered by the fuzzer's thread.
class SimulatedServer : public HttpClient {
 public:
  struct Sent {
    HttpRequest request;
    std::shared_ptr<HttpResponseHandlerWrapper> handler;
  };

  void send(const HttpRequest& request,
            const std::shared_ptr<HttpResponseHandlerWrapper>& handler) override {
    std::lock_guard<std::mutex> lock(mMutex);
    mSent.push_back(Sent{request, handler});
  }
  // The request ends cancelled when its turn to be answered comes.
  void cancel(const std::string& requestId) override {
    std::lock_guard<std::mutex> lock(mMutex);
    mCancelled.insert(requestId);
  }
  void setTimeout(int /*milliseconds*/) override {}
  void shutdown(int32_t /*flag*/) override {}

  // The next request to answer; `cancelled` when the parser has cancelled it.
  bool next(Sent& sent, bool& cancelled) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mSent.empty()) return false;
    sent = std::move(mSent.front());
    mSent.pop_front();
    cancelled = mCancelled.erase(sent.request.requestId) > 0;
    return true;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mMutex);
    mSent.clear();
    mCancelled.clear();
  }

 private:
  std::mutex mMutex;
  std::deque<Sent> mSent;
  std::set<std::string> mCancelled;
};

std::shared_ptr<SimulatedServer>& server() {
  static auto* instance = new std::shared_ptr<SimulatedServer>(std::make_shared<SimulatedServer>());
  return *instance;
}

// A pool "thread" that never starts: the harness runs the pool's tasks itself.
class ManualThread : public PlatformThread {
 public:
  void join() override {}
  void setPriority(int32_t /*difference*/) override {}
};

class ManualThreadFactory : public PlatformThreadFactory {
 public:
  std::shared_ptr<PlatformThread> createThread(
      const std::string& /*name*/, std::shared_ptr<ThreadRunnable> /*runnable*/) override {
    return std::make_shared<ManualThread>();
  }
};

constexpr Dispatcher::PoolType kPools[] = {Dispatcher::kMainThread, Dispatcher::kIOThread,
                                           Dispatcher::kApplicationCallbackThread};

std::vector<std::shared_ptr<Dispatcher::Pool>>& pools() {
  static auto* instance = new std::vector<std::shared_ptr<Dispatcher::Pool>>();
  return *instance;
}

// Runs what the pools hold, and what that posts in turn, until they are
// idle. The rounds are bounded so that a task that keeps posting itself
// ends the input (and shows as a slow input) instead of looping here.
void settle() {
  for (int round = 0; round < 10000; ++round) {
    size_t ran = 0;
    for (const auto& pool : pools()) ran += pool->runPending();
    if (ran == 0) return;
  }
}

// Runs the work as a task of the IO pool, where the parser lives, then settles.
void onIO(std::function<void()> work) {
  Dispatcher::post(Dispatcher::kIOThread, [work = std::move(work)] {
    if (work) work();
  });
  settle();
}

// Reads the steering bytes from the front of the input.
class Script {
 public:
  Script(const uint8_t* data, size_t size) : mData(data), mSize(size) {}
  uint8_t byte() { return mAt < mSize ? mData[mAt++] : 0; }
  const uint8_t* rest() const { return mData + std::min(mAt, mSize); }
  size_t restSize() const { return mSize - std::min(mAt, mSize); }

 private:
  const uint8_t* mData;
  size_t mSize;
  size_t mAt = 0;
};

std::string headerOf(const HttpRequest& request, const std::string& name) {
  for (const auto& [key, values] : request.headers) {
    if (key == name && !values.empty()) return values.front();
  }
  return std::string();
}

// "bytes=F-L" as [F, L]; false when it is not that.
bool parseRange(const std::string& text, uint64_t& first, uint64_t& last) {
  const size_t equals = text.find('=');
  const size_t dash = text.find('-');
  if (equals == std::string::npos || dash == std::string::npos || dash < equals) return false;
  try {
    first = std::stoull(text.substr(equals + 1, dash - equals - 1));
    last = std::stoull(text.substr(dash + 1));
  } catch (...) {
    return false;
  }
  return first <= last;
}

// Answers one request from the file as the script says.
void answer(const SimulatedServer::Sent& sent, const std::string& file, uint8_t mode, uint8_t shift,
            uint8_t chunk) {
  HttpResponseHandlerWrapper& handler = *sent.handler;
  const uint8_t kind = mode % 16;
  if (kind == 13) {
    handler.onStatusCode(403);
    handler.onHeaders({{"Content-Type", {"text/plain"}}});
    handler.onFinished();
    return;
  }
  if (kind == 14) {
    // A failure that no retry policy retries.
    handler.onStatusCode(404);
    handler.onHeaders({{"Content-Type", {"text/plain"}}});
    handler.onFinished();
    return;
  }
  uint64_t first = 0;
  uint64_t last = file.empty() ? 0 : file.size() - 1;
  const bool honoured = kind < 10 && parseRange(headerOf(sent.request, "Range"), first, last);
  std::unordered_map<std::string, std::vector<std::string>> headers = {
      {"Content-Type", {kind == 12 ? "text/html" : "audio/mp4"}}};
  if (honoured) {
    // A faulty server may start elsewhere than asked.
    if (kind >= 7) first += shift;
    last = std::min<uint64_t>(last, file.empty() ? 0 : file.size() - 1);
    if (first > last || first >= file.size()) {
      handler.onStatusCode(416);
      handler.onHeaders({{"Content-Range", {"bytes */" + std::to_string(file.size())}}});
      handler.onFinished();
      return;
    }
    headers["Content-Range"] = {"bytes " + std::to_string(first) + "-" + std::to_string(last) +
                                "/" +
                                (kind == 9 ? std::string("abc") : std::to_string(file.size()))};
    headers["Content-Length"] = {std::to_string(last - first + 1)};
    handler.onStatusCode(206);
  } else {
    if (kind != 11) headers["Content-Length"] = {std::to_string(file.size())};
    handler.onStatusCode(200);
  }
  handler.onHeaders(headers);
  handler.onBodyStart();
  const size_t end = file.empty() ? 0 : static_cast<size_t>(last) + 1;
  // The body may end early with the connection.
  const size_t cut = kind == 10 ? first + (end - first) / 2 : end;
  // Pieces of the size the script chose, down to single bytes, for the first
  // kSmallPieces of a body (its head, where the parser takes its decisions);
  // the rest in pieces of at least kLargePiece. Tiny pieces all through a
  // body would cost one task per byte, and libFuzzer, which counts how often
  // each branch runs, would fill the corpus with such inputs.
  const size_t chosen = 1 + static_cast<size_t>(chunk) * 257;
  size_t delivered = 0;
  for (size_t at = static_cast<size_t>(first); at < cut; ++delivered) {
    const size_t piece = delivered < kSmallPieces ? chosen : std::max(chosen, kLargePiece);
    const size_t length = std::min(piece, cut - at);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(file.data()) + at;
    handler.onData(bytes, static_cast<int>(length));
    at += length;
  }
  if (cut < end) {
    handler.onError(HttpResponseHandlerWrapper::CONNECTIONLOST);
  } else {
    handler.onFinished();
  }
}

}  // namespace
}  // namespace plenkor

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  using namespace plenkor;
  Log::instance().setLogLevel(PlayerLogLevel::Error);
  Dispatcher::initialize();
  auto factory = std::make_shared<ManualThreadFactory>();
  for (Dispatcher::PoolType type : kPools) {
    Dispatcher::createPool(type, factory, [](const std::string&) {});
    pools().push_back(Dispatcher::getPool(type));
  }
  Broker::initialize();
  Config::initialize();
  const std::filesystem::path settings =
      std::filesystem::temp_directory_path() /
      ("plenkor-fuzz-settings-" + std::to_string(::getpid()) + ".json");
  std::ofstream(settings) << kSettings;
  const bool loaded = Config::loadFromFile(settings.string());
  std::error_code ignored;
  std::filesystem::remove(settings, ignored);
  if (!loaded) std::abort();
  settle();
  Http::Client::initialize(server());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace plenkor;
  Script script(data, size);
  uint8_t modes[8];
  for (uint8_t& mode : modes) mode = script.byte();
  const uint8_t shift = script.byte();
  const uint8_t chunk = script.byte();
  const std::string file(reinterpret_cast<const char*>(script.rest()), script.restSize());

  struct Seen {
    std::mutex mutex;
    int fragments = 0;
    int errors = 0;
    int rangesDone = 0;
  };
  auto seen = std::make_shared<Seen>();
  std::shared_ptr<ProgressiveFragmentParser> parser;
  onIO([&] {
    parser = std::make_shared<ProgressiveFragmentParser>(
        TrackURI(std::string("https://127.0.0.1/fuzz.m4a")), URI("https://127.0.0.1/fuzz.m4a"));
    parser->mFragmentSignal.connect([seen](const std::shared_ptr<Fragment>&) {
      std::lock_guard<std::mutex> lock(seen->mutex);
      ++seen->fragments;
    });
    parser->mErrorSignal.connect([seen](const Error&) {
      std::lock_guard<std::mutex> lock(seen->mutex);
      ++seen->errors;
    });
    parser->requestNextRange([seen] {
      std::lock_guard<std::mutex> lock(seen->mutex);
      ++seen->rangesDone;
    });
  });

  // Answer what the parser asks, and ask for the next range as its owner
  // would once one is complete, until it has the file, fails or stops asking.
  int answered = 0;
  int lastRanges = 0;
  SimulatedServer::Sent sent;
  bool cancelled = false;
  while (answered < kMaxRequests) {
    // A failed answer's retry, if any, has been sent by now: the pools ran
    // its delayed task.
    if (!server()->next(sent, cancelled)) {
      int ranges = 0;
      {
        std::lock_guard<std::mutex> lock(seen->mutex);
        if (seen->errors > 0) break;
        ranges = seen->rangesDone;
      }
      if (ranges == lastRanges) break;
      lastRanges = ranges;
      onIO([&] {
        if (parser->isRequestInProgress() || parser->isDownloadComplete()) return;
        parser->requestNextRange([seen] {
          std::lock_guard<std::mutex> lock(seen->mutex);
          ++seen->rangesDone;
        });
      });
      continue;
    }
    const uint8_t mode = modes[answered % 8];
    if (cancelled) {
      sent.handler->onError(HttpResponseHandlerWrapper::CANCELLED);
    } else {
      answer(sent, file, mode, shift, chunk);
    }
    ++answered;
    settle();
  }
  onIO([&] {
    parser->disconnectAll();
    parser.reset();
  });
  // Requests left unanswered hold the parser through their handlers.
  server()->clear();
  settle();
  // The client remembers every request it sent until its table grows past
  // its prune size. An input that ends holding more allocations than it
  // started with makes libFuzzer run it again and scan the whole heap for
  // leaks, and after a thousand such false alarms it stops checking inputs
  // for leaks at all: a fresh client per input keeps every input balanced,
  // so that the check stays on and costs nothing until a real leak.
  Http::Client::shutdown();
  Http::Client::initialize(server());
  settle();
  return 0;
}
