/*
 * Builds the HTTP requests for the streaming services: licences, manifests, streaming URLs and
 * streaming status. build() fixes the sequence of URL, headers, body and authentication, and the
 * concrete requests override the operation name, the body or its parts, and for some the URL or
 * headers. Bodies come in two shapes, one with client and app metadata and one with an app info
 * block, which share the customer and device members. The endpoints are held by pointer and read
 * during build(), so they must outlive the request.
 */
#include "services/VexlRequest.h"

#include "config/Config.h"
#include "config/SettingsKeys.h"
#include "core/EngineVersion.h"
#include "services/Authenticator.h"
#include "services/Base64.h"
#include "services/CustomerSubscription.h"
#include "services/StreamingStatusUpdate.h"
#include "services/VexlRequestFactory.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <utility>

namespace plenkor {

namespace {

constexpr const char* kVexlClientId = ServiceEndpoints::kClientName;

// The writer must be inside an open object. The length is passed explicitly, so text with an
// embedded NUL is written whole.
void writeVexlMember(VexlRequest::JsonWriter& writer, const char* name, const std::string& text) {
  writer.Key(name);
  writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

// The result has the form "client/engineVersion client/appVersion ( uuid contentId )", with the
// same client name twice. The identifier is new at each call, so two requests for the same content
// differ in it.
std::string buildMusicAgent(const ServiceEndpoints& endpoints, const std::string& contentId) {
  // A generator per request: none is shared between the callers' threads.
  boost::uuids::random_generator generator;
  return std::string(ServiceEndpoints::kClientName) + "/" + kEngineVersion + " " +
         ServiceEndpoints::kClientName + "/" + endpoints.appVersion + " ( " +
         boost::uuids::to_string(generator()) + " " + contentId + " )";
}

}  // namespace

// The URI set here is only a starting value; buildUrl replaces it. The address of the endpoints is
// kept, so a temporary must not be passed.
VexlRequest::VexlRequest(const ServiceEndpoints& endpoints)
    : mRequest(URI(endpoints.vexlEndpoint.toString())), mEndpoints(&endpoints) {}

VexlRequest::~VexlRequest() = default;

Http::Request VexlRequest::build() {
  // An empty body marks a request not built yet. The bodies written here hold at least an object's
  // braces, so a second call returns the same request without adding headers twice, drawing a new
  // agent identifier or encoding a licence challenge again.
  if (mRequest.body().empty()) {
    buildUrl();
    addHeaders();
    applyBody();
    // Authentication comes last so that it is given the finished URL, headers and body. A step
    // that changes the request belongs before it.
    Authenticator::authenticate(mRequest);
  }
  return mRequest;
}

// Takes only scheme, host and path from the endpoint and joins the rest as plain text: path
// "/api", separator "/" and operation "getDashManifests" give "/api/getDashManifests". No slash is
// added or removed, so the separator must bring its own.
void VexlRequest::setUrl(const URI& endpoint, const std::string& separator,
                         const std::string& operation) {
  const URI url = URI::fromSchemeHostPath(endpoint.getScheme(), endpoint.getHost(),
                                          endpoint.getPath() + separator + operation);
  mRequest.uri() = URI(url.toString());
}

// Without the method name the URL ends in the bare separator, and the operation is then named only
// by the X-Tvn-Target header.
void VexlRequest::buildUrl() {
  setUrl(mEndpoints->vexlEndpoint, "/",
         mEndpoints->appendMethodNameToEndpoint ? getOperationName() : std::string());
}

void VexlRequest::addServiceHeaders(const std::string& targetPrefix) {
  mRequest.addHeader("Content-Encoding", "tvn-1.0");
  mRequest.addHeader("Accept", "application/json, text/javascript, */*");
  // The prefix belongs to the service addressed, so a request that goes to another endpoint has to
  // pass that service's prefix as well.
  mRequest.addHeader("X-Tvn-Target", targetPrefix + getOperationName());
  mRequest.addHeader("Content-Type", "application/json; charset=UTF-8");
}

void VexlRequest::addHeaders() { addServiceHeaders(mEndpoints->vexlTargetValuePrefix); }

// The length is the body's size in bytes, not characters, and is taken from the same string that
// is sent. Setting the body also marks the request as built for build().
void VexlRequest::applyBody() {
  const std::string body = buildBody();
  mRequest.addHeader("Content-Length", std::to_string(body.size()));
  mRequest.setBody(body);
}

// Writes members into the object the caller has opened, and leaves it open. Both body shapes use
// it, so a change here reaches every request in them.
void VexlRequest::writeCustomerAndDevice(JsonWriter& writer) const {
  // Credentials name the customer themselves.
  if (!Authenticator::hasCredentials())
    writeVexlMember(writer, "customerId", mEndpoints->customerId);
  writer.Key("deviceToken");
  writer.StartObject();
  writeVexlMember(writer, "deviceTypeId", mEndpoints->deviceTypeId);
  writeVexlMember(writer, "deviceId", mEndpoints->deviceId);
  writer.EndObject();
}

// The opening members of the streaming and status bodies. The client identifier appears in both
// metadata blocks, the app version only in the second.
void VexlRequest::writeClientFields(JsonWriter& writer) const {
  writeCustomerAndDevice(writer);
  writer.Key("clientMetadata");
  writer.StartObject();
  writeVexlMember(writer, "clientId", kVexlClientId);
  writer.EndObject();
  writer.Key("appMetadata");
  writer.StartObject();
  writeVexlMember(writer, "clientId", kVexlClientId);
  writeVexlMember(writer, "appVersion", mEndpoints->appVersion);
  writer.Key("https");
  writer.Bool(true);
  writer.EndObject();
}

// The opening members of the licence body and the second manifest version's body, which carry app
// info in place of the two metadata blocks.
void VexlRequest::writeDeviceAndAppInfo(JsonWriter& writer, const std::string& contentId) const {
  writeCustomerAndDevice(writer);
  writeAppInfo(writer, contentId);
}

void VexlRequest::writeAppInfo(JsonWriter& writer, const std::string& contentId) const {
  writer.Key("appInfo");
  writer.StartObject();
  writeVexlMember(writer, "musicAgent", buildMusicAgent(*mEndpoints, contentId));
  // The setting is read only once the configuration exists; before that, or when the setting has
  // no value, the licence duration is left out.
  if (Config::isInitialized()) {
    if (const std::optional<uint16_t> minutes = settings::kTestDrmLicenseExpirationMins.get()) {
      // Minutes become seconds and are sent as text: 2 gives "120". Even the largest 16-bit value,
      // 65535, gives 3932100, which fits 32 bits.
      writeVexlMember(writer, "licenseDurationSecs", std::to_string(uint32_t{*minutes} * 60));
    }
  }
  writer.EndObject();
}

// --- Licence -----------------------------------------------------------------

VexlLicenseForPlaybackRequest::VexlLicenseForPlaybackRequest(const ServiceEndpoints& endpoints,
                                                             std::string challenge,
                                                             std::string contentId, bool persistent,
                                                             std::string drmType)
    : VexlRequest(endpoints),
      mChallenge(std::move(challenge)),
      mContentId(std::move(contentId)),
      mPersistent(persistent),
      mDrmType(std::move(drmType)) {}

std::string VexlLicenseForPlaybackRequest::getOperationName() const {
  return "getLicenseForPlaybackV2";
}

// The content identifier goes into the music agent only; the licence fields themselves do not
// repeat it.
std::string VexlLicenseForPlaybackRequest::buildBody() {
  rapidjson::StringBuffer buffer;
  JsonWriter writer(buffer);
  writer.StartObject();
  writeDeviceAndAppInfo(writer, mContentId);
  writeLicenseFields(writer);
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

void VexlLicenseForPlaybackRequest::writeLicenseFields(JsonWriter& writer) {
  writeVexlMember(writer, "DrmType", mDrmType);
  writer.Key("persistent");
  writer.Bool(mPersistent);
  // The challenge is replaced by its encoded form, so running this twice on one object would
  // encode it twice. build() avoids that by building the body once.
  mChallenge = base64Encode(mChallenge);
  writeVexlMember(writer, "licenseChallenge", mChallenge);
}

// --- Streaming requests --------------------------------------------------------

std::string VexlStreamingRequest::buildBody() {
  // The object is opened and closed here, so the overridable steps must write complete name and
  // value pairs and must not close it.
  rapidjson::StringBuffer buffer;
  JsonWriter writer(buffer);
  writer.StartObject();
  writeClientFields(writer);
  writeContentIdList(writer);
  writeOperationFields(writer);
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

// The identifier type is fixed by each derived request and tells the service how to read the
// identifier.
VexlIdentifierListRequest::VexlIdentifierListRequest(const ServiceEndpoints& endpoints,
                                                     std::string identifier,
                                                     std::string identifierType)
    : VexlStreamingRequest(endpoints),
      mIdentifier(std::move(identifier)),
      mIdentifierType(std::move(identifierType)) {}

// The service takes a list, but one request names one item: identifier "X" of type "ZELN" gives
// [{"identifier":"X","identifierType":"ZELN"}].
void VexlIdentifierListRequest::writeContentIdList(JsonWriter& writer) const {
  writer.Key("contentIdList");
  writer.StartArray();
  writer.StartObject();
  writeVexlMember(writer, "identifier", mIdentifier);
  writeVexlMember(writer, "identifierType", mIdentifierType);
  writer.EndObject();
  writer.EndArray();
}

DashManifestRequest::DashManifestRequest(const ServiceEndpoints& endpoints, std::string contentId)
    : VexlIdentifierListRequest(endpoints, std::move(contentId), "ZELN") {}

std::string DashManifestRequest::getOperationName() const { return "getDashManifests"; }

void DashManifestRequest::writeOperationFields(JsonWriter& writer) const {
  writer.Key("bitRateList");
  writer.StartArray();
  // All three rates are asked for in one request, so no choice of quality is made here.
  for (const char* rate : {"LOW", "MEDIUM", "HIGH"}) writer.String(rate);
  writer.EndArray();
  writer.Key("withInitSegment");
  writer.Bool(true);
  writeVexlMember(writer, "mpegDashVersion", "V1");
}

DashManifestRequestV2::DashManifestRequestV2(const ServiceEndpoints& endpoints,
                                             std::string contentId, bool catalogue)
    : VexlIdentifierListRequest(endpoints, std::move(contentId), "ZELN"), mCatalogue(catalogue) {}

std::string DashManifestRequestV2::getOperationName() const { return "getDashManifestsV2"; }

// Replaces the common streaming body because this operation takes the app info block. The
// identifier is therefore sent twice, in the music agent and in the content list.
std::string DashManifestRequestV2::buildBody() {
  rapidjson::StringBuffer buffer;
  JsonWriter writer(buffer);
  writer.StartObject();
  writeDeviceAndAppInfo(writer, mIdentifier);
  writeContentIdList(writer);
  writeOperationFields(writer);
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

// A catalogue request asks for "DORVA_TOLMIR" alone and adds a content protection list; any other
// asks for "V1" and "V2" and leaves that list out. The customer information and the substitution
// flag go into both.
void DashManifestRequestV2::writeOperationFields(JsonWriter& writer) const {
  writer.Key("musicDashVersionList");
  writer.StartArray();
  if (mCatalogue) {
    writer.String("DORVA_TOLMIR");
  } else {
    writer.String("V1");
    writer.String("V2");
  }
  writer.EndArray();
  if (mCatalogue) {
    writer.Key("contentProtectionList");
    writer.StartArray();
    writer.String("GROUP_PSSH");
    writer.EndArray();
  }
  writer.Key("customerInfo");
  writer.StartObject();
  writeVexlMember(writer, "marketplaceId", mEndpoints->marketplaceId);
  writeVexlMember(writer, "territoryId", mEndpoints->musicTerritory);
  writer.EndObject();
  writer.Key("tryZelnSubstitution");
  // The subscription is looked up while the body is written. A request already built keeps the old
  // answer if the subscription changes later.
  writer.Bool(CustomerSubscription::hasTolmirSubscription());
}

// The operation name is put in the path whatever appendMethodNameToEndpoint says: endpoint path
// "/api" gives "/api/offline/" followed by the name.
void OfflineDashManifestRequestV2::buildUrl() {
  setUrl(mEndpoints->vexlEndpoint, "/offline/", getOperationName());
}

HLSStreamingURLRequest::HLSStreamingURLRequest(const ServiceEndpoints& endpoints,
                                               std::string contentId)
    : VexlIdentifierListRequest(endpoints, std::move(contentId), "ZELN") {}

std::string HLSStreamingURLRequest::getOperationName() const { return "getStreamingURLs"; }

// One request covers all bit rates, unlike the manifest request, which lists them by name.
void HLSStreamingURLRequest::writeOperationFields(JsonWriter& writer) const {
  writeVexlMember(writer, "bitRate", "ALL");
}

ProgressiveUrlRequest::ProgressiveUrlRequest(const ServiceEndpoints& endpoints,
                                             std::string contentId)
    : VexlIdentifierListRequest(endpoints, std::move(contentId), "COID") {}

// The same operation name as the HLS request. The two differ in the body: here the type is "COID"
// and no bit rate is given.
std::string ProgressiveUrlRequest::getOperationName() const { return "getStreamingURLs"; }

// The base requires this step; the body simply ends after the content list.
void ProgressiveUrlRequest::writeOperationFields(JsonWriter& /*writer*/) const {}

LiveStreamingUrlRequest::LiveStreamingUrlRequest(const ServiceEndpoints& endpoints,
                                                 std::string contentId)
    : VexlIdentifierListRequest(endpoints, std::move(contentId), "MCID") {}

// Goes to a different endpoint from the other requests, and the operation name is not in the path,
// so the target header has to carry it. The header prefix is switched along with the endpoint.
void LiveStreamingUrlRequest::buildUrl() { setUrl(mEndpoints->brivoEndpoint, "/", std::string()); }

void LiveStreamingUrlRequest::addHeaders() {
  addServiceHeaders(mEndpoints->brivoTargetValuePrefix);
}

std::string LiveStreamingUrlRequest::getOperationName() const { return "GetLiveStreamingURLs"; }

void LiveStreamingUrlRequest::writeOperationFields(JsonWriter& writer) const {
  writeVexlMember(writer, "protocol", "DASH");
}

std::string OnDemandStreamingUrlRequest::getOperationName() const {
  return "GetOnDemandStreamingURLs";
}

// --- Streaming status ------------------------------------------------------------

UpdateStreamingStatusRequest::UpdateStreamingStatusRequest(const ServiceEndpoints& endpoints,
                                                           const URI& uri, int32_t status,
                                                           int64_t currentPlayTimeMs,
                                                           int64_t contentDurationMs)
    : VexlRequest(endpoints),
      mCurrentPlayTimeMs(currentPlayTimeMs),
      mContentDurationMs(contentDurationMs),
      mStatus(status),
      mUri(uri) {}

std::string UpdateStreamingStatusRequest::getOperationName() const {
  return "updateStreamingStatus";
}

// Shares the client members with the streaming requests but names its content as a single
// "contentID" object, not as a list.
std::string UpdateStreamingStatusRequest::buildBody() {
  rapidjson::StringBuffer buffer;
  JsonWriter writer(buffer);
  writer.StartObject();
  writeClientFields(writer);
  writer.Key("contentID");
  writer.StartObject();
  writeVexlMember(writer, "identifier", VexlRequestFactory::contentIdOf(TrackURI(mUri.toString())));
  std::string type = mUri.getScheme();
  // The identifier type is the URI's scheme in capitals, so "zeln" becomes "ZELN". Only a to z are
  // changed, which keeps the result independent of the locale; digits and signs stay as they are.
  for (char& c : type) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  writeVexlMember(writer, "identifierType", type);
  writer.EndObject();
  const std::string status = StreamingStatusUpdate::statusText(mStatus);
  // A status number with no text is sent as "INVALID", so the member is never an empty string.
  writeVexlMember(writer, "streamingStatus", status.empty() ? "INVALID" : status);
  // The one place where the two status requests' bodies differ.
  writeDeviceName(writer);
  writer.Key("contentDuration");
  writer.Int64(mContentDurationMs);
  writer.Key("currentPlayTime");
  writer.Int64(mCurrentPlayTimeMs);
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

// A plain update names no other device, so nothing is written.
void UpdateStreamingStatusRequest::writeDeviceName(JsonWriter& /*writer*/) const {}

// Sends the same body as a plain update plus the name of the old device; the status and times
// still describe the new stream.
TerminateAndUpdateStreamingStatusRequest::TerminateAndUpdateStreamingStatusRequest(
    const ServiceEndpoints& endpoints, const URI& uri, int32_t status, int64_t currentPlayTimeMs,
    int64_t contentDurationMs, std::string oldDeviceName)
    : UpdateStreamingStatusRequest(endpoints, uri, status, currentPlayTimeMs, contentDurationMs),
      mOldDeviceName(std::move(oldDeviceName)) {}

std::string TerminateAndUpdateStreamingStatusRequest::getOperationName() const {
  return "terminateAndUpdateStreamingStatus";
}

// Called from the inherited buildBody while the root object is open, so the name lands between the
// streaming status and the content duration.
void TerminateAndUpdateStreamingStatusRequest::writeDeviceName(JsonWriter& writer) const {
  writeVexlMember(writer, "oldDeviceName", mOldDeviceName);
}

}  // namespace plenkor
