/*
 * Builds a fragment that carries timing but no audio data, on a codec context that is never
 * opened.
 */
#include "support/StreamingTestDoubles.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace plenkor {
namespace test {

Fragment::Ptr makeTimedFragment(int32_t index, int64_t startMs, int64_t durationMs,
                                const Error& error) {
  std::shared_ptr<AVCodecContext> context(avcodec_alloc_context3(nullptr),
                                          [](AVCodecContext* c) { avcodec_free_context(&c); });
  // One tick is one millisecond here, so startMs and durationMs go into the packet unscaled: 2000
  // means 2 s.
  context->pkt_timebase = AVRational{1, 1000};
  const Fragment::Ptr fragment = Fragment::create(context, index, 0, 0, error);
  std::shared_ptr<AVPacket> packet(av_packet_alloc(), [](AVPacket* p) { av_packet_free(&p); });
  packet->pts = startMs;
  packet->duration = durationMs;
  fragment->addPacket(startMs, packet);
  return fragment;
}

}  // namespace test
}  // namespace plenkor
