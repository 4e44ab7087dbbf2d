// The engine's internal failure value.
#pragma once

#include <plenkor/EngineError.h>

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

// The engine's own codes after the shared ones, as X(name, value). The host
// numbers them otherwise or folds several into one, so EngineError maps each;
// their names reach the host only in a record's description.
#define PLENKOR_INTERNAL_ERROR_CODES(X)      \
  X(kFileWrite, 30)                          \
  X(kStorageFull, 31)                        \
  X(kContentRefreshRequired, 32)             \
  X(kNotAuthenticated, 33)                   \
  X(kBadRequest, 34)                         \
  X(kCustomerNotValid, 35)                   \
  X(kDeviceNotValid, 36)                     \
  X(kClientNotValid, 37)                     \
  X(kMaxContentLimit, 38)                    \
  X(kStreamingStatusInvalid, 39)             \
  X(kMultipleContentRequestNotSupported, 40) \
  X(kUnknownMarketplace, 41)                 \
  X(kDeviceNotAuthorized, 42)                \
  X(kDeviceIDMismatch, 43)                   \
  X(kUnsupportedDeviceType, 44)              \
  X(kContentNotEligible, 45)                 \
  X(kCustomerNotEligible, 46)                \
  X(kVexlUnknownError, 47)                   \
  X(kAccountNotFound, 48)                    \
  X(kRequiredCookiesMissing, 49)             \
  X(kRetryFailure, 50)                       \
  X(kDeviceNotEligible, 51)                  \
  X(kDownloadInProgress, 52)                 \
  X(kRemovalInProgress, 53)                  \
  X(kNetworkUnavailable, 54)                 \
  X(kNetworkRequestFailed, 55)               \
  X(kWiFiRequired, 56)                       \
  X(kServiceUnavailable, 57)                 \
  X(kInternalError, 58)                      \
  X(kThrottlingError, 59)                    \
  X(kDependencyServiceError, 60)             \
  X(kMaxConcurrencyError, 61)                \
  X(kSystemOtherError, 62)                   \
  X(kValidationError, 63)                    \
  X(kContentNotValid, 64)                    \
  X(kAppMetadataNotValid, 65)                \
  X(kProtocolNotValid, 66)                   \
  X(kAppVersionNotValid, 67)                 \
  X(kEmptyContentList, 68)                   \
  X(kContentNotFound, 69)                    \
  X(kInvalidTrackID, 70)                     \
  X(kInvalidExpirationTime, 71)              \
  X(kInvalidContentDuration, 72)             \
  X(kInvalidBitrate, 73)                     \
  X(kInvalidManifestType, 74)                \
  X(kInvalidHLSVersion, 75)                  \
  X(kInvalidAnchor, 76)                      \
  X(kUnsupportedUri, 77)                     \
  X(kNoError, 78)                            \
  X(kUnknown, 79)                            \
  X(kNetworkRequestForbidden, 80)            \
  X(kNetworkRequestCancelled, 81)            \
  X(kNetworkConnectionLost, 82)              \
  X(kPartialContentResponseFailed, 83)       \
  X(kCorruption, 84)                         \
  X(kDownloadActionDidNotComplete, 85)       \
  X(kShutdownInProgress, 86)                 \
  X(kExpired, 87)                            \
  X(kCompactionTooLarge, 88)

namespace plenkor {

// What failed, the transport failure kind when the network was involved, and
// a number the reporting component may attach. Operations that can fail hand
// one back in every case; success is the code kNoError.
class Error {
 public:
  // The values are fixed: metrics, logs and the public record tables use them.
  // The codes 0 to 29 are those of the public record (EngineError.h).
  enum Code : int32_t {
#define PLENKOR_ERROR_ENUMERATOR(name, value) name = value,
    PLENKOR_SHARED_ERROR_CODES(PLENKOR_ERROR_ENUMERATOR)
        PLENKOR_INTERNAL_ERROR_CODES(PLENKOR_ERROR_ENUMERATOR)
  };

#undef PLENKOR_ERROR_ENUMERATOR

  // The codes run from 0 to kCodeCount - 1 without a gap.
#define PLENKOR_ERROR_COUNT(name, value) +1
  static constexpr int32_t kCodeCount = 0 PLENKOR_SHARED_ERROR_CODES(PLENKOR_ERROR_COUNT)
      PLENKOR_INTERNAL_ERROR_CODES(PLENKOR_ERROR_COUNT);
#undef PLENKOR_ERROR_COUNT

  enum Scope : int32_t {
#define PLENKOR_ERROR_ENUMERATOR(name, value) name = value,
    PLENKOR_SHARED_ERROR_SCOPES(PLENKOR_ERROR_ENUMERATOR)
#undef PLENKOR_ERROR_ENUMERATOR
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

  // What the failure is about, in words: the audio output that went, say.
  // Empty when it is about nothing in particular.
  const std::string& getSubject() const;
  void setSubject(std::string subject);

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
  // Shared, as errors are copied far more often than they get a subject.
  std::shared_ptr<const std::string> mSubject;
};

// "No Error" for success, otherwise
// "[<description>, Platform Network Error: <kind>]"; the detail is never printed.
std::ostream& operator<<(std::ostream& stream, const Error& error);

}  // namespace plenkor
