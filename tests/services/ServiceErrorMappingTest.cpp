// The service error tables, row by row, and their reading of parsed answers.
#include "services/ServiceErrorMapping.h"

#include <rapidjson/document.h>

#include <gtest/gtest.h>

#include <string>

namespace plenkor {
namespace {

rapidjson::Document parse(const std::string& text) {
  rapidjson::Document document;
  document.Parse(text.c_str());
  EXPECT_FALSE(document.HasParseError()) << text;
  return document;
}

struct ServiceCase {
  const char* operation;
  const char* type;
  const char* message;
  Error::Code expected;
};

TEST(ServiceErrorMappingTest, MapServiceErrorEveryRow) {
  const ServiceCase cases[] = {
      // Status words compare whole, whatever the message.
      {"op", "DEVICE_NOT_ELIGIBLE", "", Error::kDeviceNotEligible},
      {"op", "DEVICE_NOT_AUTHORIZED", "x", Error::kDeviceNotAuthorized},
      {"op", "CUSTOMER_NOT_ELIGIBLE", "", Error::kCustomerNotEligible},
      {"op", "CONTENT_NOT_ELIGIBLE", "", Error::kContentNotEligible},
      {"op", "CONTENT_NOT_AVAILABLE", "", Error::kContentNotAvailable},
      {"op", "INTERNAL_ERROR", "anything", Error::kInternalError},
      {"op", "MAX_CONCURRENCY_REACHED", "", Error::kMaxConcurrencyError},
      {"op", "DEPENDENCY_SERVICE_ERROR", "", Error::kDependencyServiceError},
      {"op", "RETRY", "", Error::kRetryFailure},
      // Behind a namespace a status word is no status word.
      {"getTracksById", "ns#INTERNAL_ERROR", "m", Error::kVexlUnknownError},
      // Exception names by their last segment.
      {"op", "a.b#InternalFailure", "", Error::kServiceUnavailable},
      {"op", "ServiceException", "", Error::kServiceUnavailable},
      {"op", "x#UnknownOperationException", "", Error::kInternalError},
      {"op", "x#AccountEligibilityException", "", Error::kContentNotEligible},
      {"op", "x#InvalidParameterException", "", Error::kBadRequest},
      {"op", "x#AccountNotFoundException", "", Error::kAccountNotFound},
      {"op", "x#ValidationException", "", Error::kValidationError},
      {"op", "x#InvalidInputException", "", Error::kValidationError},
      {"op", "x#SerializationException", "", Error::kValidationError},
      {"op", "x#ThrottlingException", "", Error::kThrottlingError},
      {"op", "x#InternalErrorException", "", Error::kInternalError},
      {"op", "x#NonRetriableClientException", "", Error::kInternalError},
      {"op", "x#MetadataNotFoundException", "CONTENT_NOT_FOUND here", Error::kContentNotFound},
      {"op", "x#MetadataNotFoundException", "other", Error::kNoError},
      {"op", "a#b#ThrottlingException", "", Error::kThrottlingError},
      // Table A.
      {"op", "x#AuthenticationException", "", Error::kNotAuthenticated},
      {"op", "x#AuthenticationException", "INVALID_TOKEN", Error::kNotAuthenticated},
      {"op", "x#AuthenticationException", "UNSUPPORTED_AUTHENTICATION_METHOD",
       Error::kNotAuthenticated},
      {"op", "x#AuthenticationException", "DEVICE_ID_MISMATCH", Error::kDeviceIDMismatch},
      {"op", "x#AuthenticationException", "UNSUPPORTED_DEVICE_TYPE", Error::kUnsupportedDeviceType},
      {"op", "x#AuthenticationException", "REQUIRED_COOKIES_MISSING",
       Error::kRequiredCookiesMissing},
      {"op", "x#AuthenticationException", "oh: Unsupported device type!",
       Error::kUnsupportedDeviceType},
      {"op", "x#AuthenticationException", "INVALID_TOKEN DEVICE_ID_MISMATCH",
       Error::kNotAuthenticated},
      {"op", "x#AuthenticationException", "REQUIRED_COOKIES_MISSING DEVICE_ID_MISMATCH",
       Error::kDeviceIDMismatch},
      {"op", "x#AuthenticationException", "something else", Error::kNotAuthenticated},
      // Table B, for each of its three names.
      {"op", "x#BadRequestException", "CUSTOMER_NOT_VALID", Error::kCustomerNotValid},
      {"op", "x#ForbiddenException", "CONTENT_NOT_VALID", Error::kContentNotValid},
      {"op", "x#BadRequestExceptionV2", "DEVICE_NOT_VALID", Error::kDeviceNotValid},
      {"op", "x#BadRequestException", "DEVICE_NOT_AUTHORIZED", Error::kDeviceNotAuthorized},
      {"op", "x#BadRequestException", "DEVICE_NOT_ELIGIBLE", Error::kDeviceNotEligible},
      {"op", "x#BadRequestException", "CLIENT_NOT_VALID", Error::kClientNotValid},
      {"op", "x#BadRequestException", "APPMETADATA_NOT_VALID", Error::kAppMetadataNotValid},
      {"op", "x#BadRequestException", "APPVERSION_NOT_VALID", Error::kAppVersionNotValid},
      {"op", "x#BadRequestException", "EMPTY_CONTENT_LIST", Error::kEmptyContentList},
      {"op", "x#BadRequestException", "MAX_CONTENT_LIMIT_BREACHED", Error::kMaxContentLimit},
      {"op", "x#BadRequestException", "STREAMING_STATUS_NOT_VALID", Error::kStreamingStatusInvalid},
      {"op", "x#BadRequestException", "MULTIPLE_CONTENT_REQUEST_NOT_SUPPORTED",
       Error::kMultipleContentRequestNotSupported},
      {"op", "x#BadRequestException", "INVALID_TRACK_TARQ", Error::kInvalidTrackID},
      {"op", "x#BadRequestException", "INVALID_EXPIRATION_TIME", Error::kInvalidExpirationTime},
      {"op", "x#BadRequestException", "INVALID_CONTENT_DURATION", Error::kInvalidContentDuration},
      {"op", "x#BadRequestException", "INVALID_BITRATE", Error::kInvalidBitrate},
      {"op", "x#BadRequestException", "INVALID_MANIFEST_TYPE", Error::kInvalidManifestType},
      {"op", "x#BadRequestException", "INVALID_HLS_VERSION", Error::kInvalidHLSVersion},
      {"op", "x#BadRequestException", "INVALID_PARAMETER", Error::kBadRequest},
      {"op", "x#BadRequestException", "CUSTOMER_NOT_ELIGIBLE", Error::kCustomerNotEligible},
      {"op", "x#BadRequestException", "none of them", Error::kBadRequest},
      {"op", "x#BadRequestException", "", Error::kBadRequest},
      // Order decides where a message holds several words.
      {"op", "x#BadRequestException", "DEVICE_NOT_VALID and CUSTOMER_NOT_VALID",
       Error::kCustomerNotValid},
      {"op", "x#ForbiddenException", "CUSTOMER_NOT_ELIGIBLE, DEVICE_NOT_ELIGIBLE",
       Error::kDeviceNotEligible},
      {"op", "x#BadRequestException", "INVALID_PARAMETER INVALID_BITRATE", Error::kInvalidBitrate},
      // Empty segment or message, then the success-without-content rule.
      {"op", "x#", "message", Error::kNoError},
      {"op", "", "message", Error::kNoError},
      {"op", "x#Unknown", "", Error::kNoError},
      {"op", "x#Unknown", "message", Error::kVexlUnknownError},
      {"getDashManifestsV2", "SUCCESS", "SUCCESS", Error::kRetryFailure},
      {"getStreamingURLs", "ns#SUCCESS", "all SUCCESS", Error::kRetryFailure},
      {"getDashManifests", "SUCCESS", "FAILED", Error::kVexlUnknownError},
      {"GetOnDemandStreamingURLs", "SUCCESS", "SUCCESS", Error::kVexlUnknownError},
      {"GetLiveStreamingURLs", "SUCCESS", "SUCCESS", Error::kVexlUnknownError},
  };
  for (const ServiceCase& c : cases) {
    EXPECT_EQ(c.expected, mapServiceError(c.operation, c.type, c.message).getCode())
        << c.operation << " / " << c.type << " / " << c.message;
  }
}

TEST(ServiceErrorMappingTest, DocumentFormsReadNonEmptyStringsOnly) {
  const struct {
    const char* answer;
    Error::Code ofDocument;
    Error::Code downloadUrls;
  } cases[] = {
      {R"({})", Error::kNoError, Error::kVexlUnknownError},
      {R"({"__type":"x#ThrottlingException"})", Error::kThrottlingError, Error::kVexlUnknownError},
      {R"({"__type":"x#AuthenticationException","message":"DEVICE_ID_MISMATCH"})",
       Error::kDeviceIDMismatch, Error::kNotAuthenticated},
      {R"({"__type":"x#MetadataNotFoundException","message":"CONTENT_NOT_FOUND"})",
       Error::kContentNotFound, Error::kContentNotFound},
      {R"({"__type":"x#MetadataNotFoundException","message":"gone"})", Error::kNoError,
       Error::kVexlUnknownError},
      {R"({"__type":"x#DeviceNotAuthorizedException"})", Error::kNoError,
       Error::kDeviceNotAuthorized},
      {R"({"__type":"x#DeviceNotEligibleException","message":"m"})", Error::kVexlUnknownError,
       Error::kDeviceNotEligible},
      // The message counts only beside a type.
      {R"({"message":"CONTENT_NOT_FOUND"})", Error::kNoError, Error::kVexlUnknownError},
      // Values that are not strings are no names.
      {R"({"__type":42,"message":"m"})", Error::kNoError, Error::kVexlUnknownError},
      {R"({"__type":{"a":"INTERNAL_ERROR"}})", Error::kNoError, Error::kVexlUnknownError},
      {R"({"__type":["INTERNAL_ERROR"]})", Error::kNoError, Error::kVexlUnknownError},
      {R"({"__type":"x#InvalidInputException","message":7})", Error::kValidationError,
       Error::kVexlUnknownError},
      {R"({"__type":""})", Error::kNoError, Error::kVexlUnknownError},
      {R"([1,2,3])", Error::kNoError, Error::kVexlUnknownError},
      {R"("INTERNAL_ERROR")", Error::kNoError, Error::kVexlUnknownError},
  };
  for (const auto& c : cases) {
    const rapidjson::Document answer = parse(c.answer);
    EXPECT_EQ(c.ofDocument, mapServiceErrorOfDocument(answer, "getTracksById").getCode())
        << c.answer;
    EXPECT_EQ(c.downloadUrls, mapDownloadUrlsError(answer, "getDownloadUrls").getCode())
        << c.answer;
  }
}

TEST(ServiceErrorMappingTest, LocatorServiceErrorTriesTheHandlersPointersFirst) {
  const std::string code = "/contentResponseList/0/statusCode";
  const std::string message = "/contentResponseList/0/statusMessage";
  const struct {
    const char* answer;
    Error::Code expected;
  } cases[] = {
      {R"({"__type":"a#ThrottlingException","message":"m"})", Error::kThrottlingError},
      {R"({"contentResponseList":[{"statusCode":"INTERNAL_ERROR"}],
           "__type":"a#ThrottlingException"})",
       Error::kInternalError},
      {R"({"contentResponseList":[{"statusCode":"x#Unknown"}],
           "__type":"x#AccountNotFoundException"})",
       Error::kAccountNotFound},
      {R"({"contentResponseList":[{"statusCode":"SUCCESS","statusMessage":"SUCCESS"}]})",
       Error::kRetryFailure},
      {R"({"contentResponseList":[]})", Error::kNoError},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        c.expected,
        mapLocatorServiceError(parse(c.answer), "getDashManifestsV2", code, message).getCode())
        << c.answer;
  }
  // A pointer that is not a JSON pointer resolves to nothing.
  EXPECT_EQ(Error::kThrottlingError,
            mapLocatorServiceError(parse(R"({"__type":"a#ThrottlingException"})"), "op", "no-slash",
                                   "~bad")
                .getCode());
}

