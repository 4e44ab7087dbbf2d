// The one thread that carries all traffic of the built-in HTTP transport.
#pragma once

#include "core/Clock.h"
#include "core/Mutex.h"

#include <curl/curl.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace plenkor {

class CurlRequest;
class HttpWorker;

// Held by an HTTP worker's thread for its loop's life: what only the worker
// thread touches is guarded by it, and the steps that must run there
// require it.
class PLENKOR_CAPABILITY("HTTP worker thread") HttpWorkerThread {
 public:
  static HttpWorkerThread current;
};
inline HttpWorkerThread HttpWorkerThread::current;

// The worker thread's hold of HttpWorkerThread; made only by the worker,
// for its loop and for a call libcurl makes on the worker thread.
using HttpWorkerTurn = CapabilityTurn<HttpWorkerThread, HttpWorker>;

// Owns a libcurl multi handle and drives every exchange on its thread. Other
// threads, and the worker's own callbacks, hand it work as commands: a command
// is queued and the worker woken, so handing work over never waits for the
// worker (callbacks start and cancel requests from inside the worker).
class HttpWorker : public std::enable_shared_from_this<HttpWorker> {
 public:
  using Command = std::function<void()>;
  // A command that needs the worker thread's hold, which it is handed.
  using TurnCommand = std::function<void(const HttpWorkerTurn&)>;

  // Receive time-outs are counted on `clock`, which must be the clock libcurl
  // times its transfers on: the machine's.
  explicit HttpWorker(const Clock& clock);
  // Stops the thread when it still runs. On the worker thread (the last
  // owner let go inside a callback) the thread ends on its own instead.
  ~HttpWorker();
  HttpWorker(const HttpWorker&) = delete;
  HttpWorker& operator=(const HttpWorker&) = delete;

  // Starts the thread; a second call does nothing. Throws std::runtime_error
  // when libcurl cannot be set up, std::logic_error for a worker that no
  // shared_ptr owns.
  void start(const std::string& threadName);

  // Queues the command for the worker. False (and the command dropped) once
  // the worker has ended or was never started.
  bool post(Command command);
  bool post(TurnCommand command);

  // Lets the worker run every command queued so far, and those they queue in
  // turn, then ends its loop and waits for the thread. Must not be called from
  // the worker thread.
  void stop();

  bool isWorkerThread() const;

  // Runs the call with the worker thread's hold when the caller is the
  // worker thread (libcurl's callbacks, which it makes inside the worker's
  // steps); false, and nothing run, otherwise.
  template <typename F>
  bool runIfWorkerThread(F&& call) const {
    if (!isWorkerThread()) return false;
    const HttpWorkerTurn turn;
    call(turn);
    return true;
  }

  // Any thread.
  const Clock& clock() const { return mClock; }

  // For CurlRequest, on the worker thread only.
  CURLM* multi() const { return mMulti; }
  void attach(CURL* easy, CurlRequest* request) PLENKOR_REQUIRES(HttpWorkerThread::current);
  void detach(CURL* easy) PLENKOR_REQUIRES(HttpWorkerThread::current);
  // The sockets of the multi handle's connections, opened through
  // CurlRequest and closed by libcurl through onCloseSocket (the
  // connection's close callback, with this worker as its data): a request
  // on a reused connection finds its socket by its two ports.
  void socketOpened(curl_socket_t socket) PLENKOR_REQUIRES(HttpWorkerThread::current);
  static int onCloseSocket(void* worker, curl_socket_t socket);
  curl_socket_t socketOnPorts(int localPort, int peerPort) const
      PLENKOR_REQUIRES(HttpWorkerThread::current);

 private:
  // The worker thread's loop: one step at a time, each holding the worker.
  static void loop(const std::weak_ptr<HttpWorker>& weak, CURLM* multi);
  // Runs the queued commands and the transfers once; false when the loop is
  // to end. waitMs: how long to wait for the next step.
  bool step(const HttpWorkerTurn& turn, int& waitMs) PLENKOR_REQUIRES(HttpWorkerThread::current);
  bool runCommands(const HttpWorkerTurn& turn) PLENKOR_REQUIRES(HttpWorkerThread::current);
  void handleFinishedTransfers() PLENKOR_REQUIRES(HttpWorkerThread::current);
  int pollTimeoutMs() const PLENKOR_REQUIRES(HttpWorkerThread::current);

  const Clock& mClock;
  // Made by start before the worker thread; curl_multi_wakeup, the one call
  // other threads make on it, is safe from any thread.
  CURLM* mMulti PLENKOR_NOT_GUARDED("set by start before the worker thread runs") = nullptr;
  // Started by start and joined by stop, which its owner calls from one
  // thread at a time.
  std::thread mThread PLENKOR_NOT_GUARDED("start and stop, from the owner's one thread at a time");
  std::atomic<std::thread::id> mThreadId{};

  Mutex mQueueMutex;
  std::deque<TurnCommand> mQueue PLENKOR_GUARDED_BY(mQueueMutex);
  bool mAccepting PLENKOR_GUARDED_BY(mQueueMutex) = false;
  bool mQuit PLENKOR_GUARDED_BY(mQueueMutex) = false;

  // The exchanges in the multi handle and their sockets.
  std::map<CURL*, CurlRequest*> mTransfers PLENKOR_GUARDED_BY(HttpWorkerThread::current);
  std::set<curl_socket_t> mSockets PLENKOR_GUARDED_BY(HttpWorkerThread::current);
};

}  // namespace plenkor
