/*
 * Checks how a PSSH reads its group id and its expiry text. The group id cases fix which kind and
 * territory come out and when a message is logged. The expiry tests compare parseExpiry with the
 * date library on texts that both accept, and then list texts that must be refused with an
 * exception.
 */
#include "formats/PSSH.h"

#include "core/Log.h"
#include "support/LogCapture.h"
#include "support/LogLevelGuard.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <gtest/gtest.h>

#include <exception>
#include <string>

namespace plenkor {
namespace {

// The territory is the text after the last colon, or the whole id if there is none:
// "TOLMIR_CONTENT:" gives an empty one. An id whose kind is not recognised, such as the lower-case
// "quendral_content:US", keeps its whole text as the kind and is logged once.
TEST(PSSHTest, GroupIdsNameTierAndTerritory) {
  struct Case {
    const char* groupId;
    const char* kind;
    const char* territory;
    bool unknown;
  };
  const Case cases[] = {
      {"prefix:VESKA_CONTENT:DE", "VESKA_CONTENT", "DE", false},
      {"QUENDRAL_CONTENT-VESKA_CONTENT:FR", "VESKA_CONTENT", "FR", false},
      {"quendral_content:US", "quendral_content:US", "US", true},
      {"TOLMIR_CONTENT", "TOLMIR_CONTENT", "TOLMIR_CONTENT", false},
      {"TOLMIR_CONTENT:", "TOLMIR_CONTENT", "", false},
      {"", "", "", false},
  };
  LogLevelGuard level;
  // At a stricter level the message about an unknown id could be dropped, and the count below
  // would then be 0.
  Log::instance().setLogLevel(PlayerLogLevel::Trace);
  for (const Case& each : cases) {
    SCOPED_TRACE(each.groupId);
    // A new capture per case keeps messages of earlier ids out of the count.
    LogCapture log;
    const PSSH pssh("AAAA", each.groupId, "");
    EXPECT_EQ(pssh.getData(), "AAAA");
    EXPECT_EQ(pssh.getGroupKind(), each.kind);
    EXPECT_EQ(pssh.getTerritory(), each.territory);
    EXPECT_TRUE(pssh.getExpiry().is_not_a_date_time());
    EXPECT_EQ(log.containing(std::string("Unknown group id: ") + each.groupId).size(),
              each.unknown ? 1u : 0u);
  }
}

TEST(PSSHTest, ExpiryTexts) {
  const boost::posix_time::ptime expected(boost::gregorian::date(2019, 5, 1),
                                          boost::posix_time::time_duration(10, 20, 30));
  EXPECT_EQ(PSSH("", "", "2019-05-01T10:20:30Z").getExpiry(), expected);
  EXPECT_EQ(PSSH("", "", "2019-05-01T10:20:30").getExpiry(), expected);
  EXPECT_EQ(PSSH("", "", "2019-05-01T10:20:30").getExpiry(),
            PSSH::parseExpiry("2019-05-01T10:20:30Z"));
  // A day that February lacks, a month 13 and plain words: the exception must leave the
  // constructor.
  for (const char* bad : {"2019-02-30T00:00:00Z", "2019-13-01T00:00:00", "soon"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(PSSH("", "", bad), std::exception);
  }
  EXPECT_EQ(PSSH("A", "g:TOLMIR_CONTENT:US", ""), PSSH("A", "g:TOLMIR_CONTENT:US", ""));
  EXPECT_NE(PSSH("A", "", ""), PSSH("B", "", ""));
}

// The expiry is the time the date library reads from the same ISO extended
// text, to the microsecond.
TEST(PSSHTest, ExpiryIsTheDateLibrarysReadingOfTheText) {
  // The texts include a leap day, a time before 1970, the date library's first and last dates, and
  // nine fraction digits, more than microseconds can hold.
  const char* const texts[] = {
      "2019-05-01T10:20:30",        "2030-01-02T09:05:07",        "2019-05-01T10:20:30.5",
      "2019-05-01T10:20:30.250",    "2019-05-01T10:20:30.123456", "2019-05-01T10:20:30.123456789",
      "2024-02-29T23:59:59.999999", "1400-01-01T00:00:00",        "1969-12-31T23:59:59.999",
      "9999-12-31T23:59:59",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    const boost::posix_time::ptime library = boost::posix_time::from_iso_extended_string(text);
    EXPECT_EQ(PSSH::parseExpiry(text), library);
    EXPECT_EQ(PSSH::parseExpiry(std::string(text) + "Z"), library);
  }
}

TEST(PSSHTest, ExpiryTextsOfAnotherShapeAreRefused) {
  // Each text misses the accepted shape or range in one way: an offset in place of Z, a lower-case
  // letter, stray spaces, a missing digit or field, an hour of 24. The last two literals join into
  // one text whose seconds run to 23 digits, too many for a 64-bit number.
  const char* const texts[] = {
      "2019-05-01T10:20:30+02:00",
      "2019-05-01T10:20:30-0100",
      "2019-05-01T10:20:30z",
      "2019-05-01 10:20:30",
      "2019-05-01t10:20:30",
      "2019-05-01T10:20:30,5",
      " 2019-05-01T10:20:30Z",
      "2019-05-01T10:20:30Z ",
      "2019-05-01T10:20:30ZZ",
      "2019-05-01T10:20:30.",
      "2019-5-01T10:20:30",
      "2019-05-01T10:20",
      "2019-05-01",
      "2019-05-01T24:00:00",
      "2019-05-01T10:60:00",
      "2019-05-01T10:20:60",
      "1399-12-31T23:59:59Z",
      "2019-05-01T10:20:30"
      "000000000000000000001",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    EXPECT_THROW(PSSH::parseExpiry(text), std::out_of_range);
  }
}

}  // namespace
}  // namespace plenkor
