// The one thread that carries all traffic of the built-in HTTP transport.
#pragma once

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

// Owns a libcurl multi handle and drives every exchange on its thread. Other
// threads, and the worker's own callbacks, hand it work as commands: a command
// is queued and the worker woken, so handing work over never waits for the
// worker (callbacks start and cancel requests from inside the worker).
class HttpWorker : public std::enable_shared_from_this<HttpWorker> {
 public:
  using Command = std::function<void()>;

  HttpWorker();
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

  // Lets the worker run every command queued so far, and those they queue in
  // turn, then ends its loop and waits for the thread. Must not be called from
  // the worker thread.
  void stop();

  bool isWorkerThread() const;

  // For CurlRequest, on the worker thread only.
  CURLM* multi() const { return mMulti; }
  void attach(CURL* easy, CurlRequest* request);
  void detach(CURL* easy);
  // The sockets of the multi handle's connections, opened through
  // CurlRequest and closed by libcurl through onCloseSocket (the
  // connection's close callback, with this worker as its data): a request
  // on a reused connection finds its socket by its two ports.
  void socketOpened(curl_socket_t socket);
  static int onCloseSocket(void* worker, curl_socket_t socket);
  curl_socket_t socketOnPorts(int localPort, int peerPort) const;

 private:
  // The worker thread's loop: one step at a time, each holding the worker.
  static void loop(const std::weak_ptr<HttpWorker>& weak, CURLM* multi);
  // Runs the queued commands and the transfers once; false when the loop is
  // to end. waitMs: how long to wait for the next step.
  bool step(int& waitMs);
  bool runCommands();
  void handleFinishedTransfers();
  int pollTimeoutMs() const;

  // Made by start before the worker thread; curl_multi_wakeup, the one call
  // other threads make on it, is safe from any thread.
  CURLM* mMulti PLENKOR_NOT_GUARDED("set by start before the worker thread runs") = nullptr;
  // Started by start and joined by stop, which its owner calls from one
  // thread at a time.
  std::thread mThread PLENKOR_NOT_GUARDED("start and stop, from the owner's one thread at a time");
  std::atomic<std::thread::id> mThreadId{};

  Mutex mQueueMutex;
  std::deque<Command> mQueue PLENKOR_GUARDED_BY(mQueueMutex);
  bool mAccepting PLENKOR_GUARDED_BY(mQueueMutex) = false;
  bool mQuit PLENKOR_GUARDED_BY(mQueueMutex) = false;

  // The exchanges in the multi handle; touched on the worker thread only.
  std::map<CURL*, CurlRequest*> mTransfers PLENKOR_NOT_GUARDED("the worker thread only");
  std::set<curl_socket_t> mSockets PLENKOR_NOT_GUARDED("the worker thread only");
};

}  // namespace plenkor
