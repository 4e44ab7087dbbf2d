/*
 * Checks what an Error keeps to itself and what it shows, in its texts, in comparisons and in the
 * EngineError made from it by fromError(). An Error carries a code, a detail, a network kind and a
 * subject; the tests set these one after another and look at which texts change. They also feed in
 * numbers that no enumerator has, to fix the fallback names and scopes. The later tests cover the
 * public record as a value: its comparison, copying, moving and named constants.
 */
#include "core/Error.h"

#include <plenkor/EngineError.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>

namespace plenkor {
namespace {

std::string streamed(const Error& error) {
  std::ostringstream out;
  out << error;
  return out.str();
}

// Makes codes from arbitrary numbers, including ones that have no enumerator, so that the
// fallbacks can be reached.
Error::Code codeOf(int value) { return static_cast<Error::Code>(value); }

TEST(Error, StreamFormCarriesTheNetworkKindButNeverTheDetail) {
  // The detail needs more than 32 bits, so storing it in a narrower type would change the value
  // read back below.
  Error error(Error::kNetworkRequestFailed, 1234567890123LL);
  error.setNetworkError(Error::NetworkError::kTimeout);
  EXPECT_EQ(streamed(error),
            "[Error Code::kNetworkRequestFailed, Scope::kSystemTemporary, "
            "Platform Network Error: Timeout]");
  EXPECT_EQ(error.toString(), "Error Code::kNetworkRequestFailed, Scope::kSystemTemporary");
  // Setting the kind keeps the code and the detail.
  EXPECT_EQ(error.getCode(), Error::kNetworkRequestFailed);
  EXPECT_EQ(error.getDetail(), 1234567890123LL);
  EXPECT_EQ(error.getNetworkError(), Error::NetworkError::kTimeout);
}

// The code alone decides success. Neither a negative detail nor a network kind set afterwards
// turns kNoError into an error or shows up in its stream form.
TEST(Error, SuccessStaysSuccessWhateverItCarries) {
  Error success(Error::kNoError, -5);
  success.setNetworkError(Error::NetworkError::kTimeout);
  EXPECT_FALSE(success.isError());
  EXPECT_EQ(streamed(success), "No Error");
  EXPECT_EQ(success.toString(), "Error Code::kNoError, Scope::kUnknown");
  EXPECT_EQ(success.getScope(), Error::kNoScope);
}

TEST(Error, FreshErrorHasNoNetworkKind) {
  const Error error(Error::kStalling);
  EXPECT_EQ(error.getNetworkError(), Error::NetworkError::kNone);
  EXPECT_EQ(error.getDetail(), 0);
  EXPECT_EQ(error.getNetworkErrorName(), "None");
}

// An unnamed code borrows the name kNoError in its texts, so text can't be used to test for
// success; isError() is still true for it. The stream form also differs from real success: it is
// the bracketed text, not "No Error".
TEST(Error, CodesWithoutANameReadAsSuccessYetAreErrors) {
  struct Case {
    int value;
    Error::Scope scope;
  };
  // 89 is the first number after the last code in ErrorTableTest's rows and still has kNoScope;
  // from 90 on, and below 0, the scope is kUnmappedScope. Both scopes read "kUnknown", so only
  // getScope() tells them apart. The two INT32 limits check that extreme numbers take the same
  // fallback.
  const Case cases[] = {{89, Error::kNoScope},
                        {90, Error::kUnmappedScope},
                        {1000, Error::kUnmappedScope},
                        {-1, Error::kUnmappedScope},
                        {INT32_MIN, Error::kUnmappedScope},
                        {INT32_MAX, Error::kUnmappedScope}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const Error error(codeOf(c.value), 0);
    EXPECT_TRUE(error.isError());
    EXPECT_EQ(error.getCodeName(), "kNoError");
    EXPECT_EQ(error.getScope(), c.scope);
    EXPECT_EQ(error.getScopeName(), "kUnknown");
    EXPECT_EQ(error.toString(), "Error Code::kNoError, Scope::kUnknown");
    EXPECT_EQ(streamed(error),
              "[Error Code::kNoError, Scope::kUnknown, Platform Network Error: None]");

    // Unknown internal codes have no public code of their own.
    const EngineError record = EngineError::fromError(error);
    // No row of ErrorTableTest has 78 as its public code, so a host can tell this case from a
    // known one, although the description reads like success.
    EXPECT_EQ(record.code, 78);
    EXPECT_EQ(record.scope, 6);
    EXPECT_EQ(record.description, "Error Code::kNoError, Scope::kUnknown");
  }
}

TEST(Error, NetworkErrorNames) {
  // The kinds 0 to 11 have names. 12, just past the last, and the other numbers outside the range
  // fall back to "None", the same text as for no network kind at all.
  const std::pair<int, const char*> cases[] = {
      {0, "None"},          {1, "Cancelled"},  {2, "BadUrl"},         {3, "HostNotResolved"},
      {4, "ConnectFailed"}, {5, "Timeout"},    {6, "ConnectionLost"}, {7, "NoInternet"},
      {8, "DataDisabled"},  {9, "CallActive"}, {10, "SSLError"},      {11, "Other"},
      {12, "None"},         {-1, "None"},      {INT32_MAX, "None"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    Error error(Error::kNetworkRequestFailed, 0);
    error.setNetworkError(static_cast<Error::NetworkError>(c.first));
    EXPECT_EQ(error.getNetworkErrorName(), c.second);
    EXPECT_EQ(streamed(error), std::string("[Error Code::kNetworkRequestFailed, "
                                           "Scope::kSystemTemporary, Platform Network Error: ") +
                                   c.second + "]");
  }
}

TEST(Error, ComparesByCodeAlone) {
  // Detail and network kind are both set here and differ from those of the errors compared below,
  // so equality can only come from the code. The checks cover a bare code as well as another
  // Error.
  Error lost(Error::kNetworkRequestFailed, 7);
  lost.setNetworkError(Error::NetworkError::kConnectionLost);
  EXPECT_TRUE(lost == Error::kNetworkRequestFailed);
  EXPECT_FALSE(lost != Error::kNetworkRequestFailed);
  EXPECT_TRUE(lost != Error::kNetworkConnectionLost);
  EXPECT_FALSE(lost == Error::kNetworkConnectionLost);

  const Error other(Error::kNetworkRequestFailed, 99);
  EXPECT_TRUE(lost == other);
  EXPECT_FALSE(lost == Error(Error::kNetworkConnectionLost));
}

TEST(Error, DetailChangesNoText) {
  // Two details for one code, one positive and one negative, must give identical texts; the value
  // is still there for getDetail().
  const Error a(Error::kFileOpenFailed, 2);
  const Error b(Error::kFileOpenFailed, -13);
  EXPECT_EQ(a.toString(), b.toString());
  EXPECT_EQ(streamed(a), streamed(b));
  EXPECT_EQ(b.getDetail(), -13);
}

// Three internal codes map to 51, and the records compare equal even though partial has scope 5
// and the others scope 1. Whoever needs the scope must read it separately.
TEST(EngineError, RecordsShareAPublicCodeAndCompareByItAlone) {
  const EngineError failed = EngineError::fromError(Error(Error::kNetworkRequestFailed));
  const EngineError partial = EngineError::fromError(Error(Error::kPartialContentResponseFailed));
  const EngineError lost = EngineError::fromError(Error(Error::kNetworkConnectionLost));
  EXPECT_EQ(failed.code, 51);
  EXPECT_EQ(partial.code, 51);
  EXPECT_EQ(failed.scope, 1);
  EXPECT_EQ(partial.scope, 5);
  EXPECT_TRUE(failed == partial);
  EXPECT_TRUE(failed == lost);
  EXPECT_FALSE(failed != lost);

  // Same code, but another scope and text: still equal. The next check turns it round: the same
  // scope and text with code 52 are unequal.
  const EngineError handMade(51, 0, "something else");
  EXPECT_TRUE(handMade == failed);
  EXPECT_TRUE(EngineError(52, 1, failed.description) != failed);
}

// Every transport failure shares one public code: the host learns the kind
// from the description. The detail stays inside.
TEST(EngineError, TheNetworkKindIsCarriedOverAndTheDetailIsNot) {
  // The 42 must not appear in the description. That differs from kFragmentRequestFailed, whose
  // detail is shown as the HTTP status.
  Error error(Error::kNetworkRequestFailed, 42);
  error.setNetworkError(Error::NetworkError::kHostNotResolved);
  const EngineError record = EngineError::fromError(error);
  EXPECT_EQ(record.code, EngineError::kNetworkRequestFailed);
  EXPECT_EQ(record.description,
            "Error Code::kNetworkRequestFailed, Scope::kSystemTemporary, Platform Network Error: "
            "HostNotResolved");
}

TEST(EngineError, AFailedAudioOutputIsNamedInTheRecord) {
  Error lost(Error::kAudioDeviceUnavailable);
  lost.setSubject("alsa:default");
  // The subject is read from a copy, so it has to survive copying an Error before it can reach the
  // record.
  const Error copy = lost;
  EXPECT_EQ(copy.getSubject(), "alsa:default");
  EXPECT_EQ(EngineError::fromError(copy).description,
            "Error Code::kAudioDeviceUnavailable, Scope::kSystemCatastrophic, Audio Output: "
            "alsa:default");
  // Without an output, or for another code, the record reads as before.
  EXPECT_EQ(EngineError::fromError(Error(Error::kAudioDeviceUnavailable)).description,
            "Error Code::kAudioDeviceUnavailable, Scope::kSystemCatastrophic");
  // A subject set on a different code is ignored by fromError(), and the description stays the
  // plain one.
  Error other(Error::kFileWrite);
  other.setSubject("alsa:default");
  EXPECT_EQ(EngineError::fromError(other).description, "Error Code::kFileWrite, Scope::kTrack");
}

TEST(EngineError, CopiesAndMovesAsAValue) {
  EngineError original = EngineError::fromError(Error(Error::kFileWrite));
  EngineError copy = original;
  EXPECT_EQ(copy.code, 74);
  EXPECT_EQ(copy.scope, 2);
  EXPECT_EQ(copy.description, "Error Code::kFileWrite, Scope::kTrack");

  // Only the target is examined; the moved-from record's text is unspecified from here on. The
  // copy was made before the move and is used for the rest of the test.
  EngineError moved = std::move(original);
  EXPECT_EQ(moved.description, "Error Code::kFileWrite, Scope::kTrack");

  EngineError assigned(0, 0, "");
  assigned = copy;
  EXPECT_EQ(assigned.code, 74);
  EXPECT_EQ(assigned.description, copy.description);

  // Usable through its base, as the listeners' interfaces may hold it.
  const EngineErrorBase& base = copy;
  EXPECT_EQ(base.code, 74);
}

TEST(EngineError, PublicNamesMatchTheNumbersTheHostSees) {
  EXPECT_EQ(EngineError::fromError(Error(Error::kNoError)).code, EngineError::kNoError);
  EXPECT_EQ(EngineError::kNoError, 73);
  EXPECT_EQ(EngineError::fromError(Error(Error::kUnknownMarketplace)).code,
            EngineError::kUnknownMarketplace);
  // The constant's name differs from the internal one because kContentNotFound has no public code
  // of its own and is reported as kContentNotValid.
  EXPECT_EQ(EngineError::fromError(Error(Error::kContentNotFound)).code,
            EngineError::kContentNotValid);
  EXPECT_EQ(EngineError::fromError(Error(Error::kCorruption)).code, EngineError::kSystemOtherError);
  // Success has no scope internally, yet its public record carries kDatabase, so a host must judge
  // success by the code and not by the scope.
  EXPECT_EQ(EngineError::fromError(Error(Error::kNoError)).scope, EngineError::kDatabase);
}

}  // namespace
}  // namespace plenkor
