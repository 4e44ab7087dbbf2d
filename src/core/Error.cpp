/*
 * Turns an Error's numeric code, scope and network failure kind into names for logs. The name and
 * scope tables are built at compile time from the same X lists that declare the enums, and
 * static_asserts stop the build when a code lacks a name or a scope. The getters range-check a
 * value before indexing, so a number outside the enum gets a fallback. Printing goes through
 * toString(), which joins the code name and the scope name.
 */
#include "core/Error.h"

#include <array>
#include <cstddef>
#include <ostream>
#include <utility>

namespace plenkor {

namespace {

// Each code's value indexes its name: the lists count from 0 without a gap,
// so a value shared by two codes or left out fails to compile.
constexpr int32_t kCodeCount = Error::kCodeCount;
#define PLENKOR_ERROR_COUNT(name, value) +1
// Every list entry expands to +1, so this is the number of scopes in the X list. kNoScope and
// kUnmappedScope are declared outside that list and are not counted.
constexpr int kScopeCount = 0 PLENKOR_SHARED_ERROR_SCOPES(PLENKOR_ERROR_COUNT);
#undef PLENKOR_ERROR_COUNT
constexpr int kScopedCount = kCodeCount + 1;  // the value after the last code has a scope too

template <size_t N>
constexpr bool everyNameSet(const std::array<const char*, N>& names) {
  // An entry is null only if no code wrote to it. With as many slots as codes, two codes sharing a
  // value must leave another slot null, and a value past the end is an out-of-bounds write, which
  // a constant expression rejects.
  for (const char* name : names) {
    if (name == nullptr) return false;
  }
  return true;
}

#define PLENKOR_ERROR_NAME(name, value) names[value] = #name;

constexpr std::array<const char*, kCodeCount> makeCodeNames() {
  std::array<const char*, kCodeCount> names{};
  PLENKOR_SHARED_ERROR_CODES(PLENKOR_ERROR_NAME)
  PLENKOR_INTERNAL_ERROR_CODES(PLENKOR_ERROR_NAME)
  return names;
}

constexpr std::array<const char*, kScopeCount> makeScopeNames() {
  std::array<const char*, kScopeCount> names{};
  PLENKOR_SHARED_ERROR_SCOPES(PLENKOR_ERROR_NAME)
  return names;
}

#undef PLENKOR_ERROR_NAME

constexpr std::array<const char*, kCodeCount> kCodeNames = makeCodeNames();
constexpr std::array<const char*, kScopeCount> kScopeNames = makeScopeNames();
static_assert(everyNameSet(kCodeNames), "the codes leave a gap or share a value");
static_assert(everyNameSet(kScopeNames), "the scopes leave a gap or share a value");

// Constant data: ready before any code of the library runs and read from
// every thread without a lock.
constexpr std::array<Error::Scope, kScopedCount> makeScopeTable() {
  std::array<Error::Scope, kScopedCount> table{};
  // Starts from the marker that everyScopeSet() looks for, so a code missed by the ranges below
  // stops the build instead of reading as scope 0.
  for (Error::Scope& scope : table) scope = Error::kUnmappedScope;
  auto fill = [&table](int first, int last, Error::Scope scope) {
    for (int code = first; code <= last; ++code) table[code] = scope;
  };
  // Ranges go by numeric value with both ends included, so a code renumbered into a range silently
  // takes that range's scope. The later ranges start at 33, which leaves 0 to 32 to this one and
  // the next.
  fill(Error::kAudioDeviceUnavailable, Error::kInvalidConfiguration, Error::kSystemCatastrophic);
  fill(Error::kFileFormat, Error::kContentRefreshRequired, Error::kTrack);
  fill(Error::kNotAuthenticated, Error::kMultipleContentRequestNotSupported, Error::kStreaming);
  fill(Error::kUnknownMarketplace, Error::kRetryFailure, Error::kStreamingCategory);
  fill(Error::kDeviceNotEligible, Error::kDeviceNotEligible, Error::kStreaming);
  fill(Error::kDownloadInProgress, Error::kSystemOtherError, Error::kSystemTemporary);
  fill(Error::kValidationError, Error::kUnsupportedUri, Error::kAction);
  fill(Error::kNoError, Error::kUnknown, Error::kNoScope);
  fill(Error::kNetworkRequestForbidden, Error::kNetworkConnectionLost, Error::kSystemTemporary);
  fill(Error::kPartialContentResponseFailed, Error::kPartialContentResponseFailed, Error::kAction);
  fill(Error::kCorruption, Error::kCompactionTooLarge, Error::kDatabase);
  fill(kCodeCount, kCodeCount, Error::kNoScope);  // the value after the last code, unnamed
  return table;
}

constexpr std::array<Error::Scope, kScopedCount> kScopeTable = makeScopeTable();

constexpr bool everyScopeSet() {
  for (Error::Scope scope : kScopeTable) {
    if (scope == Error::kUnmappedScope) return false;
  }
  return true;
}
static_assert(everyScopeSet(), "a code has no scope");

// Indexed by NetworkError value, for example 10 for "SSLError", so the order must follow that
// enum.
constexpr std::array<const char*, 12> kNetworkErrorNames = {
    "None",           "Cancelled",  "BadUrl",       "HostNotResolved", "ConnectFailed", "Timeout",
    "ConnectionLost", "NoInternet", "DataDisabled", "CallActive",      "SSLError",      "Other",
};

}  // namespace

Error::Scope Error::getScope() const {
  const int32_t code = mCode;
  // The bound is one higher than in getCodeName(): 89 has a scope here but no name there.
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

const std::string& Error::getSubject() const {
  // Static, so the reference returned for a missing subject stays valid after the call.
  static const std::string kNone;
  return mSubject ? *mSubject : kNone;
}

void Error::setSubject(std::string subject) {
  // Replaces the pointer and never edits the shared string, so copies made earlier keep their
  // subject.
  mSubject = subject.empty() ? nullptr : std::make_shared<const std::string>(std::move(subject));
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
