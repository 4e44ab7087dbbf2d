/*
 * Sends one query to the remote-configuration service and blocks the calling thread until it is
 * answered, cancelled or out of time. The fetch checks the attributes, builds the request, sends
 * it through the HTTP front and waits on a handler that the HTTP layer fills; the status then
 * decides between parsing the body and throwing. The query under way is kept in mQuery, guarded by
 * mQueryMutex, so that cancel can reach it from another thread.
 */
#include "config/ConfigurationFetcher.h"

#include "config/BelvoException.h"
#include "config/BelvoNetworkException.h"
#include "config/BelvoThrottleException.h"
#include "config/Configuration.h"
#include "config/ConfigurationFetchHandler.h"
#include "config/RemoteConfiguration.h"
#include "config/SettingsKeys.h"
#include "core/Clock.h"
#include "core/Log.h"
#include "core/Mutex.h"
#include "core/URI.h"
#include "network/Client.h"
#include "network/LogRedaction.h"
#include "network/Request.h"
#include "network/RequestFront.h"
#include "network/StreamingRetryPolicy.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <ctime>
#include <utility>

namespace plenkor {

namespace {

constexpr uint16_t kStatusOk = 200;
constexpr uint16_t kStatusThrottled = 429;

// Beyond the retry deadline, the last attempt may still be under way.
constexpr std::chrono::milliseconds kAnswerMargin{60000};

const char* const kInvalidResponse = "Invalid JSON response from the server";

std::string buildQueryBody(const std::string& resourceName, const std::string& attributes,
                           const std::string& entityTag) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  // Each value is taken up to its first NUL character.
  writer.StartObject();
  writer.Key("appConfigId");
  writer.String(resourceName.c_str());
  writer.Key("clientAttributes");
  // The attributes are JSON text themselves but travel as a string, so the writer escapes them:
  // {"a":"b"} is sent as "{\"a\":\"b\"}".
  writer.String(attributes.c_str());
  writer.Key("lastSeenEntityTag");
  writer.String(entityTag.c_str());
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

Http::Request buildQueryRequest(const std::string& resourceName, const std::string& attributes,
                                const std::string& entityTag) {
  // The endpoint setting is read for each query, so a changed value applies from the next one.
  Http::Request request{URI(settings::kBelvoEndpoint.get())};
  request.addHeader("Content-Type", "application/x-tvn-json-1.1");
  request.addHeader("X-Tvn-Target", "RemoteConfigurationDistributionService.QueryConfiguration");
  request.addHeader("User-Agent", "Belvo-Cpp/1");
  const std::string body = buildQueryBody(resourceName, attributes, entityTag);
  // Counts the bytes of the serialized body, which is why the body is built before this header.
  request.addHeader("Content-Length", std::to_string(body.size()));
  request.setBody(body);
  return request;
}

[[noreturn]] void failQuery(const std::string& text) {
  ENGINE_LOG(error) << "Failed to get config > " << text;
  throw BelvoNetworkException(text);
}

// The body is logged at debug level only; the error line gives its size and the exception a fixed
// text.
[[noreturn]] void rejectResponse(const std::string& body) {
  ENGINE_LOG(error) << "Failed to parse Belvo response (" << body.size() << " bytes)";
  ENGINE_LOG(debug) << "Belvo response: " << Http::loggableBody(body);
  throw BelvoNetworkException(kInvalidResponse);
}

std::shared_ptr<RemoteConfiguration> parseQueryResponse(const std::string& resourceName,
                                                        const std::string& body) {
  rapidjson::Document answer;
  // Iterative: a deeply nested answer must not exhaust the thread's stack.
  // Text that is no UTF-8 is no answer.
  answer.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag>(body.data(),
                                                                                       body.size());
  // Anything but an object of the expected member types is refused here, as
  // an unreadable answer: the lookups below rely on the shape.
  if (answer.HasParseError() || !answer.IsObject()) rejectResponse(body);

  bool isUpdate = false;
  auto flag = answer.FindMember("updatedConfigurationAvailable");
  if (flag == answer.MemberEnd()) {
    ENGINE_LOG(debug) << "<updateConfigurationAvailable> key is missing from response";
  } else {
    // Only a literal true announces an update; the string "true" or the number 1 counts as no
    // update.
    isUpdate = flag->value.IsTrue();
  }

  std::string entityTag = ConfigurationFetcher::kDefaultEntityTag;
  auto tag = answer.FindMember("entityTag");
  if (tag == answer.MemberEnd()) {
    // A missing tag is logged but tolerated, and the result carries the default tag; a tag of
    // another type refuses the whole answer.
    ENGINE_LOG(error) << "<entityTag> key is missing from response";
  } else if (!tag->value.IsString()) {
    rejectResponse(body);
  } else {
    entityTag = tag->value.GetString();  // up to the first NUL
  }

  std::shared_ptr<Configuration> configuration;
  if (isUpdate) {
    // The timestamp is this device's wall clock at parsing, not a time taken from the answer.
    const int64_t now = systemClock().wallSeconds();
    auto variables = answer.FindMember("resultVariables");
    if (variables != answer.MemberEnd()) {
      if (!variables->value.IsString()) rejectResponse(body);
      // The variables arrive as a string holding JSON text. The constructor checks that text and
      // throws BelvoException when it is malformed, which ends the fetch.
      configuration = std::make_shared<Configuration>(variables->value.GetString(), now);
    }
  }
  // The configuration is null when there is no update, and also when an update came without
  // "resultVariables"; isUpdate tells the two apart.
  return std::make_shared<RemoteConfiguration>(resourceName, configuration, entityTag, isUpdate,
                                               ConfigurationOrigin::kNetwork);
}

ConfigurationFetcher::HttpFront engineHttpFront() {
  ConfigurationFetcher::HttpFront front;
  front.post = [](const Http::Request& request,
                  const std::shared_ptr<Http::ResponseBodyHandler>& handler) {
    // Without a client the front would only log and never answer.
    if (!Http::Client::isInitialized()) return false;
    // Reached only with a client installed; otherwise the false above lets fetch fail at once
    // instead of waiting out the whole answer limit.
    Http::post(request, handler, Http::kRequestIdHeader,
               Http::makeSmallAnswerStreamingRetryPolicy());
    return true;
  };
  front.cancel = [](const Http::Request& request) { Http::Client::cancel(request); };
  return front;
}

}  // namespace

ConfigurationFetcher::ConfigurationFetcher() : ConfigurationFetcher(engineHttpFront(), {}) {}

// A given answerLimit is used as it stands; without one, answerLimit() works the wait out from the
// settings at each fetch.
ConfigurationFetcher::ConfigurationFetcher(HttpFront front,
                                           std::optional<std::chrono::milliseconds> answerLimit)
    : mFront(std::move(front)), mAnswerLimit(answerLimit) {}

bool ConfigurationFetcher::send(const Query& query) {
  // Held while sending, so that a cancel finds the query either not yet
  // known or already sent, never in between.
  MutexLock lock(mQueryMutex);
  // Stored before the post, so a cancel that was blocked on the mutex finds the query. There is
  // one slot: a later send replaces the earlier query, and cancel reaches only the latest.
  mQuery = query;
  return mFront.post(*query.request, query.handler);
}

void ConfigurationFetcher::forget(const Query& query) {
  MutexLock lock(mQueryMutex);
  // Compares handlers, which are unique to each query, so a fetch that ends late cannot clear the
  // entry of a newer one.
  if (mQuery && mQuery->handler == query.handler) mQuery.reset();
}

// Takes the query out under the lock and works on the copy after releasing it, so neither call
// below runs with mQueryMutex held. With no query stored it does nothing and leaves no mark, so a
// fetch that sends later is unaffected; a caller that must stop such a fetch has to cancel again,
// as ConfigUpdater::stop does.
void ConfigurationFetcher::cancel() {
  std::optional<Query> query;
  {
    MutexLock lock(mQueryMutex);
    query.swap(mQuery);
  }
  if (!query) return;
  // Wakes the waiting fetch first, so it ends as cancelled whatever the HTTP layer reports
  // afterwards.
  query->handler->cancel();
  if (mFront.cancel) mFront.cancel(*query->request);
}

std::chrono::milliseconds ConfigurationFetcher::answerLimit() const {
  if (mAnswerLimit) return *mAnswerLimit;
  const int64_t deadline = settings::kNetworkRetryPolicyStreamingMaxTimeMSOfStreamingRetry.get();
  // A negative or absurd setting must not turn into no wait or an overflow.
  const int64_t bounded = std::clamp<int64_t>(deadline, 0, int64_t{24} * 3600 * 1000);
  // A setting of 30000 gives 90000 ms, a negative one gives the bare margin of 60000 ms, and
  // anything above a day is held to 86400000 + 60000 ms.
  return std::chrono::milliseconds(bounded) + kAnswerMargin;
}

std::shared_ptr<RemoteConfiguration> ConfigurationFetcher::fetch(const std::string& resourceName,
                                                                 const std::string& attributes,
                                                                 const std::string& entityTag) {
  ENGINE_LOG(info) << "ConfigurationFetcher::fetch initiating";
  if (!Configuration::isJson(attributes)) {
    ENGINE_LOG(error) << "Unable to parse attributes";
    throw BelvoException("Invalid attributes, should be a valid JSON map");
  }

  // A new handler for each query keeps a late answer to an abandoned one from reaching the next.
  // The shared pointers let cancel go on using its copy after this fetch has returned.
  const Query query{
      std::make_shared<const Http::Request>(buildQueryRequest(resourceName, attributes, entityTag)),
      std::make_shared<ConfigurationFetchHandler>()};
  const std::shared_ptr<ConfigurationFetchHandler>& handler = query.handler;
  const bool sent = send(query);
  // The wait is skipped when nothing was sent, since no answer could end it.
  const bool ended = sent && handler->waitForCompletion(answerLimit());
  // Done before any outcome is examined, so the throws below leave no finished query behind for a
  // later cancel.
  forget(query);
  // Tested first because a cancel also makes the wait return true; without this, the status of an
  // unanswered query would be read as an outcome. A cancel wins even over an answer that has
  // already arrived.
  if (handler->isCancelled()) {
    ENGINE_LOG(info) << ConfigurationFetchHandler::kRequestName << " cancelled";
    throw BelvoNetworkException(std::string(ConfigurationFetchHandler::kRequestName) +
                                " failed, reason : cancelled");
  }
  if (!sent) {
    failQuery(std::string(ConfigurationFetchHandler::kRequestName) +
              " failed, reason : no HTTP client is installed");
  }
  if (!ended) {
    // The sync thread must end even when the HTTP layer never answers.
    if (mFront.cancel) mFront.cancel(*query.request);
    failQuery(std::string(ConfigurationFetchHandler::kRequestName) +
              " failed, reason : no answer in time");
  }

  const uint16_t status = handler->status();
  // Comes before the general status test so that the service's wait travels with the exception;
  // without a readable "Retry-After" it is 900 seconds.
  if (status == kStatusThrottled) throw BelvoThrottleException(handler->retryAfterSeconds());
  // Only 200 goes on to parsing; any other status, 204 included, fails the query.
  if (status != kStatusOk) failQuery(handler->text());
  return parseQueryResponse(resourceName, handler->text());
}

}  // namespace plenkor
