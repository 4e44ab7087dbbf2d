#include <plenkor/EngineError.h>

#include "core/Error.h"

#include <array>
#include <string>
#include <utility>

namespace plenkor {

namespace {

constexpr int kInternalCodeCount = 89;  // internal codes 0 to 88

// Internal code -> public code. Constant data, so it is in place before any
// host call and read from every thread without a lock.
constexpr std::array<int32_t, kInternalCodeCount> makeCodeTable() {
  std::array<int32_t, kInternalCodeCount> table{};
  auto shift = [&table](int first, int last, int by) {
    for (int code = first; code <= last; ++code) table[code] = code - by;
  };
  auto fill = [&table](int first, int last, int32_t publicCode) {
    for (int code = first; code <= last; ++code) table[code] = publicCode;
  };
  shift(Error::kAudioDeviceUnavailable, Error::kFragmentRequestFailed, 0);
  table[Error::kFileWrite] = EngineError::kFileWrite;
  table[Error::kStorageFull] = EngineError::kStorageFull;
  table[Error::kContentRefreshRequired] = EngineError::kContentRefreshRequired;
  shift(Error::kNotAuthenticated, Error::kRetryFailure, 3);
  table[Error::kDeviceNotEligible] = EngineError::kDeviceNotEligible;
  shift(Error::kDownloadInProgress, Error::kEmptyContentList, 4);
  table[Error::kContentNotFound] = EngineError::kContentNotValid;
  shift(Error::kInvalidTrackID, Error::kNoError, 5);
  table[Error::kUnknown] = EngineError::kSystemOtherError;
  fill(Error::kNetworkRequestForbidden, Error::kPartialContentResponseFailed,
       EngineError::kNetworkRequestFailed);
  table[Error::kNetworkRequestCancelled] = EngineError::kNetworkRequestCancelled;
  fill(Error::kCorruption, Error::kCompactionTooLarge, EngineError::kSystemOtherError);
  return table;
}

constexpr std::array<int32_t, kInternalCodeCount> kCodeTable = makeCodeTable();

int32_t publicCode(Error::Code code) {
  const int32_t value = code;
  if (value < 0 || value >= kInternalCodeCount) return EngineError::kUnmappedError;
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
  return EngineError(publicCode(error.getCode()), publicScope(error.getScope()),
                     std::move(description));
}

bool EngineError::operator==(const EngineError& other) const { return code == other.code; }

bool EngineError::operator!=(const EngineError& other) const { return code != other.code; }

}  // namespace plenkor
