// The error record the host receives: the result of every Player command and
// the payload of the listeners' failure callbacks.
#pragma once

#include <plenkor/Export.h>

#include <cstdint>
#include <string>

// The codes 0 to 29, which the engine's own failures and this record number
// alike, as X(name, value): the engine builds its codes from the same list.
#define PLENKOR_SHARED_ERROR_CODES(X)   \
  X(kAudioDeviceUnavailable, 0)         \
  X(kEngineNotInitialized, 1)           \
  X(kOutOfMemoryError, 2)               \
  X(kAudioDriverFailure, 3)             \
  X(kInvalidConfiguration, 4)           \
  X(kFileFormat, 5)                     \
  X(kFilePermission, 6)                 \
  X(kFileOpenFailed, 7)                 \
  X(kFileSeekFailed, 8)                 \
  X(kFileReadFailed, 9)                 \
  X(kFileException, 10)                 \
  X(kUnrecognizedResponseStructure, 11) \
  X(kJSONParseError, 12)                \
  X(kContentNotAvailable, 13)           \
  X(kStalling, 14)                      \
  X(kManifestParsingFailed, 15)         \
  X(kManifestFetchFailed, 16)           \
  X(kEmptyManifestList, 17)             \
  X(kManifestExpired, 18)               \
  X(kDecodeFailed, 19)                  \
  X(kFragmentBuilderFailed, 20)         \
  X(kFragmentBuilderInitFailed, 21)     \
  X(kFragmentNotBuilt, 22)              \
  X(kAVCodecFailed, 23)                 \
  X(kAudioStreamNotFound, 24)           \
  X(kDRMSessionNotInitialized, 25)      \
  X(kDRMSessionExpired, 26)             \
  X(kDRMDecryptionFailed, 27)           \
  X(kDRMLicenseAcquisitionFailed, 28)   \
  X(kFragmentRequestFailed, 29)

// The scopes, numbered alike in the engine and in this record, as X(name, value).
#define PLENKOR_SHARED_ERROR_SCOPES(X) \
  X(kSystemCatastrophic, 0)            \
  X(kSystemTemporary, 1)               \
  X(kTrack, 2)                         \
  X(kStreaming, 3)                     \
  X(kStreamingCategory, 4)             \
  X(kAction, 5)                        \
  X(kDatabase, 6)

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
#define PLENKOR_ERROR_ENUMERATOR(name, value) name = value,
    PLENKOR_SHARED_ERROR_CODES(PLENKOR_ERROR_ENUMERATOR)  // 0 to 29
#undef PLENKOR_ERROR_ENUMERATOR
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
#define PLENKOR_ERROR_ENUMERATOR(name, value) name = value,
    PLENKOR_SHARED_ERROR_SCOPES(PLENKOR_ERROR_ENUMERATOR)
#undef PLENKOR_ERROR_ENUMERATOR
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
