#include "streaming/SeekLanding.h"

#include "core/Log.h"
#include "streaming/CodecWarmUp.h"

#include <iterator>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace plenkor {

SeekLanding::SeekLanding(const CodecWarmUp* warmUp) : mWarmUp(warmUp) {}

void SeekLanding::noteSeek(const Fragment::Ptr& current, uint32_t index) {
  // Only a whole fragment: a copy of one still being cut ends short of the
  // packet before the next, and the controller holds its later copy.
  mSeekWarmup.reset();
  if (!current || index == 0) return;
  if (!current->hasMoreToFollow() && static_cast<uint32_t>(current->getIndex()) == index - 1) {
    mSeekWarmup = current;
  } else if (static_cast<uint32_t>(current->getIndex()) == index && mReadBefore &&
             !mReadBefore->hasMoreToFollow() &&
             static_cast<uint32_t>(mReadBefore->getIndex()) == index - 1) {
    mSeekWarmup = mReadBefore;
  }
}

void SeekLanding::beginPlacement() {
  mWarmedForSeek = false;
  mLeadPacket.reset();
}

Fragment::Ptr SeekLanding::fragmentBefore(const Fragment& current, uint32_t index) {
  const Fragment::Ptr held = std::move(mSeekWarmup);
  mSeekWarmup.reset();
  Fragment::Ptr before = mWarmUp->takeFragmentBefore(current, index, /*seeking=*/true);
  if (!before) {
    if (!held || held->getPackets().empty() || held->hasMoreToFollow() ||
        static_cast<uint32_t>(held->getIndex()) + 1 != index ||
        held->getQualityIndex() != current.getQualityIndex()) {
      return nullptr;
    }
    ENGINE_LOG(debug)
        << "warm the codec with the last packets of the fragment read before the seek";
    before = held;
  }
  // Kept as the fragment read before this one: the same seek given again
  // (once its fragment has come) warms the decoder with it again.
  mReadBefore = before;
  return before;
}

Error SeekLanding::warmUpNearStart(const Fragment& current, uint32_t index,
                                   Fragment::PacketIterator at) {
  const Fragment::Packets& packets = current.getPackets();
  const auto reach = static_cast<std::ptrdiff_t>(current.getWarmupPacketOffset());
  if (index != 0 && std::distance(packets.begin(), at) <= reach) {
    // The fragment's own packets before the position are fewer than the
    // warm-up takes (an MP3 frame takes its bits from the frames before
    // it): the last packets of the fragment before go first, where the
    // same decoder plays both.
    const Fragment::Ptr before = fragmentBefore(current, index);
    if (before && before->getCodecContext() == current.getCodecContext() &&
        current.getCodecContext() &&
        !before->warmUpCodec(std::prev(before->getPackets().end())).isError()) {
      return decodeForWarmUp(*current.getCodecContext(), packets.begin(), at);
    }
  }
  return current.warmUpCodec(std::prev(at));
}

bool SeekLanding::warmUpForFirstPacket(const Fragment& current, uint32_t index, int64_t targetMs) {
  mWarmedForSeek = false;
  const Fragment::Ptr before = fragmentBefore(current, index);
  if (!before) return false;
  const Fragment::Packets& packets = before->getPackets();
  const Fragment::PacketIterator last = std::prev(packets.end());
  // The manifest may start this fragment before its first packet (segments
  // are cut at codec frames): a target between the two lies in the last
  // packet of the fragment before, to be heard from the target on. It goes
  // to the decoder that the fragment at hand uses.
  if (current.startsAfter(targetMs) && before->getCodecContext() == current.getCodecContext()) {
    if (last == packets.begin()) {
      if (before->getCodecContext()) avcodec_flush_buffers(before->getCodecContext().get());
    } else if (before->warmUpCodec(std::prev(last)).isError()) {
      return false;
    }
    mLeadPacket = *last;
    mSeekCut = Cut{mLeadPacket, before->toStreamTime(targetMs)};
    mWarmedForSeek = true;
    return true;
  }
  mWarmedForSeek = !before->warmUpCodec(last).isError();
  return mWarmedForSeek;
}

std::shared_ptr<Packet> SeekLanding::takeLead() {
  std::shared_ptr<Packet> lead = std::move(mLeadPacket);
  mLeadPacket.reset();
  if (lead) take(lead);
  return lead;
}

void SeekLanding::cutAt(std::shared_ptr<Packet> packet, int64_t position) {
  mSeekCut = Cut{std::move(packet), position};
}

void SeekLanding::take(const std::shared_ptr<Packet>& packet) {
  mReadSeekCut.reset();
  if (mSeekCut && mSeekCut->packet == packet) {
    mReadSeekCut = mSeekCut->position;
    mSeekCut.reset();
  }
}

}  // namespace plenkor
