// The engine's internal failure value.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

namespace plenkor {

// What failed, the transport failure kind when the network was involved, and
// a number the reporting component may attach. Operations that can fail hand
// one back in every case; success is the code kNoError.
class Error {
 public:
  // The values are fixed: metrics, logs and the public record tables use them.
  enum Code : int32_t {
    kAudioDeviceUnavailable = 0,
    kEngineNotInitialized = 1,
    kOutOfMemoryError = 2,
    kAudioDriverFailure = 3,
    kInvalidConfiguration = 4,
    kFileFormat = 5,
    kFilePermission = 6,
    kFileOpenFailed = 7,
    kFileSeekFailed = 8,
    kFileReadFailed = 9,
    kFileException = 10,
    kUnrecognizedResponseStructure = 11,
    kJSONParseError = 12,
    kContentNotAvailable = 13,
    kStalling = 14,
    kManifestParsingFailed = 15,
    kManifestFetchFailed = 16,
    kEmptyManifestList = 17,
    kManifestExpired = 18,
    kDecodeFailed = 19,
    kFragmentBuilderFailed = 20,
    kFragmentBuilderInitFailed = 21,
    kFragmentNotBuilt = 22,
    kAVCodecFailed = 23,
    kAudioStreamNotFound = 24,
    kDRMSessionNotInitialized = 25,
    kDRMSessionExpired = 26,
    kDRMDecryptionFailed = 27,
    kDRMLicenseAcquisitionFailed = 28,
    kFragmentRequestFailed = 29,
    kFileWrite = 30,
    kStorageFull = 31,
    kContentRefreshRequired = 32,
    kNotAuthenticated = 33,
    kBadRequest = 34,
    kCustomerNotValid = 35,
    kDeviceNotValid = 36,
    kClientNotValid = 37,
    kMaxContentLimit = 38,
    kStreamingStatusInvalid = 39,
    kMultipleContentRequestNotSupported = 40,
    kUnknownMarketplace = 41,
    kDeviceNotAuthorized = 42,
    kDeviceIDMismatch = 43,
    kUnsupportedDeviceType = 44,
    kContentNotEligible = 45,
    kCustomerNotEligible = 46,
    kVexlUnknownError = 47,
    kAccountNotFound = 48,
    kRequiredCookiesMissing = 49,
    kRetryFailure = 50,
    kDeviceNotEligible = 51,
    kDownloadInProgress = 52,
    kRemovalInProgress = 53,
    kNetworkUnavailable = 54,
    kNetworkRequestFailed = 55,
    kWiFiRequired = 56,
    kServiceUnavailable = 57,
    kInternalError = 58,
    kThrottlingError = 59,
    kDependencyServiceError = 60,
    kMaxConcurrencyError = 61,
    kSystemOtherError = 62,
    kValidationError = 63,
    kContentNotValid = 64,
    kAppMetadataNotValid = 65,
    kProtocolNotValid = 66,
    kAppVersionNotValid = 67,
    kEmptyContentList = 68,
    kContentNotFound = 69,
    kInvalidTrackID = 70,
    kInvalidExpirationTime = 71,
    kInvalidContentDuration = 72,
    kInvalidBitrate = 73,
    kInvalidManifestType = 74,
    kInvalidHLSVersion = 75,
    kInvalidAnchor = 76,
    kUnsupportedUri = 77,
    kNoError = 78,
    kUnknown = 79,
    kNetworkRequestForbidden = 80,
    kNetworkRequestCancelled = 81,
    kNetworkConnectionLost = 82,
    kPartialContentResponseFailed = 83,
    kCorruption = 84,
    kDownloadActionDidNotComplete = 85,
    kShutdownInProgress = 86,
    kExpired = 87,
    kCompactionTooLarge = 88,
  };

  enum Scope : int32_t {
    kSystemCatastrophic = 0,
    kSystemTemporary = 1,
    kTrack = 2,
    kStreaming = 3,
    kStreamingCategory = 4,
    kAction = 5,
    kDatabase = 6,
    // Shared by kNoError, kUnknown and the unnamed value 89; reads "kUnknown".
    kNoScope = 7,
    // A code outside the scope table; reads "kUnknown".
    kUnmappedScope = 8,
  };

  // Transport failure kinds, set only by the HTTP layer.
  enum class NetworkError : int32_t {
    kNone = 0,
    kCancelled = 1,
    kBadUrl = 2,
    kHostNotResolved = 3,
    kConnectFailed = 4,
    kTimeout = 5,
    kConnectionLost = 6,
    kNoInternet = 7,
    kDataDisabled = 8,
    kCallActive = 9,
    kSSLError = 10,
    kOther = 11,
  };

  // Implicit from a code so that a bare code can be returned where an Error
  // is expected.
  Error(Code code, int64_t detail = 0) : mCode(code), mDetail(detail) {}  // NOLINT

  bool isError() const { return mCode != kNoError; }

  Code getCode() const { return mCode; }
  NetworkError getNetworkError() const { return mNetworkError; }
  int64_t getDetail() const { return mDetail; }

  void setNetworkError(NetworkError networkError) { mNetworkError = networkError; }

  // Equality is by code alone: the kind and the detail are extra information.
  bool operator==(Code code) const { return mCode == code; }
  bool operator!=(Code code) const { return mCode != code; }
  bool operator==(const Error& other) const { return mCode == other.mCode; }
  bool operator!=(const Error& other) const { return mCode != other.mCode; }

  Scope getScope() const;

  std::string getCodeName() const;
  std::string getScopeName() const;
  std::string getNetworkErrorName() const;

  // "Error Code::<code name>, Scope::<scope name>".
  std::string toString() const;

 private:
  Code mCode;
  NetworkError mNetworkError = NetworkError::kNone;
  int64_t mDetail;
};

// "No Error" for success, otherwise
// "[<description>, Platform Network Error: <kind>]"; the detail is never printed.
std::ostream& operator<<(std::ostream& stream, const Error& error);

}  // namespace plenkor
