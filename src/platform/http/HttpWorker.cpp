#include "platform/http/HttpWorker.h"

#include "core/Log.h"
#include "core/ThreadName.h"
#include "platform/http/CurlRequest.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <utility>
#include <vector>

namespace plenkor {

namespace {

// libcurl's global set-up is thread-safe from 7.84 on; it is done once per
// process and never undone while the library may still be used.
void initializeCurlOnce() {
  static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (result != CURLE_OK) throw std::runtime_error(curl_easy_strerror(result));
}

// The longest the worker sleeps without a reason; libcurl's own timers wake
// it earlier when a transfer needs attention.
constexpr int kIdlePollMs = 1000;
// With no transfer at all nothing of ours can fall due: every command wakes
// the poll, and libcurl shortens it for its own timers (idle connections).
// A wake every second through a whole play is only thread switches.
constexpr int kNoTransferPollMs = 60000;
constexpr int kDueTimeoutPollMs = 5;

}  // namespace

HttpWorker::HttpWorker(const Clock& clock) : mClock(clock) {}

HttpWorker::~HttpWorker() {
  if (mThread.joinable()) {
    if (isWorkerThread()) {
      // Only reachable when the last owner let go from inside a callback:
      // the loop held this worker for the step that ran it and lets go as
      // the step ends, so the destructor runs here, between two steps. The
      // thread cannot be joined from itself; the loop sees the worker gone
      // and ends without touching it again.
      mThread.detach();
    } else {
      stop();
    }
  }
  if (mMulti != nullptr) curl_multi_cleanup(mMulti);
}

void HttpWorker::start(const std::string& threadName) {
  if (mThread.joinable()) return;
  const std::weak_ptr<HttpWorker> self = weak_from_this();
  if (self.expired()) throw std::logic_error("An HttpWorker is started only when shared");
  initializeCurlOnce();
  mMulti = curl_multi_init();
  if (mMulti == nullptr) throw std::runtime_error("curl_multi_init failed");
  {
    MutexLock lock(mQueueMutex);
    mAccepting = true;
    mQuit = false;
  }
  // The thread holds the worker only weakly, and strongly only for one step
  // at a time: a worker whose last owner lets go from inside one of its
  // callbacks lives until that step has ended.
  mThread = std::thread([self, multi = mMulti, threadName] {
    nameCurrentThread(threadName);
    loop(self, multi);
  });
}

bool HttpWorker::post(Command command) {
  return post(TurnCommand([command = std::move(command)](const HttpWorkerTurn&) { command(); }));
}

bool HttpWorker::post(TurnCommand command) {
  {
    MutexLock lock(mQueueMutex);
    if (!mAccepting) return false;
    mQueue.push_back(std::move(command));
  }
  curl_multi_wakeup(mMulti);
  return true;
}

void HttpWorker::stop() {
  if (!mThread.joinable()) return;
  {
    MutexLock lock(mQueueMutex);
    mQuit = true;
  }
  curl_multi_wakeup(mMulti);
  mThread.join();
}

bool HttpWorker::isWorkerThread() const { return mThreadId.load() == std::this_thread::get_id(); }

void HttpWorker::attach(CURL* easy, CurlRequest* request) { mTransfers[easy] = request; }

void HttpWorker::detach(CURL* easy) { mTransfers.erase(easy); }

void HttpWorker::socketOpened(curl_socket_t socket) { mSockets.insert(socket); }

int HttpWorker::onCloseSocket(void* worker, curl_socket_t socket) {
  // libcurl closes on the worker thread, or in the multi handle's cleanup
  // once the thread has ended, when the set goes with the worker.
  auto* self = static_cast<HttpWorker*>(worker);
  self->runIfWorkerThread([self, socket](const HttpWorkerTurn&) PLENKOR_REQUIRES(
                              HttpWorkerThread::current) { self->mSockets.erase(socket); });
  return ::close(socket);
}

namespace {

// The port of a socket's address; -1 when it has none.
int portOf(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
  }
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  }
  return -1;
}

}  // namespace