TEST(ServiceErrorMappingTest, LocatorStatusErrorEveryRow) {
  const struct {
    const char* answer;
    Error::Code expected;
  } cases[] = {
      {R"({"statusCode":"INTERNAL_ERROR"})", Error::kInternalError},
      {R"({"statusCode":"VALIDATION_ERROR","subStatusCodes":["INVALID_CUSTOMER"]})",
       Error::kCustomerNotValid},
      {R"({"statusCode":"VALIDATION_ERROR","subStatusCodes":["INVALID_DEVICE"]})",
       Error::kDeviceNotValid},
      {R"({"statusCode":"VALIDATION_ERROR","subStatusCodes":["INVALID_CLIENT"]})",
       Error::kClientNotValid},
      {R"({"statusCode":"VALIDATION_ERROR","subStatusCodes":["INVALID_APP_METADATA"]})",
       Error::kAppMetadataNotValid},
      {R"({"statusCode":"VALIDATION_ERROR","subStatusCodes":["INVALID_CONTENT"]})",
       Error::kContentNotValid},
      {R"({"statusCode":"VALIDATION_ERROR","subStatusCodes":["INVALID_PROTOCOL"]})",
       Error::kProtocolNotValid},
      {R"({"statusCode":"VALIDATION_ERROR","subStatusCodes":["OTHER"]})",
       Error::kUnrecognizedResponseStructure},
      {R"({"statusCode":"VALIDATION_ERROR"})", Error::kUnrecognizedResponseStructure},
      {R"({"statusCode":"ACCOUNT_NOT_FOUND"})", Error::kAccountNotFound},
      {R"({"statusCode":"SUCCESS"})", Error::kUnrecognizedResponseStructure},
      {R"({"statusCode":"SUCCESS","contentResponseList":[{"statusCode":"SUCCESS"}]})",
       Error::kNoError},
      {R"({"statusCode":"SUCCESS","contentResponseList":[{"statusCode":"ANYTHING"}]})",
       Error::kNoError},
      {R"({"statusCode":"SUCCESS","contentResponseList":[{"statusCode":"VALIDATION_ERROR",
           "subStatusCodes":["INVALID_CONTENT"]}]})",
       Error::kContentNotValid},
      {R"({"statusCode":"SUCCESS","contentResponseList":[{"statusCode":"VALIDATION_ERROR",
           "subStatusCodes":["INVALID_CUSTOMER"]}]})",
       Error::kUnrecognizedResponseStructure},
      {R"({"statusCode":"SUCCESS","contentResponseList":[{"statusCode":"ELIGIBILITY_ERROR",
           "subStatusCodes":["CONTENT_NOT_ELIGIBLE"]}]})",
       Error::kContentNotEligible},
      {R"({"statusCode":"SUCCESS","contentResponseList":[{"statusCode":"ELIGIBILITY_ERROR",
           "subStatusCodes":["CUSTOMER_NOT_ELIGIBLE"]}]})",
       Error::kCustomerNotEligible},
      {R"({"statusCode":"SUCCESS","contentResponseList":[{"statusCode":"ELIGIBILITY_ERROR",
           "subStatusCodes":["DEVICE_NOT_ELIGIBLE"]}]})",
       Error::kDeviceNotAuthorized},
      {R"({"statusCode":"SUCCESS","contentResponseList":[{"statusCode":"ELIGIBILITY_ERROR"}]})",
       Error::kUnrecognizedResponseStructure},
      {R"({"statusCode":"SUCCESS","contentResponseList":[{"statusCode":"CONTENT_NOT_FOUND"}]})",
       Error::kContentNotFound},
      {R"({"statusCode":"OTHER"})", Error::kUnrecognizedResponseStructure},
      // An empty status counts as absent: the type decides.
      {R"({"statusCode":"","__type":"x#AuthenticationException"})", Error::kNotAuthenticated},
      {R"({"__type":"InternalErrorException"})", Error::kInternalError},
      {R"({"__type":"x#ThrottlingException"})", Error::kUnrecognizedResponseStructure},
      {R"({})", Error::kUnrecognizedResponseStructure},
      {R"({"statusCode":5})", Error::kUnrecognizedResponseStructure},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, mapLocatorStatusError(parse(c.answer), "GetLiveStreamingURLs").getCode())
        << c.answer;
  }
}

