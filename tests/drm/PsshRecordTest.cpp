/*
 * Checks how a PSSH record reads its group id and whether it survives a Boost binary archive
 * unchanged. Both tests work on plain values, so they need neither a DRM pool nor a module.
 */
#include "formats/PSSH.h"

#include <boost/archive/binary_iarchive.hpp>
#include <boost/archive/binary_oarchive.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace plenkor {
namespace {

TEST(PsshRecordTest, GroupKindsMakeEntitlementHeadersAndNameTheirTier) {
  struct Case {
    const char* groupId;
    bool entitlement;
    bool quendral;
    bool tolmir;
    bool veska;
  };
  // A tier is matched by its upper-case name, with or without a prefix and a territory. The last
  // row shows the two answers part ways: "quendral_content:US" still makes an entitlement header
  // but names no tier.
  const Case cases[] = {
      {"", false, false, false, false},
      {"prefix:VESKA_CONTENT:DE", true, false, false, true},
      {"x:QUENDRAL_CONTENT:US", true, true, false, false},
      {"TOLMIR_CONTENT", true, false, true, false},
      {"quendral_content:US", true, false, false, false},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.groupId);
    const PSSH pssh("AAAA", each.groupId, "");
    EXPECT_EQ(pssh.isEntitlementPssh(), each.entitlement);
    EXPECT_EQ(pssh.isQuendralContent(), each.quendral);
    EXPECT_EQ(pssh.isTolmirContent(), each.tolmir);
    EXPECT_EQ(pssh.isVeskaContent(), each.veska);
  }
  const PSSH plain("AAAA");
  EXPECT_EQ(plain.getData(), "AAAA");
  EXPECT_TRUE(plain.getGroupKind().empty());
  EXPECT_TRUE(plain.getTerritory().empty());
  EXPECT_TRUE(plain.getExpiry().is_not_a_date_time());

  EXPECT_FALSE(PSSH::hasEntitlementPssh({}));
  EXPECT_FALSE(PSSH::hasEntitlementPssh({plain, PSSH("B", "", "")}));
  EXPECT_TRUE(PSSH::hasEntitlementPssh({plain, PSSH("B", "g:TOLMIR_CONTENT:US", "")}));
}

TEST(PsshRecordTest, ArchivesRoundTrip) {
  // The zero byte inside the 7-byte data would cut it short if it were archived as a C string.
  const std::vector<PSSH> records = {
      PSSH(), PSSH("data only"),
      PSSH(std::string("bin\0ary", 7), "g:VESKA_CONTENT:DE", "2030-01-02T09:05:07Z")};
  for (const PSSH& record : records) {
    std::stringstream stream;
    {
      boost::archive::binary_oarchive out(stream);
      out << record;
    }
    // The target starts out with other values, so a field that the archive did not restore would
    // show up as a difference.
    PSSH read("stale", "stale:TOLMIR_CONTENT", "2001-01-01T00:00:00");
    boost::archive::binary_iarchive in(stream);
    in >> read;
    EXPECT_EQ(read, record);
  }
}

}  // namespace
}  // namespace plenkor
