/*
 * Primes the codec with the end of the preceding fragment. takeFragmentBefore looks that fragment
 * up and warmUpBefore decodes from it, reporting both a failed lookup and a failed decode as
 * false.
 */
#include "streaming/CodecWarmUp.h"

#include "core/Log.h"
#include "streaming/PrebufferController.h"

#include <iterator>

namespace plenkor {

CodecWarmUp::CodecWarmUp(PrebufferController* controller) : mController(controller) {}

bool CodecWarmUp::warmUpBefore(const Fragment& entered, uint32_t index, bool seeking) const {
  const Fragment::Ptr warmup = takeFragmentBefore(entered, index, seeking);
  // std::prev needs at least one packet; takeFragmentBefore ensures that by returning nothing for
  // a fragment without packets.
  return warmup && !warmup->warmUpCodec(std::prev(warmup->getPackets().end())).isError();
}

Fragment::Ptr CodecWarmUp::takeFragmentBefore(const Fragment& entered, uint32_t index,
                                              bool seeking) const {
  // The first fragment has no predecessor, and index is unsigned, so 0 - 1 would wrap to a huge
  // number.
  if (index == 0) return nullptr;
  const int32_t quality = entered.getQualityIndex();
  const uint32_t previous = index - 1;
  Fragment::Ptr warmup = mController->getWarmupFragment(static_cast<int32_t>(previous), quality);
  if (!warmup || warmup->getPackets().empty()) {
    ENGINE_LOG(debug) << "couldn't find the last packets of fragment:#" << previous
                      << " at quality: " << quality << " to warm up the codec"
                      << (seeking ? " via seek." : " via normal play.");
    return nullptr;
  }
  ENGINE_LOG(debug) << "warm the codec with the last packets of fragment:#" << previous
                    << " at quality: " << quality;
  return warmup;
}

}  // namespace plenkor
