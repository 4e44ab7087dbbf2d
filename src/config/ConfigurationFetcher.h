// The engine's fetcher for the remote-configuration client: one blocking
// query of the remote-configuration service per sync, over the engine's HTTP
// client. Runs on the sync thread, never on a pool.
#pragma once

#include "config/RemoteConfigurationFetcher.h"
#include "core/Mutex.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace plenkor {

namespace Http {
class Request;
class ResponseBodyHandler;
}  // namespace Http

class ConfigurationFetchHandler;

class ConfigurationFetcher : public RemoteConfigurationFetcher {
 public:
  // The entity tag of an answer that carries none (32 full stops, a length
  // the records accept).
  static constexpr const char* kDefaultEntityTag = "................................";

  // The part of the HTTP layer a query goes through.
  struct HttpFront {
    // Sends the request as a POST; false when there is no HTTP client to
    // carry it (its handler would never hear of it).
    std::function<bool(const Http::Request&, const std::shared_ptr<Http::ResponseBodyHandler>&)>
        post;
    // Ends a request that is still running.
    std::function<void(const Http::Request&)> cancel;
  };

  // Through the engine's HTTP client, waiting at most the streaming retry
  // deadline plus a margin for the last attempt.
  ConfigurationFetcher();
  // An empty answerLimit means the same limit as above.
  ConfigurationFetcher(HttpFront front, std::optional<std::chrono::milliseconds> answerLimit);

  // Throws BelvoThrottleException for a 429, BelvoNetworkException for any
  // other failure of the query (also an answer that is not a JSON object of
  // the expected members), BelvoException for attributes that are not JSON,
  // and lets the records' own exceptions pass.
  std::shared_ptr<RemoteConfiguration> fetch(const std::string& resourceName,
                                             const std::string& attributes,
                                             const std::string& entityTag) override;
  // Ends the query under way: its wait ends at once and the HTTP layer is
  // told to stop the request.
  void cancel() override;

 private:
  struct Query {
    std::shared_ptr<const Http::Request> request;
    std::shared_ptr<ConfigurationFetchHandler> handler;
  };

  std::chrono::milliseconds answerLimit() const;
  // Sends the query and keeps it for a cancel; false without an HTTP client
  // to carry it.
  bool send(const Query& query);
  void forget(const Query& query);

  const HttpFront mFront;
  const std::optional<std::chrono::milliseconds> mAnswerLimit;
  // The query under way; guards it against a cancel from another thread.
  Mutex mQueryMutex;
  std::optional<Query> mQuery PLENKOR_GUARDED_BY(mQueryMutex);
};

}  // namespace plenkor