TEST(ServiceErrorMappingTest, MapVexlStatusEveryRow) {
  const struct {
    Error::Code code;
    const char* text;
  } cases[] = {
      {Error::kNoError, "SUCCESS"},
      {Error::kInternalError, "INTERNAL_ERROR"},
      {Error::kRetryFailure, "INTERNAL_ERROR"},
      {Error::kDependencyServiceError, "INTERNAL_ERROR"},
      {Error::kVexlUnknownError, "INTERNAL_ERROR"},
      {Error::kCustomerNotValid, "VALIDATION_ERROR, INVALID_CUSTOMER"},
      {Error::kDeviceNotValid, "VALIDATION_ERROR, INVALID_DEVICE"},
      {Error::kClientNotValid, "VALIDATION_ERROR, INVALID_CLIENT"},
      {Error::kAppMetadataNotValid, "VALIDATION_ERROR, INVALID_APP_METADATA"},
      {Error::kContentNotValid, "VALIDATION_ERROR, INVALID_CONTENT"},
      {Error::kContentNotFound, "VALIDATION_ERROR, CONTENT_NOT_FOUND"},
      {Error::kProtocolNotValid, "VALIDATION_ERROR, INVALID_PROTOCOL"},
      {Error::kAccountNotFound, "ACCOUNT_NOT_FOUND"},
      {Error::kContentNotEligible, "ELIGIBILITY_ERROR, CONTENT_NOT_ELIGIBLE"},
      {Error::kCustomerNotEligible, "ELIGIBILITY_ERROR, CUSTOMER_NOT_ELIGIBLE"},
      {Error::kDeviceNotAuthorized, "ELIGIBILITY_ERROR, DEVICE_NOT_ELIGIBLE"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, mapVexlStatus(Error(c.code))) << c.text;
  const Error throttled(Error::kThrottlingError);
  EXPECT_EQ(throttled.toString(), mapVexlStatus(throttled));
  EXPECT_EQ(0u, mapVexlStatus(throttled).find("Error Code::kThrottlingError"));
}

}  // namespace
}  // namespace plenkor
