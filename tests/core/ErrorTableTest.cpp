// Every internal code against its names, texts and public record.
#include "core/Error.h"

#include <plenkor/EngineError.h>

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

namespace plenkor {
namespace {

// One internal code with the values expected of it, written as plain numbers and literals and not
// taken from Error. A renumbered enumerator or a changed name therefore shows up as a mismatch
// instead of moving the expectation along with it.
struct CodeRow {
  Error::Code code;
  // The number the enumerator must have. An enumerator inserted in the middle of an implicitly
  // numbered enum would shift the ones after it, and their rows would fail on this value.
  int value;
  // Serves three times: as the expected code name, as part of the expected description, and as the
  // trace label that tells which row failed.
  const char* name;
  // The internal scope's number. It runs from 0 to 7 here, and only kNoError and kUnknown have 7.
  int scope;
  const char* scopeName;
  // Equals value for 0 to 29 only, then the two numberings part: 30 becomes 74, while 33 becomes
  // 30. Several internal codes may share one public code: kContentNotValid and kContentNotFound
  // both give 60, and 55, 80, 82 and 83 all give 51.
  int publicCode;
  // The same as the internal scope for 0 to 6. Scope 7 has no public counterpart in these rows and
  // becomes 6, so kNoError and kUnknown share the public scope of the kDatabase codes.
  int publicScope;
};

// Rows stand in the order of their values, one for each value. A new internal code needs a row
// here, and the size and the last value asserted after the loop must grow with it.
const CodeRow kRows[] = {
    {Error::kAudioDeviceUnavailable, 0, "kAudioDeviceUnavailable", 0, "kSystemCatastrophic", 0, 0},
    {Error::kEngineNotInitialized, 1, "kEngineNotInitialized", 0, "kSystemCatastrophic", 1, 0},
    {Error::kOutOfMemoryError, 2, "kOutOfMemoryError", 0, "kSystemCatastrophic", 2, 0},
    {Error::kAudioDriverFailure, 3, "kAudioDriverFailure", 0, "kSystemCatastrophic", 3, 0},
    {Error::kInvalidConfiguration, 4, "kInvalidConfiguration", 0, "kSystemCatastrophic", 4, 0},
    {Error::kFileFormat, 5, "kFileFormat", 2, "kTrack", 5, 2},
    {Error::kFilePermission, 6, "kFilePermission", 2, "kTrack", 6, 2},
    {Error::kFileOpenFailed, 7, "kFileOpenFailed", 2, "kTrack", 7, 2},
    {Error::kFileSeekFailed, 8, "kFileSeekFailed", 2, "kTrack", 8, 2},
    {Error::kFileReadFailed, 9, "kFileReadFailed", 2, "kTrack", 9, 2},
    {Error::kFileException, 10, "kFileException", 2, "kTrack", 10, 2},
    {Error::kUnrecognizedResponseStructure, 11, "kUnrecognizedResponseStructure", 2, "kTrack", 11,
     2},
    {Error::kJSONParseError, 12, "kJSONParseError", 2, "kTrack", 12, 2},
    {Error::kContentNotAvailable, 13, "kContentNotAvailable", 2, "kTrack", 13, 2},
    {Error::kStalling, 14, "kStalling", 2, "kTrack", 14, 2},
    {Error::kManifestParsingFailed, 15, "kManifestParsingFailed", 2, "kTrack", 15, 2},
    {Error::kManifestFetchFailed, 16, "kManifestFetchFailed", 2, "kTrack", 16, 2},
    {Error::kEmptyManifestList, 17, "kEmptyManifestList", 2, "kTrack", 17, 2},
    {Error::kManifestExpired, 18, "kManifestExpired", 2, "kTrack", 18, 2},
    {Error::kDecodeFailed, 19, "kDecodeFailed", 2, "kTrack", 19, 2},
    {Error::kFragmentBuilderFailed, 20, "kFragmentBuilderFailed", 2, "kTrack", 20, 2},
    {Error::kFragmentBuilderInitFailed, 21, "kFragmentBuilderInitFailed", 2, "kTrack", 21, 2},
    {Error::kFragmentNotBuilt, 22, "kFragmentNotBuilt", 2, "kTrack", 22, 2},
    {Error::kAVCodecFailed, 23, "kAVCodecFailed", 2, "kTrack", 23, 2},
    {Error::kAudioStreamNotFound, 24, "kAudioStreamNotFound", 2, "kTrack", 24, 2},
    {Error::kDRMSessionNotInitialized, 25, "kDRMSessionNotInitialized", 2, "kTrack", 25, 2},
    {Error::kDRMSessionExpired, 26, "kDRMSessionExpired", 2, "kTrack", 26, 2},
    {Error::kDRMDecryptionFailed, 27, "kDRMDecryptionFailed", 2, "kTrack", 27, 2},
    {Error::kDRMLicenseAcquisitionFailed, 28, "kDRMLicenseAcquisitionFailed", 2, "kTrack", 28, 2},
    {Error::kFragmentRequestFailed, 29, "kFragmentRequestFailed", 2, "kTrack", 29, 2},
    {Error::kFileWrite, 30, "kFileWrite", 2, "kTrack", 74, 2},
    {Error::kStorageFull, 31, "kStorageFull", 2, "kTrack", 75, 2},
    {Error::kContentRefreshRequired, 32, "kContentRefreshRequired", 2, "kTrack", 76, 2},
    {Error::kNotAuthenticated, 33, "kNotAuthenticated", 3, "kStreaming", 30, 3},
    {Error::kBadRequest, 34, "kBadRequest", 3, "kStreaming", 31, 3},
    {Error::kCustomerNotValid, 35, "kCustomerNotValid", 3, "kStreaming", 32, 3},
    {Error::kDeviceNotValid, 36, "kDeviceNotValid", 3, "kStreaming", 33, 3},
    {Error::kClientNotValid, 37, "kClientNotValid", 3, "kStreaming", 34, 3},
    {Error::kMaxContentLimit, 38, "kMaxContentLimit", 3, "kStreaming", 35, 3},
    {Error::kStreamingStatusInvalid, 39, "kStreamingStatusInvalid", 3, "kStreaming", 36, 3},
    {Error::kMultipleContentRequestNotSupported, 40, "kMultipleContentRequestNotSupported", 3,
     "kStreaming", 37, 3},
    {Error::kUnknownMarketplace, 41, "kUnknownMarketplace", 4, "kStreamingCategory", 38, 4},
    {Error::kDeviceNotAuthorized, 42, "kDeviceNotAuthorized", 4, "kStreamingCategory", 39, 4},
    {Error::kDeviceIDMismatch, 43, "kDeviceIDMismatch", 4, "kStreamingCategory", 40, 4},
    {Error::kUnsupportedDeviceType, 44, "kUnsupportedDeviceType", 4, "kStreamingCategory", 41, 4},
    {Error::kContentNotEligible, 45, "kContentNotEligible", 4, "kStreamingCategory", 42, 4},
    {Error::kCustomerNotEligible, 46, "kCustomerNotEligible", 4, "kStreamingCategory", 43, 4},
    {Error::kVexlUnknownError, 47, "kVexlUnknownError", 4, "kStreamingCategory", 44, 4},
    {Error::kAccountNotFound, 48, "kAccountNotFound", 4, "kStreamingCategory", 45, 4},
    {Error::kRequiredCookiesMissing, 49, "kRequiredCookiesMissing", 4, "kStreamingCategory", 46, 4},
    {Error::kRetryFailure, 50, "kRetryFailure", 4, "kStreamingCategory", 47, 4},
    {Error::kDeviceNotEligible, 51, "kDeviceNotEligible", 3, "kStreaming", 77, 3},
    {Error::kDownloadInProgress, 52, "kDownloadInProgress", 1, "kSystemTemporary", 48, 1},
    {Error::kRemovalInProgress, 53, "kRemovalInProgress", 1, "kSystemTemporary", 49, 1},
    {Error::kNetworkUnavailable, 54, "kNetworkUnavailable", 1, "kSystemTemporary", 50, 1},
    {Error::kNetworkRequestFailed, 55, "kNetworkRequestFailed", 1, "kSystemTemporary", 51, 1},
    {Error::kWiFiRequired, 56, "kWiFiRequired", 1, "kSystemTemporary", 52, 1},
    {Error::kServiceUnavailable, 57, "kServiceUnavailable", 1, "kSystemTemporary", 53, 1},
    {Error::kInternalError, 58, "kInternalError", 1, "kSystemTemporary", 54, 1},
    {Error::kThrottlingError, 59, "kThrottlingError", 1, "kSystemTemporary", 55, 1},
    {Error::kDependencyServiceError, 60, "kDependencyServiceError", 1, "kSystemTemporary", 56, 1},
    {Error::kMaxConcurrencyError, 61, "kMaxConcurrencyError", 1, "kSystemTemporary", 57, 1},
    {Error::kSystemOtherError, 62, "kSystemOtherError", 1, "kSystemTemporary", 58, 1},
    {Error::kValidationError, 63, "kValidationError", 5, "kAction", 59, 5},
    {Error::kContentNotValid, 64, "kContentNotValid", 5, "kAction", 60, 5},
    {Error::kAppMetadataNotValid, 65, "kAppMetadataNotValid", 5, "kAction", 61, 5},
    {Error::kProtocolNotValid, 66, "kProtocolNotValid", 5, "kAction", 62, 5},
    {Error::kAppVersionNotValid, 67, "kAppVersionNotValid", 5, "kAction", 63, 5},
    {Error::kEmptyContentList, 68, "kEmptyContentList", 5, "kAction", 64, 5},
    {Error::kContentNotFound, 69, "kContentNotFound", 5, "kAction", 60, 5},
    {Error::kInvalidTrackID, 70, "kInvalidTrackID", 5, "kAction", 65, 5},
    {Error::kInvalidExpirationTime, 71, "kInvalidExpirationTime", 5, "kAction", 66, 5},
    {Error::kInvalidContentDuration, 72, "kInvalidContentDuration", 5, "kAction", 67, 5},
    {Error::kInvalidBitrate, 73, "kInvalidBitrate", 5, "kAction", 68, 5},
    {Error::kInvalidManifestType, 74, "kInvalidManifestType", 5, "kAction", 69, 5},
    {Error::kInvalidHLSVersion, 75, "kInvalidHLSVersion", 5, "kAction", 70, 5},
    {Error::kInvalidAnchor, 76, "kInvalidAnchor", 5, "kAction", 71, 5},
    {Error::kUnsupportedUri, 77, "kUnsupportedUri", 5, "kAction", 72, 5},
    {Error::kNoError, 78, "kNoError", 7, "kUnknown", 73, 6},
    {Error::kUnknown, 79, "kUnknown", 7, "kUnknown", 58, 6},
    {Error::kNetworkRequestForbidden, 80, "kNetworkRequestForbidden", 1, "kSystemTemporary", 51, 1},
    {Error::kNetworkRequestCancelled, 81, "kNetworkRequestCancelled", 1, "kSystemTemporary", 79, 1},
    {Error::kNetworkConnectionLost, 82, "kNetworkConnectionLost", 1, "kSystemTemporary", 51, 1},
    {Error::kPartialContentResponseFailed, 83, "kPartialContentResponseFailed", 5, "kAction", 51,
     5},
    {Error::kCorruption, 84, "kCorruption", 6, "kDatabase", 58, 6},
    {Error::kDownloadActionDidNotComplete, 85, "kDownloadActionDidNotComplete", 6, "kDatabase", 58,
     6},
    {Error::kShutdownInProgress, 86, "kShutdownInProgress", 6, "kDatabase", 58, 6},
    {Error::kExpired, 87, "kExpired", 6, "kDatabase", 58, 6},
    {Error::kCompactionTooLarge, 88, "kCompactionTooLarge", 6, "kDatabase", 58, 6},
};

// Goes through operator<<, whose text differs from toString(): it adds brackets and the network
// kind, and has a wording of its own for success.
std::string printed(const Error& error) {
  std::ostringstream out;
  out << error;
  return out.str();
}

// Builds an Error from each row and checks it in two stages: first what the Error itself answers,
// then the EngineError that fromError() makes of it. The checks are EXPECTs, so one bad row
// doesn't hide the rows after it.
TEST(ErrorTable, EveryCodeHasItsNamesTextsAndPublicRecord) {
  // Collects distinct values, so a number used in two rows counts once and leaves the set smaller
  // than the table.
  std::set<int> seen;
  for (const CodeRow& row : kRows) {
    // The checks below are shared by all rows; without this label a failure would give the line
    // but not the code it was about.
    SCOPED_TRACE(row.name);
    seen.insert(row.value);
    // The detail is 0 and no network kind is set, so nothing extra may enter the texts. With a
    // status such as 500 as its detail, the kFragmentRequestFailed row would get a longer public
    // description than the one built below.
    const Error error(row.code, 0);
    // The one text expected in three places: from toString(), inside the brackets of the stream
    // form, and as the public description. For kStalling it is "Error Code::kStalling,
    // Scope::kTrack".
    const std::string description =
        std::string("Error Code::") + row.name + ", Scope::" + row.scopeName;

    // Ties the enumerator to its written number, which the rows' order and the count after the
    // loop rely on.
    EXPECT_EQ(static_cast<int>(error.getCode()), row.value);
    EXPECT_EQ(error.getCodeName(), row.name);
    EXPECT_EQ(static_cast<int>(error.getScope()), row.scope);
    EXPECT_EQ(error.getScopeName(), row.scopeName);
    EXPECT_EQ(error.toString(), description);
    // Success is the exception in the stream form alone. kNoError prints "No Error" here, while
    // its toString() still gives "Error Code::kNoError, Scope::kUnknown".
    EXPECT_EQ(printed(error), row.code == Error::kNoError
                                  ? std::string("No Error")
                                  : "[" + description + ", Platform Network Error: None]");
    // Only kNoError counts as success. kUnknown has the same scope number and scope name, yet is
    // an error, so the scope can't be used to tell the two apart.
    EXPECT_EQ(error.isError(), row.code != Error::kNoError);

    // The translation to the numbers a host sees. For kFileWrite, code 30 in scope 2 must come out
    // as code 74 in scope 2.
    const EngineError record = EngineError::fromError(error);
    EXPECT_EQ(record.code, row.publicCode);
    EXPECT_EQ(record.scope, row.publicScope);
    // The description keeps the internal names even where public codes merge. Codes 64 and 69 both
    // arrive as 60, but one text says kContentNotValid and the other kContentNotFound.
    EXPECT_EQ(record.description, description);
  }
  // The table covers 0 to 88 without gaps.
  ASSERT_EQ(seen.size(), 89u);
  // Given 89 distinct integers, a smallest of 0 and a largest of 88 leave no room for a gap. The
  // size is asserted first because reading the ends of an empty set would be undefined.
  EXPECT_EQ(*seen.begin(), 0);
  EXPECT_EQ(*seen.rbegin(), 88);
}

// The host tells a failing server from a forbidding one by the status a
// refused fragment names; other codes' details are not the host's.
TEST(ErrorTable, ARefusedFragmentsPublicRecordNamesItsStatus) {
  // For this code the detail is the HTTP status, and it is appended to the usual description: 500
  // gives the suffix ", HTTP Status: 500".
  EXPECT_EQ(EngineError::fromError(Error(Error::kFragmentRequestFailed, 500)).description,
            "Error Code::kFragmentRequestFailed, Scope::kTrack, HTTP Status: 500");
  // Without a detail there is no status to name, so the suffix is left out entirely instead of
  // showing a 0.
  EXPECT_EQ(EngineError::fromError(Error(Error::kFragmentRequestFailed)).description,
            "Error Code::kFragmentRequestFailed, Scope::kTrack");
  // The 5 is a detail of another kind of failure. Shown as a status it would mislead the host, so
  // the text must not mention HTTP at all.
  EXPECT_EQ(EngineError::fromError(Error(Error::kFileReadFailed, 5)).description.find("HTTP"),
            std::string::npos);
}

}  // namespace
}  // namespace plenkor
