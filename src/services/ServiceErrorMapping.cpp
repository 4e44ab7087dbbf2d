#include "services/ServiceErrorMapping.h"

#include "network/HttpFunctions.h"
#include "services/ServiceJson.h"

#include <rapidjson/document.h>
#include <rapidjson/pointer.h>

#include <cstddef>
#include <initializer_list>
#include <utility>

namespace plenkor {

namespace {

using Row = std::pair<const char*, Error::Code>;

const char kTypePointer[] = "/__type";
const char kMessagePointer[] = "/message";

// The string at the pointer; empty when the pointer does not resolve or its
// value is not a string (a number where a name belongs is no name).
std::string stringAt(const rapidjson::Value& answer, const std::string& pointerText) {
  const rapidjson::Pointer pointer(pointerText.c_str(), pointerText.size());
  if (!pointer.IsValid()) return std::string();
  const rapidjson::Value* value = pointer.Get(answer);
  if (value == nullptr || !value->IsString()) return std::string();
  return std::string(value->GetString(), value->GetStringLength());
}

bool contains(const std::string& text, const char* word) {
  return text.find(word) != std::string::npos;
}

// The text after the last "#": all of it without one, empty when it ends in "#".
std::string lastSegment(const std::string& type) {
  const size_t hash = type.rfind('#');
  return hash == std::string::npos ? type : type.substr(hash + 1);
}

// The code of the first row whose word the message contains, else the fallback.
Error::Code firstContained(const std::string& message, std::initializer_list<Row> rows,
                           Error::Code fallback) {
  for (const auto& row : rows) {
    if (contains(message, row.first)) return row.second;
  }
  return fallback;
}

// Both tables are searched in order: earlier rows win where one word holds another.
Error::Code byAuthenticationMessage(const std::string& message) {
  return firstContained(message,
                        {{"INVALID_TOKEN", Error::kNotAuthenticated},
                         {"UNSUPPORTED_AUTHENTICATION_METHOD", Error::kNotAuthenticated},
                         {"DEVICE_ID_MISMATCH", Error::kDeviceIDMismatch},
                         {"UNSUPPORTED_DEVICE_TYPE", Error::kUnsupportedDeviceType},
                         {"REQUIRED_COOKIES_MISSING", Error::kRequiredCookiesMissing},
                         {"Unsupported device type", Error::kUnsupportedDeviceType}},
                        Error::kNotAuthenticated);
}

Error::Code byBadRequestMessage(const std::string& message) {
  return firstContained(
      message,
      {{"CUSTOMER_NOT_VALID", Error::kCustomerNotValid},
       {"CONTENT_NOT_VALID", Error::kContentNotValid},
       {"DEVICE_NOT_VALID", Error::kDeviceNotValid},
       {"DEVICE_NOT_AUTHORIZED", Error::kDeviceNotAuthorized},
       {"DEVICE_NOT_ELIGIBLE", Error::kDeviceNotEligible},
       {"CLIENT_NOT_VALID", Error::kClientNotValid},
       {"APPMETADATA_NOT_VALID", Error::kAppMetadataNotValid},
       {"APPVERSION_NOT_VALID", Error::kAppVersionNotValid},
       {"EMPTY_CONTENT_LIST", Error::kEmptyContentList},
       {"MAX_CONTENT_LIMIT_BREACHED", Error::kMaxContentLimit},
       {"STREAMING_STATUS_NOT_VALID", Error::kStreamingStatusInvalid},
       {"MULTIPLE_CONTENT_REQUEST_NOT_SUPPORTED", Error::kMultipleContentRequestNotSupported},
       {"INVALID_TRACK_TARQ", Error::kInvalidTrackID},
       {"INVALID_EXPIRATION_TIME", Error::kInvalidExpirationTime},
       {"INVALID_CONTENT_DURATION", Error::kInvalidContentDuration},
       {"INVALID_BITRATE", Error::kInvalidBitrate},
       {"INVALID_MANIFEST_TYPE", Error::kInvalidManifestType},
       {"INVALID_HLS_VERSION", Error::kInvalidHLSVersion},
       {"INVALID_PARAMETER", Error::kBadRequest},
       {"CUSTOMER_NOT_ELIGIBLE", Error::kCustomerNotEligible}},
      Error::kBadRequest);
}

// The code of the row whose word equals the text; false when none does.
template <size_t N>
bool findRow(const Row (&rows)[N], const std::string& text, Error::Code& code) {
  for (const Row& row : rows) {
    if (text == row.first) {
      code = row.second;
      return true;
    }
  }
  return false;
}

bool lookUpStatusWord(const std::string& type, Error::Code& code) {
  static const Row kWords[] = {
      {"DEVICE_NOT_ELIGIBLE", Error::kDeviceNotEligible},
      {"DEVICE_NOT_AUTHORIZED", Error::kDeviceNotAuthorized},
      {"CUSTOMER_NOT_ELIGIBLE", Error::kCustomerNotEligible},
      {"CONTENT_NOT_ELIGIBLE", Error::kContentNotEligible},
      {"CONTENT_NOT_AVAILABLE", Error::kContentNotAvailable},
      {"INTERNAL_ERROR", Error::kInternalError},
      {"MAX_CONCURRENCY_REACHED", Error::kMaxConcurrencyError},
      {"DEPENDENCY_SERVICE_ERROR", Error::kDependencyServiceError},
      {"RETRY", Error::kRetryFailure},
  };
  return findRow(kWords, type, code);
}

bool lookUpException(const std::string& segment, const std::string& message, Error::Code& code) {
  auto is = [&segment](std::initializer_list<const char*> names) {
    for (const char* name : names) {
      if (segment == name) return true;
    }
    return false;
  };
  if (is({"AuthenticationException"})) {
    code = byAuthenticationMessage(message);
  } else if (is({"InternalFailure", "ServiceException"})) {
    code = Error::kServiceUnavailable;
  } else if (is({"UnknownOperationException"})) {
    code = Error::kInternalError;
  } else if (is({"AccountEligibilityException"})) {
    code = Error::kContentNotEligible;
  } else if (is({"InvalidParameterException"})) {
    code = Error::kBadRequest;
  } else if (is({"AccountNotFoundException"})) {
    code = Error::kAccountNotFound;
  } else if (is({"BadRequestException", "ForbiddenException", "BadRequestExceptionV2"})) {
    code = byBadRequestMessage(message);
  } else if (is({"ValidationException", "InvalidInputException", "SerializationException"})) {
    code = Error::kValidationError;
  } else if (is({"ThrottlingException"})) {
    code = Error::kThrottlingError;
  } else if (is({"InternalErrorException", "NonRetriableClientException"})) {
    code = Error::kInternalError;
  } else if (is({"MetadataNotFoundException"})) {
    code = contains(message, "CONTENT_NOT_FOUND") ? Error::kContentNotFound : Error::kNoError;
  } else {
    return false;
  }
  return true;
}

// The older vocabulary's answer inside a successful envelope.
Error::Code mapContentStatus(const rapidjson::Value& answer) {
  const std::string status = stringAt(answer, "/contentResponseList/0/statusCode");
  if (status.empty()) return Error::kUnrecognizedResponseStructure;
  const std::string subStatus = stringAt(answer, "/contentResponseList/0/subStatusCodes/0");
  if (status == "VALIDATION_ERROR") {
    return subStatus == "INVALID_CONTENT" ? Error::kContentNotValid
                                          : Error::kUnrecognizedResponseStructure;
  }
  if (status == "ELIGIBILITY_ERROR") {
    if (subStatus == "CONTENT_NOT_ELIGIBLE") return Error::kContentNotEligible;
    if (subStatus == "CUSTOMER_NOT_ELIGIBLE") return Error::kCustomerNotEligible;
    // This vocabulary names a device that may not play "not eligible".
    if (subStatus == "DEVICE_NOT_ELIGIBLE") return Error::kDeviceNotAuthorized;
    return Error::kUnrecognizedResponseStructure;
  }
  if (status == "CONTENT_NOT_FOUND") return Error::kContentNotFound;
  return Error::kNoError;
}

Error::Code mapValidationStatus(const std::string& subStatus) {
  static const Row kSubStatuses[] = {
      {"INVALID_CUSTOMER", Error::kCustomerNotValid},
      {"INVALID_DEVICE", Error::kDeviceNotValid},
      {"INVALID_CLIENT", Error::kClientNotValid},
      {"INVALID_APP_METADATA", Error::kAppMetadataNotValid},
      {"INVALID_CONTENT", Error::kContentNotValid},
      {"INVALID_PROTOCOL", Error::kProtocolNotValid},
  };
  Error::Code code = Error::kUnrecognizedResponseStructure;
  findRow(kSubStatuses, subStatus, code);
  return code;
}

}  // namespace

Error mapServiceError(const std::string& operation, const std::string& type,
                      const std::string& message) {
  Error::Code code = Error::kNoError;
  if (lookUpStatusWord(type, code)) return Error(code);
  const std::string segment = lastSegment(type);
  if (lookUpException(segment, message, code)) return Error(code);
  if (segment.empty() || message.empty()) return Error(Error::kNoError);
  // An answer that reports success without the content asked for.
  if ((contains(operation, "getDashManifests") || contains(operation, "getStreamingURLs")) &&
      contains(message, "SUCCESS") && contains(segment, "SUCCESS")) {
    return Error(Error::kRetryFailure);
  }
  return Error(Error::kVexlUnknownError);
}

Error mapServiceErrorAt(const rapidjson::Value& answer, const std::string& operation,
                        const std::string& typePointer, const std::string& messagePointer) {
  const std::string type = stringAt(answer, typePointer);
  if (type.empty()) return mapServiceError(operation, std::string(), std::string());
  return mapServiceError(operation, type, stringAt(answer, messagePointer));
}

Error mapServiceErrorOfDocument(const rapidjson::Value& answer, const std::string& operation) {
  return mapServiceErrorAt(answer, operation, kTypePointer, kMessagePointer);
}

Error mapLocatorServiceError(const rapidjson::Value& answer, const std::string& operation,
                             const std::string& statusCodePointer,
                             const std::string& statusMessagePointer) {
  const Error error = mapServiceErrorAt(answer, operation, statusCodePointer, statusMessagePointer);
  if (error != Error::kNoError) return error;
  return mapServiceErrorAt(answer, operation, kTypePointer, kMessagePointer);
}

Error mapLocatorStatusError(const rapidjson::Value& answer, const std::string& /*operation*/) {
  const std::string status = stringAt(answer, "/statusCode");
  if (!status.empty()) {
    if (status == "INTERNAL_ERROR") return Error(Error::kInternalError);
    if (status == "VALIDATION_ERROR") {
      return Error(mapValidationStatus(stringAt(answer, "/subStatusCodes/0")));
    }
    if (status == "ACCOUNT_NOT_FOUND") return Error(Error::kAccountNotFound);
    if (status == "SUCCESS") return Error(mapContentStatus(answer));
    return Error(Error::kUnrecognizedResponseStructure);
  }
  const std::string type = stringAt(answer, kTypePointer);
  if (!type.empty()) {
    const std::string segment = lastSegment(type);
    if (segment == "AuthenticationException") return Error(Error::kNotAuthenticated);
    if (segment == "InternalErrorException") return Error(Error::kInternalError);
  }
  return Error(Error::kUnrecognizedResponseStructure);
}

Error mapDownloadUrlsError(const rapidjson::Value& answer, const std::string& /*operation*/) {
  const std::string type = stringAt(answer, kTypePointer);
  const std::string message = type.empty() ? std::string() : stringAt(answer, kMessagePointer);
  const std::string segment = lastSegment(type);
  if (segment == "DeviceNotAuthorizedException") return Error(Error::kDeviceNotAuthorized);
  if (segment == "DeviceNotEligibleException") return Error(Error::kDeviceNotEligible);
  if (segment == "MetadataNotFoundException") {
    return Error(contains(message, "CONTENT_NOT_FOUND") ? Error::kContentNotFound
                                                        : Error::kVexlUnknownError);
  }
  if (segment == "AuthenticationException") return Error(Error::kNotAuthenticated);
  return Error(Error::kVexlUnknownError);
}

Error mapServiceStatus(uint16_t status) {
  constexpr uint16_t kServiceUnavailableStatus = 503;
  constexpr uint16_t kNotFoundStatus = 404;
  constexpr uint16_t kTooManyRequestsStatus = 429;
  // A page that is not there, unless the service's own error in the body
  // says more: no service answers at that address. Parsing the page as an
  // answer would blame its text instead.
  if (status == kServiceUnavailableStatus || status == kNotFoundStatus) {
    return Error(Error::kServiceUnavailable);
  }
  if (status == kTooManyRequestsStatus || Http::isServerError(status))
    return Http::errorFromStatus(status);
  return Error(Error::kNoError);
}

bool leftNoAnswer(const Error& transportError) {
  return transportError == Error::kNetworkRequestFailed ||
         transportError == Error::kUnrecognizedResponseStructure;
}

Error mapFailedAnswer(uint16_t status, const std::string& body,
                      const std::function<Error(const rapidjson::Document&)>& mapDocument) {
  const Error statusError = mapServiceStatus(status);
  if (!statusError.isError()) return statusError;
  rapidjson::Document document;
  if (parseAnswer(document, body) != rapidjson::kParseErrorNone) return statusError;
  const Error named = mapDocument(document);
  return named.isError() ? named : statusError;
}

std::string mapVexlStatus(const Error& error) {
  switch (error.getCode()) {
    case Error::kNoError:
      return "SUCCESS";
    case Error::kInternalError:
    case Error::kRetryFailure:
    case Error::kDependencyServiceError:
    case Error::kVexlUnknownError:
      return "INTERNAL_ERROR";
    case Error::kCustomerNotValid:
      return "VALIDATION_ERROR, INVALID_CUSTOMER";
    case Error::kDeviceNotValid:
      return "VALIDATION_ERROR, INVALID_DEVICE";
    case Error::kClientNotValid:
      return "VALIDATION_ERROR, INVALID_CLIENT";
    case Error::kAppMetadataNotValid:
      return "VALIDATION_ERROR, INVALID_APP_METADATA";
    case Error::kContentNotValid:
      return "VALIDATION_ERROR, INVALID_CONTENT";
    case Error::kContentNotFound:
      return "VALIDATION_ERROR, CONTENT_NOT_FOUND";
    case Error::kProtocolNotValid:
      return "VALIDATION_ERROR, INVALID_PROTOCOL";
    case Error::kAccountNotFound:
      return "ACCOUNT_NOT_FOUND";
    case Error::kContentNotEligible:
      return "ELIGIBILITY_ERROR, CONTENT_NOT_ELIGIBLE";
    case Error::kCustomerNotEligible:
      return "ELIGIBILITY_ERROR, CUSTOMER_NOT_ELIGIBLE";
    case Error::kDeviceNotAuthorized:
      return "ELIGIBILITY_ERROR, DEVICE_NOT_ELIGIBLE";
    default:
      return error.toString();
  }
}

}  // namespace plenkor
