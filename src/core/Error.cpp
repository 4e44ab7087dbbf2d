#include "core/Error.h"

#include <array>
#include <ostream>

namespace plenkor {

namespace {

constexpr int kCodeCount = 89;    // codes 0 to 88 have names
constexpr int kScopedCount = 90;  // codes 0 to 89 have scopes

constexpr std::array<const char*, kCodeCount> kCodeNames = {
    "kAudioDeviceUnavailable",
    "kEngineNotInitialized",
    "kOutOfMemoryError",
    "kAudioDriverFailure",
    "kInvalidConfiguration",
    "kFileFormat",
    "kFilePermission",
    "kFileOpenFailed",
    "kFileSeekFailed",
    "kFileReadFailed",
    "kFileException",
    "kUnrecognizedResponseStructure",
    "kJSONParseError",
    "kContentNotAvailable",
    "kStalling",
    "kManifestParsingFailed",
    "kManifestFetchFailed",
    "kEmptyManifestList",
    "kManifestExpired",
    "kDecodeFailed",
    "kFragmentBuilderFailed",
    "kFragmentBuilderInitFailed",
    "kFragmentNotBuilt",
    "kAVCodecFailed",
    "kAudioStreamNotFound",
    "kDRMSessionNotInitialized",
    "kDRMSessionExpired",
    "kDRMDecryptionFailed",
    "kDRMLicenseAcquisitionFailed",
    "kFragmentRequestFailed",
    "kFileWrite",
    "kStorageFull",
    "kContentRefreshRequired",
    "kNotAuthenticated",
    "kBadRequest",
    "kCustomerNotValid",
    "kDeviceNotValid",
    "kClientNotValid",
    "kMaxContentLimit",
    "kStreamingStatusInvalid",
    "kMultipleContentRequestNotSupported",
    "kUnknownMarketplace",
    "kDeviceNotAuthorized",
    "kDeviceIDMismatch",
    "kUnsupportedDeviceType",
    "kContentNotEligible",
    "kCustomerNotEligible",
    "kVexlUnknownError",
    "kAccountNotFound",
    "kRequiredCookiesMissing",
    "kRetryFailure",
    "kDeviceNotEligible",
    "kDownloadInProgress",
    "kRemovalInProgress",
    "kNetworkUnavailable",
    "kNetworkRequestFailed",
    "kWiFiRequired",
    "kServiceUnavailable",
    "kInternalError",
    "kThrottlingError",
    "kDependencyServiceError",
    "kMaxConcurrencyError",
    "kSystemOtherError",
    "kValidationError",
    "kContentNotValid",
    "kAppMetadataNotValid",
    "kProtocolNotValid",
    "kAppVersionNotValid",
    "kEmptyContentList",
    "kContentNotFound",
    "kInvalidTrackID",
    "kInvalidExpirationTime",
    "kInvalidContentDuration",
    "kInvalidBitrate",
    "kInvalidManifestType",
    "kInvalidHLSVersion",
    "kInvalidAnchor",
    "kUnsupportedUri",
    "kNoError",
    "kUnknown",
    "kNetworkRequestForbidden",
    "kNetworkRequestCancelled",
    "kNetworkConnectionLost",
    "kPartialContentResponseFailed",
    "kCorruption",
    "kDownloadActionDidNotComplete",
    "kShutdownInProgress",
    "kExpired",
    "kCompactionTooLarge",
};

// Constant data: ready before any code of the library runs and read from
// every thread without a lock.
constexpr std::array<Error::Scope, kScopedCount> makeScopeTable() {
  std::array<Error::Scope, kScopedCount> table{};
  auto fill = [&table](int first, int last, Error::Scope scope) {
    for (int code = first; code <= last; ++code) table[code] = scope;
  };
  fill(0, 4, Error::kSystemCatastrophic);
  fill(5, 32, Error::kTrack);
  fill(33, 40, Error::kStreaming);
  fill(41, 50, Error::kStreamingCategory);
  fill(51, 51, Error::kStreaming);
  fill(52, 62, Error::kSystemTemporary);
  fill(63, 77, Error::kAction);
  fill(78, 79, Error::kNoScope);
  fill(80, 82, Error::kSystemTemporary);
  fill(83, 83, Error::kAction);
  fill(84, 88, Error::kDatabase);
  fill(89, 89, Error::kNoScope);
  return table;
}

constexpr std::array<Error::Scope, kScopedCount> kScopeTable = makeScopeTable();

constexpr std::array<const char*, 7> kScopeNames = {
    "kSystemCatastrophic", "kSystemTemporary", "kTrack",    "kStreaming",
    "kStreamingCategory",  "kAction",          "kDatabase",
};

constexpr std::array<const char*, 12> kNetworkErrorNames = {
    "None",           "Cancelled",  "BadUrl",       "HostNotResolved", "ConnectFailed", "Timeout",
    "ConnectionLost", "NoInternet", "DataDisabled", "CallActive",      "SSLError",      "Other",
};

}  // namespace

Error::Scope Error::getScope() const {
  const int32_t code = mCode;
  if (code < 0 || code >= kScopedCount) return kUnmappedScope;
  return kScopeTable[code];
}

std::string Error::getCodeName() const {
  const int32_t code = mCode;
  // Values without a name read as success, although isError() holds for them.
  if (code < 0 || code >= kCodeCount) return kCodeNames[kNoError];
  return kCodeNames[code];
}

std::string Error::getScopeName() const {
  const int32_t scope = getScope();
  if (scope < 0 || scope >= static_cast<int32_t>(kScopeNames.size())) return "kUnknown";
  return kScopeNames[scope];
}

std::string Error::getNetworkErrorName() const {
  const int32_t kind = static_cast<int32_t>(mNetworkError);
  if (kind < 0 || kind >= static_cast<int32_t>(kNetworkErrorNames.size())) return "None";
  return kNetworkErrorNames[kind];
}

std::string Error::toString() const {
  return "Error Code::" + getCodeName() + ", Scope::" + getScopeName();
}

std::ostream& operator<<(std::ostream& stream, const Error& error) {
  if (!error.isError()) return stream << "No Error";
  return stream << '[' << error.toString()
                << ", Platform Network Error: " << error.getNetworkErrorName() << ']';
}

}  // namespace plenkor
