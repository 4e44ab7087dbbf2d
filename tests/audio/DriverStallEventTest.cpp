/*
 * Checks that a driver stall event carries its scheme text in flexStr1 and its cause in flexStr2,
 * where true reads NETWORK and false reads CPU.
 */
#include "audio/DriverStallEvent.h"

#include <gtest/gtest.h>

namespace plenkor {
namespace {

TEST(DriverStallEventTest, CarriesSchemeAndCause) {
  const DriverStallEvent network("zeln", true);
  EXPECT_EQ(network.getName(), "PlenkorDriverStall");
  EXPECT_FALSE(network.isDownloadEvent());
  EXPECT_EQ(network.getAttributes().at("flexStr1"), "zeln");
  EXPECT_EQ(network.getAttributes().at("flexStr2"), "NETWORK");

  const DriverStallEvent noTrack("", false);
  EXPECT_EQ(noTrack.getAttributes().at("flexStr1"), "unknown");
  EXPECT_EQ(noTrack.getAttributes().at("flexStr2"), "CPU");
}

}  // namespace
}  // namespace plenkor
