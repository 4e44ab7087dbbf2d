// The error record the host receives: the result of every Player command and
// the payload of the listeners' failure callbacks.
#pragma once

#include <plenkor/Export.h>

#include <cstdint>
#include <string>

namespace plenkor {

class Error;

struct PLENKOR_EXPORT EngineErrorBase {
  EngineErrorBase(int32_t code, int32_t scope, std::string description);
  EngineErrorBase(const EngineErrorBase&) = default;
  EngineErrorBase(EngineErrorBase&&) = default;
  EngineErrorBase& operator=(const EngineErrorBase&) = default;
  EngineErrorBase& operator=(EngineErrorBase&&) = default;
  virtual ~EngineErrorBase();

  int32_t code;
  int32_t scope;
  // Names the engine's internal code and scope, so it says more than `code`.
  std::string description;
};

struct PLENKOR_EXPORT EngineError : EngineErrorBase {
  // Public error codes. Several internal failures share one public code, and
  // success is kNoError (73).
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
    kNotAuthenticated = 30,
    kBadRequest = 31,
    kCustomerNotValid = 32,
    kDeviceNotValid = 33,
    kClientNotValid = 34,
    kMaxContentLimit = 35,
    kStreamingStatusInvalid = 36,
    kMultipleContentRequestNotSupported = 37,
    kUnknownMarketplace = 38,
    kDeviceNotAuthorized = 39,
    kDeviceIDMismatch = 40,
    kUnsupportedDeviceType = 41,
    kContentNotEligible = 42,
    kCustomerNotEligible = 43,
    kVexlUnknownError = 44,
    kAccountNotFound = 45,
    kRequiredCookiesMissing = 46,
    kRetryFailure = 47,
    kDownloadInProgress = 48,
    kRemovalInProgress = 49,
    kNetworkUnavailable = 50,
    kNetworkRequestFailed = 51,  // also forbidden, lost, partial content
    kWiFiRequired = 52,
    kServiceUnavailable = 53,
    kInternalError = 54,
    kThrottlingError = 55,
    kDependencyServiceError = 56,
    kMaxConcurrencyError = 57,
    kSystemOtherError = 58,  // also unknown failures and storage failures
    kValidationError = 59,
    kContentNotValid = 60,  // also content not found
    kAppMetadataNotValid = 61,
    kProtocolNotValid = 62,
    kAppVersionNotValid = 63,
    kEmptyContentList = 64,
    kInvalidTrackID = 65,
    kInvalidExpirationTime = 66,
    kInvalidContentDuration = 67,
    kInvalidBitrate = 68,
    kInvalidManifestType = 69,
    kInvalidHLSVersion = 70,
    kInvalidAnchor = 71,
    kUnsupportedUri = 72,
    kNoError = 73,
    kFileWrite = 74,
    kStorageFull = 75,
    kContentRefreshRequired = 76,
    kDeviceNotEligible = 77,
    kUnmappedError = 78,            // an internal code the engine does not know
    kNetworkRequestCancelled = 79,  // the host's own cancel, told apart from a network loss
  };

  // Public scopes; success and unclassified failures report kDatabase.
  enum Scope : int32_t {
    kSystemCatastrophic = 0,
    kSystemTemporary = 1,
    kTrack = 2,
    kStreaming = 3,
    kStreamingCategory = 4,
    kAction = 5,
    kDatabase = 6,
  };

  EngineError(int32_t code, int32_t scope, std::string description);
  EngineError(const EngineError&) = default;
  EngineError(EngineError&&) = default;
  EngineError& operator=(const EngineError&) = default;
  EngineError& operator=(EngineError&&) = default;
  ~EngineError() override;

  // The record of an internal error: its public code and scope, and its
  // description text. The network error kind and the detail are dropped.
  static EngineError fromError(const Error& error);

  // Records are told apart by their public code alone.
  bool operator==(const EngineError& other) const;
  bool operator!=(const EngineError& other) const;
};

}  // namespace plenkor
