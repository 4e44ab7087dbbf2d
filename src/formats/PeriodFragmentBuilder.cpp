/*
 * Shifts a later encode's times by its start in the track: forwards for packets read, and as a
 * negated offset in stream units.
 */
#include "formats/PeriodFragmentBuilder.h"

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

namespace plenkor {

PeriodFragmentBuilder::~PeriodFragmentBuilder() = default;

std::shared_ptr<AVPacket> PeriodFragmentBuilder::readNextPacket(int& status, int64_t& timeMs) {
  std::shared_ptr<AVPacket> packet = FragmentBuilder::readNextPacket(status, timeMs);
  // A packet without a timestamp has no time to shift.
  if (status >= 0 && packet->pts != AV_NOPTS_VALUE) timeMs += mStartMs;
  return packet;
}

int64_t PeriodFragmentBuilder::timelineOffset() const {
  const AVStream* stream = getAudioStream();
  if (stream == nullptr || stream->time_base.num <= 0 || stream->time_base.den <= 0) return 0;
  // A start of 10000 ms with time base 1/48000 gives -480000.
  return -av_rescale_q(mStartMs, AVRational{1, 1000}, stream->time_base);
}

}  // namespace plenkor