curl_socket_t HttpWorker::socketOnPorts(int localPort, int peerPort) const {
  for (const curl_socket_t socket : mSockets) {
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t localLength = sizeof local;
    socklen_t peerLength = sizeof peer;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
        getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
      continue;
    }
    if (portOf(local) == localPort && portOf(peer) == peerPort) return socket;
  }
  return CURL_SOCKET_BAD;
}

void HttpWorker::loop(const std::weak_ptr<HttpWorker>& weak, CURLM* multi) {
  // This thread is the worker thread for the loop's whole life.
  const HttpWorkerTurn turn;
  for (;;) {
    int waitMs = 0;
    {
      const std::shared_ptr<HttpWorker> self = weak.lock();
      if (!self) return;
      self->mThreadId.store(std::this_thread::get_id());
      if (!self->step(turn, waitMs)) return;
    }
    // Letting go of the step's hold may have destroyed the worker, multi
    // handle included. A worker let go of on another thread is not: its
    // destructor waits for this thread before the handle goes.
    if (weak.expired()) return;
    if (waitMs > 0) curl_multi_poll(multi, nullptr, 0, waitMs, nullptr);
  }
}

bool HttpWorker::step(const HttpWorkerTurn& turn, int& waitMs) {
  // On quit the queue is drained to the end, commands queued by commands
  // included, before anything else is refused.
  const bool quit = runCommands(turn);
  if (quit) {
    MutexLock lock(mQueueMutex);
    if (mQueue.empty()) {
      mAccepting = false;
      return false;
    }
    waitMs = 0;
    return true;
  }
  int running = 0;
  curl_multi_perform(mMulti, &running);
  handleFinishedTransfers();
  waitMs = pollTimeoutMs();
  return true;
}

bool HttpWorker::runCommands(const HttpWorkerTurn& turn) {
  std::deque<TurnCommand> commands;
  bool quit = false;
  {
    MutexLock lock(mQueueMutex);
    commands.swap(mQueue);
    quit = mQuit;
  }
  for (TurnCommand& command : commands) {
    try {
      command(turn);
    } catch (const std::exception& e) {
      ENGINE_LOG(error) << "Exception on the HTTP worker thread: " << e.what();
    } catch (...) {
      ENGINE_LOG(error) << "Unknown exception on the HTTP worker thread";
    }
  }
  return quit;
}

int HttpWorker::pollTimeoutMs() const {
  // libcurl knows nothing of our receive time-outs: wake when the first is due.
  if (mTransfers.empty()) return kNoTransferPollMs;
  int timeout = kIdlePollMs;
  const auto now = mClock.monotonic();
  for (const auto& transfer : mTransfers) {
    const int64_t left = transfer.second->msUntilReceiveTimeout(now);
    if (left < 0) continue;
    // A time-out already due is acted on by the next perform; a short wait
    // keeps the loop from spinning should that take a moment.
    timeout =
        static_cast<int>(std::min<int64_t>(timeout, std::max<int64_t>(left, kDueTimeoutPollMs)));
  }
  return timeout;
}

void HttpWorker::handleFinishedTransfers() {
  // Collected first: finishing one exchange may end others.
  std::vector<std::pair<CURL*, CURLcode>> finished;
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(mMulti, &left)) {
    if (message->msg == CURLMSG_DONE)
      finished.emplace_back(message->easy_handle, message->data.result);
  }
  for (const auto& entry : finished) {
    auto it = mTransfers.find(entry.first);
    if (it == mTransfers.end()) continue;
    try {
      it->second->handleDone(entry.second);
    } catch (const std::exception& e) {
      ENGINE_LOG(error) << "Exception on the HTTP worker thread: " << e.what();
    } catch (...) {
      ENGINE_LOG(error) << "Unknown exception on the HTTP worker thread";
    }
  }
}

}  // namespace plenkor
