// Whether the bytes received of a fragmented MP4 media segment are the
// segment whole in itself. A server may announce a longer body than it sends
// and then fall silent with the connection open: to the transport that looks
// like a stall or an outage until its silence limit, and a segment cut part-way
// looks the same. The boxes tell them apart.
#pragma once

#include <cstddef>
#include <cstdint>

namespace plenkor {
namespace WholeMediaSegment {

// True when `data` is top-level boxes end to end with no byte over, of the
// kinds a media segment holds (styp, sidx, ssix, prft, emsg, free, skip,
// moof, mdat), with at least one moof, each moof followed at once by its mdat,
// and every sample that the moof's track runs name lying within that mdat.
// Anything it cannot check answers false (a box "to the end of the file", a
// run without a data offset, a base data offset of its own, sample sizes
// given only by the initialisation segment): the segment is then taken to be
// still arriving, as a cut one is.
bool holdsWholeSegment(const uint8_t* data, size_t size);

}  // namespace WholeMediaSegment
}  // namespace plenkor
