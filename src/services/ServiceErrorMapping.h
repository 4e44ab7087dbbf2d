// Turns the error names in a service's JSON answer into one engine error, and
// an engine error back into the locator service's status words.
//
// The answers carry short status words ("INTERNAL_ERROR"), exception type
// names that may be qualified by a namespace and "#", or the locator
// service's older status and sub-status words. kNoError from a mapping means
// the answer carries no error that the tables know; the caller then reports
// its own error. All functions are pure and never throw.
#pragma once

#include "core/Error.h"

#include <rapidjson/fwd.h>

#include <cstdint>
#include <functional>
#include <string>

namespace plenkor {

// Status words first, then the last "#" segment of the type (with the
// message deciding for authentication and bad-request exceptions), then the
// rules for an empty type or message and for a success without content.
Error mapServiceError(const std::string& operation, const std::string& type,
                      const std::string& message);

// mapServiceError of the strings at the two JSON pointers of the answer. A
// pointer counts only when it resolves to a non-empty string; without the
// type both strings count as empty (kNoError).
Error mapServiceErrorAt(const rapidjson::Value& answer, const std::string& operation,
                        const std::string& typePointer, const std::string& messagePointer);

// mapServiceErrorAt with "/__type" and "/message".
Error mapServiceErrorOfDocument(const rapidjson::Value& answer, const std::string& operation);

// The handler's own status pointers first; when they give kNoError, "/__type"
// and "/message".
Error mapLocatorServiceError(const rapidjson::Value& answer, const std::string& operation,
                             const std::string& statusCodePointer,
                             const std::string& statusMessagePointer);

// The locator service's older vocabulary ("statusCode", "subStatusCodes"),
// used for the live and static-stream schemes. The operation is not read.
Error mapLocatorStatusError(const rapidjson::Value& answer, const std::string& operation);

// The library's download-URL answer; never kNoError. The operation is not read.
Error mapDownloadUrlsError(const rapidjson::Value& answer, const std::string& operation);

// The error that an answer's failing HTTP status stands for, for the statuses
// that name a cause whatever the body says: kServiceUnavailable for 503 and
// 404 (no service answers at that address), the transport's mapping for the
// other server errors and 429. kNoError for every other status: the answer's
// body decides. A service error named in the body comes first
// (mapFailedAnswer).
Error mapServiceStatus(uint16_t status);

// The failure of an exchange that left no answer to read: the network's
// (kNetworkRequestFailed), or an answer cut off for being larger than a
// service answer may be (kUnrecognizedResponseStructure, the limit in its
// detail). The caller hears that cause, not a parse error of what is left.
bool leftNoAnswer(const Error& transportError);

// The error of an answer whose status names a cause (mapServiceStatus): the
// service's own error when the body is JSON and `mapDocument` finds one in
// it, else the status's. kNoError when the status names no cause.
Error mapFailedAnswer(uint16_t status, const std::string& body,
                      const std::function<Error(const rapidjson::Document&)>& mapDocument);

// "SUCCESS", "INTERNAL_ERROR", the "VALIDATION_ERROR, ..." and
// "ELIGIBILITY_ERROR, ..." words and "ACCOUNT_NOT_FOUND" for the codes that
// have them; for any other code the error's own text.
std::string mapVexlStatus(const Error& error);

}  // namespace plenkor
