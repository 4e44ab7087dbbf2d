/*
 * Builds PSSH values from data, a group id and an expiry text, and checks the group kind,
 * territory and expiry read from them, and their equality. The group id rows run at Trace level
 * with a fresh log capture per row, so the warning about an unknown id is counted along with the
 * parsed fields.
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

TEST(PSSHTest, GroupIdsNameTierAndTerritory) {
  struct Case {
    const char* groupId;
    const char* kind;
    const char* territory;
    bool unknown;
  };
  // The expected territory is the text after the last colon, or the whole id when it has no colon.
  // Kinds are matched by case: "quendral_content:US" counts as unknown and keeps its whole id as
  // the kind.
  const Case cases[] = {
      {"prefix:VESKA_CONTENT:DE", "VESKA_CONTENT", "DE", false},
      {"QUENDRAL_CONTENT-VESKA_CONTENT:FR", "VESKA_CONTENT", "FR", false},
      {"quendral_content:US", "quendral_content:US", "US", true},
      {"TOLMIR_CONTENT", "TOLMIR_CONTENT", "TOLMIR_CONTENT", false},
      {"TOLMIR_CONTENT:", "TOLMIR_CONTENT", "", false},
      {"", "", "", false},
  };
  LogLevelGuard level;
  Log::instance().setLogLevel(PlayerLogLevel::Trace);
  for (const Case& each : cases) {
    SCOPED_TRACE(each.groupId);
    LogCapture log;
    const PSSH pssh("AAAA", each.groupId, "");
    EXPECT_EQ(pssh.getData(), "AAAA");
    EXPECT_EQ(pssh.getGroupKind(), each.kind);
    EXPECT_EQ(pssh.getTerritory(), each.territory);
    EXPECT_TRUE(pssh.getExpiry().is_not_a_date_time());
    EXPECT_EQ(log.containing(std::string("Unknown group id: ") + each.groupId).size(), each.unknown ? 1u : 0u);
  }
}

TEST(PSSHTest, ExpiryTexts) {
  const boost::posix_time::ptime expected(boost::gregorian::date(2019, 5, 1),
                                          boost::posix_time::time_duration(10, 20, 30));
  EXPECT_EQ(PSSH("", "", "2019-05-01T10:20:30Z").getExpiry(), expected);
  EXPECT_EQ(PSSH("", "", "2019-05-01T10:20:30").getExpiry(), expected);
  EXPECT_EQ(PSSH("", "", "2019-05-01T10:20:30").getExpiry(), PSSH::parseExpiry("2019-05-01T10:20:30Z"));
  // A day that February lacks, a thirteenth month and plain words must throw from the constructor.
  for (const char* bad : {"2019-02-30T00:00:00Z", "2019-13-01T00:00:00", "soon"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(PSSH("", "", bad), std::exception);
  }
  EXPECT_EQ(PSSH("A", "g:TOLMIR_CONTENT:US", ""), PSSH("A", "g:TOLMIR_CONTENT:US", ""));
  EXPECT_NE(PSSH("A", "", ""), PSSH("B", "", ""));
}

}  // namespace
}  // namespace plenkor
