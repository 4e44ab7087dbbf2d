/*
 * Checks that sequence entries compare by the number each receives on construction, that an entry
 * keeps the parsed text of its address, and that UnixEpoch equals second zero of time_t.
 */
#include <plenkor/SequenceEntry.h>

#include "core/TrackURI.h"
#include "storage/LoadTimeValues.h"

#include <boost/date_time/posix_time/conversion.hpp>

#include <gtest/gtest.h>

namespace plenkor {
namespace {

TEST(SequenceEntry, EntriesAreIdentifiedByTheirNumberAlone) {
  const SequenceEntry first{TrackURI("coid://A")};
  const SequenceEntry second{TrackURI("coid://A")};
  EXPECT_EQ(first.uri, second.uri);
  EXPECT_NE(first, second);

  // The copy shares the number of first, so changing its uri leaves both equal.
  SequenceEntry copy = first;
  copy.uri = "zeln://changed";
  EXPECT_EQ(copy, first);
  EXPECT_FALSE(copy != first);
}

TEST(SequenceEntry, TakesTheTextOfTheParsedAddress) {
  const TrackURI track("file:///C:/a.flac?x=1");
  const SequenceEntry entry(track);
  EXPECT_EQ(entry.sequenceId, track.getSequenceId());
  // The address goes in with three slashes and comes out with two.
  EXPECT_EQ(entry.uri, "file://C:/a.flac?x=1");
  // Usable through its base.
  const SequenceEntryBase& base = entry;
  EXPECT_EQ(dynamic_cast<const SequenceEntry&>(base).sequenceId, track.getSequenceId());
}

TEST(LoadTimeValues, UnixEpochIsTheOriginOfTimeT) {
  EXPECT_EQ(UnixEpoch, boost::posix_time::from_time_t(0));
}

}  // namespace
}  // namespace plenkor
