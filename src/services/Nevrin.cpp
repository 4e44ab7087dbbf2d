/*
 * Turns each library call into a signed HTTP POST and turns the answer back into one callback. A
 * static call makes a response handler that holds the callbacks and a short-lived request object,
 * whose build() asks its subclass for URL parts and body, and then posts both. The two lookup
 * handlers pick one string out of the JSON document and pass it to onSuccess, or pass an Error to
 * onFailure. The upload handler skips JSON parsing and reports only the request's id and the HTTP
 * status, leaving its caller to decide what the status means.
 */
#include "services/Nevrin.h"

#include "config/Config.h"
#include "core/Log.h"
#include "network/LogRedaction.h"
#include "network/RequestFront.h"
#include "services/Authenticator.h"
#include "services/ServiceErrorMapping.h"
#include "services/ServiceJson.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <utility>

namespace plenkor {

namespace {

// The first element of the named member when that member is a non-empty
// array; null otherwise.
const rapidjson::Value* firstListEntry(const rapidjson::Document& document, const char* name) {
  // FindMember may only be called on a JSON object. Both callers test hasRootMember first, which
  // establishes that for the root.
  const auto list = document.FindMember(name);
  // The emptiness test must come before the index below, because rapidjson does not allow element
  // 0 of an empty array to be read.
  if (list == document.MemberEnd() || !list->value.IsArray() || list->value.Empty()) return nullptr;
  // The pointer leads into the document, so it is good only while the document lives; the handlers
  // use it within onDocument and keep only the string.
  return &list->value[0];
}

// The object test comes first because HasMember may not be called on another kind of value. A root
// such as [] or null therefore counts as lacking the member.
bool hasRootMember(const rapidjson::Document& document, const char* name) {
  return document.IsObject() && document.HasMember(name);
}

// Both ends are inclusive, as in HTTP: 0 and 499 give "bytes=0-499", which is 500 bytes. A part of
// n bytes starting at f thus ends at f + n - 1.
std::string rangeValue(uint64_t firstByte, uint64_t lastByte) {
  return "bytes=" + std::to_string(firstByte) + "-" + std::to_string(lastByte);
}

}  // namespace

// ---------------------------------------------------------------------------
// The calls

void Nevrin::getDownloadUrls(const std::string& trackId, ValueCallback onUrl,
                             FailureCallback onFailure, std::unique_ptr<Http::RetryPolicy> policy) {
  auto handler = std::make_shared<GetDownloadURLsV2Handler>(std::move(onUrl), std::move(onFailure));
  NevrinDownloadURLsV2Request request(Config::getEndpoints(), trackId);
  Http::post(request.build(), handler, Http::kRequestIdHeader, std::move(policy));
}

void Nevrin::getTracksById(const std::string& trackId, ValueCallback onFileName,
                           FailureCallback onFailure, std::unique_ptr<Http::RetryPolicy> policy) {
  auto handler =
      std::make_shared<GetTracksByIdV3Handler>(std::move(onFileName), std::move(onFailure));
  NevrinGetTracksByIdV3Request request(Config::getEndpoints(), trackId);
  Http::post(request.build(), handler, Http::kRequestIdHeader, std::move(policy));
}

Http::RequestId Nevrin::reportClientActions(const std::vector<MetricsEvent>& events,
                                            UploadCallback onUploaded,
                                            std::unique_ptr<Http::RetryPolicy> policy) {
  auto handler = std::make_shared<NevrinResponseHandler>(std::move(onUploaded));
  NevrinReportClientActionsV3Request request(Config::getEndpoints(), events);
  // This refers to the request held inside the local builder, so the id read after the post
  // belongs to the request that was sent and matches the one onComplete passes to the callback.
  const Http::Request& built = request.build();
  Http::post(built, handler, Http::kRequestIdHeader, std::move(policy));
  return built.id();
}

Http::RequestId Nevrin::reportClientActions(const std::vector<MetricsEvent>& events,
                                            std::unique_ptr<Http::RetryPolicy> policy) {
  auto handler = std::make_shared<MetricsResponseBodyHandler>();
  NevrinReportClientActionsV3Request request(Config::getEndpoints(), events);
  const Http::Request& built = request.build();
  Http::post(built, handler, Http::kRequestIdHeader, std::move(policy));
  return built.id();
}

// The old header goes first so that a request used again for another part carries one range.
// firstByte must not exceed lastByte, and lastByte is itself part of the download.
void Nevrin::replaceRangeHeader(Http::Request& request, uint64_t firstByte, uint64_t lastByte) {
  request.removeHeader("Range");
  request.addHeader("Range", rangeValue(firstByte, lastByte));
}

// ---------------------------------------------------------------------------
// Requests

NevrinRequest::NevrinRequest(const ServiceEndpoints& endpoints) : mEndpoints(endpoints) {}

NevrinRequest::~NevrinRequest() = default;

// The steps run here and not in the constructor, where virtual calls would not reach the subclass.
const Http::Request& NevrinRequest::build() {
  // A body that is set marks the request as filled. This works because every getBody here writes
  // at least a JSON object, so a finished body is never empty; a subclass with an empty body would
  // have its headers added again on a second call.
  if (!mRequest.body().empty()) return mRequest;
  setUrl();
  addHeaders();
  setBodyAndLength();
  // Authentication comes last so that it is handed the complete request, with URL, headers and
  // body in place. Anything changed after it would not have been there when the credentials were
  // applied.
  Authenticator::authenticate(mRequest);
  return mRequest;
}

// Only the "/" before the operation is supplied here. With an endpoint path of "/api", the version
// path "/v3" gives "/api/v3/getTracksById", and an empty one gives "/api/getDownloadUrls".
void NevrinRequest::setUrl() {
  const URI& endpoint = getEndpoint();
  const URI joined =
      endpoint.withPath(endpoint.getPath() + getVersionPath() + "/" + getOperationName());
  mRequest.uri() = URI(joined.toString());
}

void NevrinRequest::addHeaders() {
  mRequest.addHeader("Accept", "application/json, text/javascript, */*; q=0.01");
  mRequest.addHeader("Content-Encoding", "tvn-1.0");
  mRequest.addHeader("Content-Type", "application/json; charset=UTF-8");
  mRequest.addHeader("X-Requested-With", "XMLHttpRequest");
  // Prefix and operation are joined with nothing between them, so any separator must be part of
  // the configured prefix.
  mRequest.addHeader("X-Tvn-Target", getTargetPrefix() + getOperationName());
}

void NevrinRequest::setBodyAndLength() {
  // The body is produced once and used for both the length and the content, so the two agree.
  // size() counts bytes, as Content-Length requires, not characters.
  const std::string body = getBody();
  mRequest.addHeader("Content-Length", std::to_string(body.size()));
  mRequest.setBody(body);
}

// Writes members only, so the caller must have an object open. That lets one request nest them
// under "customerInfo" while the others put them at the root.
void NevrinRequest::writeCustomerFields(MetricsEvent::JsonWriter& writer) const {
  if (!Authenticator::hasCredentials())
    writeJsonStringMember(writer, "customerId", mEndpoints.customerId);
  writeJsonStringMember(writer, "deviceType", mEndpoints.deviceTypeId);
  writeJsonStringMember(writer, "deviceId", mEndpoints.deviceId);
}

void NevrinRequest::writeTrackIdList(MetricsEvent::JsonWriter& writer, const std::string& trackId) {
  writer.Key("trackIdList");
  writer.StartArray();
  // Passing the length writes the whole string, even if it holds a zero byte.
  writer.String(trackId.c_str(), static_cast<rapidjson::SizeType>(trackId.size()));
  writer.EndArray();
}

NevrinDownloadURLsV2Request::NevrinDownloadURLsV2Request(const ServiceEndpoints& endpoints,
                                                         std::string trackId)
    : NevrinRequest(endpoints), mTrackId(std::move(trackId)) {}

std::string NevrinDownloadURLsV2Request::getOperationName() const {
  return Nevrin::kGetDownloadUrls;
}
// With no version segment, the operation's name directly follows the endpoint's own path.
std::string NevrinDownloadURLsV2Request::getVersionPath() const { return ""; }
const URI& NevrinDownloadURLsV2Request::getEndpoint() const { return endpoints().nevrinV2Endpoint; }
const std::string& NevrinDownloadURLsV2Request::getTargetPrefix() const {
  return endpoints().nevrinV2TargetValuePrefix;
}

// For track "T1" with credentials present, the result is
// {"customerInfo":{"deviceType":"...","deviceId":"..."},"trackIdList":["T1"],"https":true}.
std::string NevrinDownloadURLsV2Request::getBody() const {
  rapidjson::StringBuffer buffer;
  MetricsEvent::JsonWriter writer(buffer);
  writer.StartObject();
  writer.Key("customerInfo");
  writer.StartObject();
  writeCustomerFields(writer);
  writer.EndObject();
  writeTrackIdList(writer, mTrackId);
  writer.Key("https");
  writer.Bool(true);
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

NevrinGetTracksByIdV3Request::NevrinGetTracksByIdV3Request(const ServiceEndpoints& endpoints,
                                                           std::string trackId)
    : NevrinRequest(endpoints), mTrackId(std::move(trackId)) {}

std::string NevrinGetTracksByIdV3Request::getOperationName() const {
  return Nevrin::kGetTracksById;
}
// The leading slash is needed because setUrl appends this straight to the endpoint's path.
std::string NevrinGetTracksByIdV3Request::getVersionPath() const { return "/v3"; }
const URI& NevrinGetTracksByIdV3Request::getEndpoint() const {
  return endpoints().nevrinV3Endpoint;
}
const std::string& NevrinGetTracksByIdV3Request::getTargetPrefix() const {
  return endpoints().nevrinV3TargetValuePrefix;
}

std::string NevrinGetTracksByIdV3Request::getBody() const {
  rapidjson::StringBuffer buffer;
  MetricsEvent::JsonWriter writer(buffer);
  writer.StartObject();
  writeCustomerFields(writer);
  writeTrackIdList(writer, mTrackId);
  // Asks for the one attribute that GetTracksByIdV3Handler reads from the entry's "metadata"; the
  // two must change together.
  writer.Key("attributeList");
  writer.StartArray();
  writer.String("fileName");
  writer.EndArray();
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

// The events are held by reference, so the vector must outlive build(). Both reportClientActions
// overloads build before they return, while the caller's vector is still there.
NevrinReportClientActionsV3Request::NevrinReportClientActionsV3Request(
    const ServiceEndpoints& endpoints, const std::vector<MetricsEvent>& events)
    : NevrinRequest(endpoints), mEvents(events) {}

std::string NevrinReportClientActionsV3Request::getOperationName() const {
  return Nevrin::kReportClientActions;
}
std::string NevrinReportClientActionsV3Request::getVersionPath() const { return "/v3"; }
const URI& NevrinReportClientActionsV3Request::getEndpoint() const {
  return endpoints().nevrinV3Endpoint;
}
const std::string& NevrinReportClientActionsV3Request::getTargetPrefix() const {
  return endpoints().nevrinV3TargetValuePrefix;
}

std::string NevrinReportClientActionsV3Request::getBody() const {
  rapidjson::StringBuffer buffer;
  MetricsEvent::JsonWriter writer(buffer);
  writer.StartObject();
  writeCustomerFields(writer);
  writer.Key("clientActionList");
  writer.StartArray();
  // The events keep the vector's order, and an empty vector gives "clientActionList":[].
  for (const MetricsEvent& event : mEvents) event.writeJson(writer);
  writer.EndArray();
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

// ---------------------------------------------------------------------------
// Answers

NevrinJSONResponseBodyHandler::NevrinJSONResponseBodyHandler(const std::string& apiName)
    : ServiceJSONResponseBodyHandler({"Nevrin", "Service"}, apiName) {}

GetDownloadURLsV2Handler::GetDownloadURLsV2Handler(Nevrin::ValueCallback onUrl,
                                                   Nevrin::FailureCallback onFailure)
    : NevrinJSONResponseBodyHandler(Nevrin::kGetDownloadUrls),
      mOnSuccess(std::move(onUrl)),
      mOnFailure(std::move(onFailure)) {}

// A missing list goes to the base's error report, while a list without a usable first entry is
// handled here. Later entries are ignored: [{"url":"a"},{"url":"b"}] delivers "a".
void GetDownloadURLsV2Handler::onDocument(const rapidjson::Document& document) {
  if (!hasRootMember(document, "trackDownloadUrlList")) {
    reportDocumentError(document);
    return;
  }
  const rapidjson::Value* first = firstListEntry(document, "trackDownloadUrlList");
  if (first == nullptr || !hasJsonStringMember(*first, "url")) {
    // Left unanswered, the caller would wait for ever.
    ENGINE_LOG(error) << "Nevrin Service response for api: " << apiName()
                      << " had an unexpected structure: "
                      << Http::answerSummary(apiName(), body().size(),
                                             "no text at /trackDownloadUrlList/0/url");
    onFailure(mapDocumentError(document));
    return;
  }
  onSuccess(jsonStringMember(*first, "url"));
}

Error GetDownloadURLsV2Handler::mapDocumentError(const rapidjson::Document& document) const {
  return mapDownloadUrlsError(document, apiName());
}

void GetDownloadURLsV2Handler::onFailure(const Error& error) {
  // Calling an empty std::function throws, so a caller may leave out a callback and simply hear
  // nothing.
  if (mOnFailure) mOnFailure(error);
}

void GetDownloadURLsV2Handler::onSuccess(const std::string& url) {
  if (mOnSuccess) mOnSuccess(url);
}

GetTracksByIdV3Handler::GetTracksByIdV3Handler(Nevrin::ValueCallback onFileName,
                                               Nevrin::FailureCallback onFailure)
    : NevrinJSONResponseBodyHandler(Nevrin::kGetTracksById),
      mOnSuccess(std::move(onFileName)),
      mOnFailure(std::move(onFailure)) {}

// Works like the download-URL answer, but the string lies one level deeper, inside the first
// entry's "metadata".
void GetTracksByIdV3Handler::onDocument(const rapidjson::Document& document) {
  if (!hasRootMember(document, "trackList")) {
    reportDocumentError(document);
    return;
  }
  const rapidjson::Value* first = firstListEntry(document, "trackList");
  // Stays null for an empty or non-array list, a first entry that is not an object, and an entry
  // without "metadata", so one test below covers them all.
  const rapidjson::Value* metadata = nullptr;
  if (first != nullptr && first->IsObject()) {
    const auto found = first->FindMember("metadata");
    if (found != first->MemberEnd()) metadata = &found->value;
  }
  if (metadata == nullptr || !hasJsonStringMember(*metadata, "fileName")) {
    // Left unanswered, the caller would wait for ever.
    ENGINE_LOG(error) << "Nevrin Service response for api: " << apiName()
                      << " had an unexpected structure: "
                      << Http::answerSummary(apiName(), body().size(),
                                             "no text at /trackList/0/metadata/fileName");
    // Unlike the download-URL handler, this reports a fixed code without looking in the document
    // for a service error.
    onFailure(Error(Error::kUnrecognizedResponseStructure));
    return;
  }
  onSuccess(jsonStringMember(*metadata, "fileName"));
}

void GetTracksByIdV3Handler::onFailure(const Error& error) {
  if (mOnFailure) mOnFailure(error);
}

void GetTracksByIdV3Handler::onSuccess(const std::string& fileName) {
  if (mOnSuccess) mOnSuccess(fileName);
}

NevrinResponseHandler::NevrinResponseHandler(Nevrin::UploadCallback onUploaded)
    : mOnUploaded(std::move(onUploaded)) {}

void NevrinResponseHandler::onBody(const Http::Request& request, const std::string& body) {
  ENGINE_LOG(debug) << "Response body from " << Http::loggableUrl(request.uri().toString()) << ":\n"
                    << Http::loggableBody(body);
  // Kept because onComplete receives only the status and logs the body's size from here; with no
  // body delivered, that size is 0.
  mBody = body;
}

// The status picks the log line: 503 logs the status and a summary, 204 or 0 logs the status
// alone, and 200 logs nothing.
void NevrinResponseHandler::onComplete(const Http::Request& request, const Http::Response& info) {
  if (info.statusCode >= 400) {
    ENGINE_LOG(error) << "Metrics request was rejected by the server with status code: "
                      << info.statusCode << " Reason: "
                      << Http::answerSummary("metrics upload", mBody.size(), "rejected");
  } else if (info.statusCode != 200) {
    ENGINE_LOG(error) << "Failed to report metrics with HTTP status code: " << info.statusCode;
  }
  // Runs for failures as well, since the caller needs them: NevrinMetricsBatch deletes its record
  // on 200 and reports any other status as failed.
  if (mOnUploaded) mOnUploaded(request.id(), info.statusCode);
}

// The null becomes an empty callback, which onComplete tests for before calling.
MetricsResponseBodyHandler::MetricsResponseBodyHandler() : NevrinResponseHandler(nullptr) {}

}  // namespace plenkor
