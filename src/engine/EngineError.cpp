#include <plenkor/EngineError.h>

#include "core/Error.h"

#include <array>
#include <cstddef>
#include <string>
#include <utility>

namespace plenkor {

namespace {

// The shared codes are one list; this holds both enumerations to it.
#define PLENKOR_SAME_VALUE(name, value)                                 \
  static_assert(Error::name == (value) && EngineError::name == (value), \
                #name " has one value in the engine and in the public record");
PLENKOR_SHARED_ERROR_CODES(PLENKOR_SAME_VALUE)
PLENKOR_SHARED_ERROR_SCOPES(PLENKOR_SAME_VALUE)
#undef PLENKOR_SAME_VALUE

constexpr int32_t kNoPublicCode = -1;

struct CodeRow {
  Error::Code internal;
  EngineError::Code published;
};

// The engine's own codes that the host knows by the same name under a number
// of its own, as X(name).
#define PLENKOR_RENUMBERED_ERROR_CODES(X) \
  X(kFileWrite)                           \
  X(kStorageFull)                         \
  X(kContentRefreshRequired)              \
  X(kNotAuthenticated)                    \
  X(kBadRequest)                          \
  X(kCustomerNotValid)                    \
  X(kDeviceNotValid)                      \
  X(kClientNotValid)                      \
  X(kMaxContentLimit)                     \
  X(kStreamingStatusInvalid)              \
  X(kMultipleContentRequestNotSupported)  \
  X(kUnknownMarketplace)                  \
  X(kDeviceNotAuthorized)                 \
  X(kDeviceIDMismatch)                    \
  X(kUnsupportedDeviceType)               \
  X(kContentNotEligible)                  \
  X(kCustomerNotEligible)                 \
  X(kVexlUnknownError)                    \
  X(kAccountNotFound)                     \
  X(kRequiredCookiesMissing)              \
  X(kRetryFailure)                        \
  X(kDeviceNotEligible)                   \
  X(kDownloadInProgress)                  \
  X(kRemovalInProgress)                   \
  X(kNetworkUnavailable)                  \
  X(kNetworkRequestFailed)                \
  X(kWiFiRequired)                        \
  X(kServiceUnavailable)                  \
  X(kInternalError)                       \
  X(kThrottlingError)                     \
  X(kDependencyServiceError)              \
  X(kMaxConcurrencyError)                 \
  X(kSystemOtherError)                    \
  X(kValidationError)                     \
  X(kContentNotValid)                     \
  X(kAppMetadataNotValid)                 \
  X(kProtocolNotValid)                    \
  X(kAppVersionNotValid)                  \
  X(kEmptyContentList)                    \
  X(kInvalidTrackID)                      \
  X(kInvalidExpirationTime)               \
  X(kInvalidContentDuration)              \
  X(kInvalidBitrate)                      \
  X(kInvalidManifestType)                 \
  X(kInvalidHLSVersion)                   \
  X(kInvalidAnchor)                       \
  X(kUnsupportedUri)                      \
  X(kNoError)                             \
  X(kNetworkRequestCancelled)

#define PLENKOR_SAME_NAME(name) {Error::name, EngineError::name},
constexpr CodeRow kRenumbered[] = {PLENKOR_RENUMBERED_ERROR_CODES(PLENKOR_SAME_NAME)};
#undef PLENKOR_SAME_NAME

// The engine's codes that the host knows only by a broader one.
constexpr CodeRow kFolded[] = {
    {Error::kContentNotFound, EngineError::kContentNotValid},
    {Error::kUnknown, EngineError::kSystemOtherError},
    {Error::kNetworkRequestForbidden, EngineError::kNetworkRequestFailed},
    {Error::kNetworkConnectionLost, EngineError::kNetworkRequestFailed},
    {Error::kPartialContentResponseFailed, EngineError::kNetworkRequestFailed},
    {Error::kCorruption, EngineError::kSystemOtherError},
    {Error::kDownloadActionDidNotComplete, EngineError::kSystemOtherError},
    {Error::kShutdownInProgress, EngineError::kSystemOtherError},
    {Error::kExpired, EngineError::kSystemOtherError},
    {Error::kCompactionTooLarge, EngineError::kSystemOtherError},
};

// Internal code -> public code. Constant data, so it is in place before any
// host call and read from every thread without a lock.
constexpr std::array<int32_t, Error::kCodeCount> makeCodeTable() {
  std::array<int32_t, Error::kCodeCount> table{};
  for (int32_t& entry : table) entry = kNoPublicCode;
#define PLENKOR_SAME_CODE(name, value) table[Error::name] = EngineError::name;
  PLENKOR_SHARED_ERROR_CODES(PLENKOR_SAME_CODE)
#undef PLENKOR_SAME_CODE
  for (const CodeRow& row : kRenumbered) table[row.internal] = row.published;
  for (const CodeRow& row : kFolded) table[row.internal] = row.published;
  return table;
}

constexpr std::array<int32_t, Error::kCodeCount> kCodeTable = makeCodeTable();

// A code added to the engine without a public code, or given two, fails to
// compile here: as many rows as codes, and none left without one.
constexpr bool everyCodeMappedOnce() {
#define PLENKOR_ERROR_COUNT(name, value) +1
  constexpr size_t kRows = 0 PLENKOR_SHARED_ERROR_CODES(PLENKOR_ERROR_COUNT) +
                           sizeof(kRenumbered) / sizeof(CodeRow) +
                           sizeof(kFolded) / sizeof(CodeRow);
#undef PLENKOR_ERROR_COUNT
  if (kRows != static_cast<size_t>(Error::kCodeCount)) return false;
  for (int32_t entry : kCodeTable) {
    if (entry == kNoPublicCode) return false;
  }
  return true;
}
static_assert(everyCodeMappedOnce(), "an internal code has no public code or two");

int32_t publicCode(Error::Code code) {
  const int32_t value = code;
  if (value < 0 || value >= Error::kCodeCount) return EngineError::kUnmappedError;
  return kCodeTable[value];
}

// Scopes 0 to 6 keep their numbers; everything else, success included, is
// reported as kDatabase.
int32_t publicScope(Error::Scope scope) {
  const int32_t value = scope;
  if (value >= Error::kSystemCatastrophic && value <= Error::kDatabase) return value;
  return EngineError::kDatabase;
}

}  // namespace

EngineErrorBase::EngineErrorBase(int32_t code, int32_t scope, std::string description)
    : code(code), scope(scope), description(std::move(description)) {}

EngineErrorBase::~EngineErrorBase() = default;

EngineError::EngineError(int32_t code, int32_t scope, std::string description)
    : EngineErrorBase(code, scope, std::move(description)) {}

EngineError::~EngineError() = default;

EngineError EngineError::fromError(const Error& error) {
  std::string description = error.toString();
  // The public code of a network failure is shared by every transport
  // failure; the kind is what tells the host why it failed.
  if (error.getNetworkError() != Error::NetworkError::kNone) {
    description += ", Platform Network Error: " + error.getNetworkErrorName();
  }
  // A refused fragment carries the status it was refused with: the host
  // tells a server that fails from one that forbids.
  if (error.getCode() == Error::kFragmentRequestFailed && error.getDetail() > 0) {
    description += ", HTTP Status: " + std::to_string(error.getDetail());
  }
  // A failed audio output is named, so that the host says which one.
  if (!error.getSubject().empty() && (error.getCode() == Error::kAudioDeviceUnavailable ||
                                      error.getCode() == Error::kAudioDriverFailure)) {
    description += ", Audio Output: " + error.getSubject();
  }
  return EngineError(publicCode(error.getCode()), publicScope(error.getScope()),
                     std::move(description));
}

bool EngineError::operator==(const EngineError& other) const { return code == other.code; }

bool EngineError::operator!=(const EngineError& other) const { return code != other.code; }

}  // namespace plenkor
