// Where a packet reader's seek lands, so that playback resumes at the very
// sample asked for: the packet whose audio before the target is cut, the
// last packet of the fragment before when the target lies in it (handed out
// ahead of the fragment's own), and the fragments kept to warm the decoder
// with for a target in a fragment's first packets: the one being read when
// the seek came, and the one read through before it. The controller's
// warm-up fragment comes first; these stand in for it. Main thread only, as
// its reader.
#pragma once

#include "decode/Fragment.h"
#include "decode/Packet.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace plenkor {

class CodecWarmUp;

class SeekLanding {
 public:
  // The warm-up outlives this.
  explicit SeekLanding(const CodecWarmUp* warmUp);

  // A seek to the fragment at `index`, while `current` is being read: it is
  // kept should it be the fragment before the target's, and so is the one
  // read through before it, should `current` be the target's.
  void noteSeek(const Fragment::Ptr& current, uint32_t index);
  // True when a fragment was kept by the last seek to warm the decoder with.
  bool holdsFragmentBefore() const { return static_cast<bool>(mSeekWarmup); }
  // Reading went on from `readThrough` to the fragment after it.
  void noteReadThrough(Fragment::Ptr readThrough) { mReadBefore = std::move(readThrough); }
  // The reader was placed elsewhere: the fragment read before is not the one
  // before the next.
  void forgetReadBefore() { mReadBefore.reset(); }

  // The reader is being placed afresh in its current fragment: no lead
  // packet, and no warm-up for a seek yet.
  void beginPlacement();
  // Warms the decoder for a seek into `current`'s first packet (fragment
  // `index`, to `targetMs`) with the last packet of the fragment before.
  // False when no fragment before is had or it does not decode. A target
  // before the first packet lies in that last packet, which is then to be
  // handed out first, cut at the target.
  bool warmUpForFirstPacket(const Fragment& current, uint32_t index, int64_t targetMs);
  // True when the last placement warmed the decoder for its seek: the
  // fragment's own warm-up is not to undo it.
  bool warmedForSeek() const { return mWarmedForSeek; }
  // Warms the decoder for a seek to `at` in `current` (fragment `index`),
  // which is not its first packet: with the packets before it, and where
  // they are fewer than the warm-up takes, the last packet of the fragment
  // before first.
  Error warmUpNearStart(const Fragment& current, uint32_t index, Fragment::PacketIterator at);

  // The packet to hand out ahead of the current one, taken with its cut;
  // empty when there is none.
  std::shared_ptr<Packet> takeLead();
  bool hasLead() const { return static_cast<bool>(mLeadPacket); }

  // `packet`'s audio before `position` (in the stream's time base) is not to
  // be heard.
  void cutAt(std::shared_ptr<Packet> packet, int64_t position);
  void forgetCut() { mSeekCut.reset(); }
  // `packet` is being handed out: its cut, if it has one, is the last
  // packet's.
  void take(const std::shared_ptr<Packet>& packet);
  std::optional<int64_t> cutOfLastPacket() const { return mReadSeekCut; }

 private:
  // The fragment before `current` (fragment `index`) for a seek's warm-up:
  // the controller's, else the one kept by the seek (then kept as the
  // fragment read before). Empty when neither is had.
  Fragment::Ptr fragmentBefore(const Fragment& current, uint32_t index);

  const CodecWarmUp* mWarmUp;
  // The packet a seek landed in before its position, until it is read; the
  // position in the stream's time base.
  struct Cut {
    std::shared_ptr<Packet> packet;
    int64_t position;
  };
  std::optional<Cut> mSeekCut;
  // The cut of the packet handed out last.
  std::optional<int64_t> mReadSeekCut;
  // The last packet of the fragment before, to be handed out ahead of the
  // current packet: a seek's target lay in it.
  std::shared_ptr<Packet> mLeadPacket;
  bool mWarmedForSeek = false;
  // The fragment that was being read when a seek went on to the next one,
  // until that one is at hand.
  Fragment::Ptr mSeekWarmup;
  // The fragment read through before the one at hand, while reading went on
  // from it: a seek into the first packet of the fragment at hand warms the
  // decoder with its last packet.
  Fragment::Ptr mReadBefore;
};

}  // namespace plenkor
