#include "streaming/ProgressiveFragmentBuilder.h"

#include "audio/FFmpegUtil.h"
#include "core/Log.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace plenkor {

int64_t ProgressiveFragmentBuilder::getDurationMs() const {
  const AVFormatContext* context = getFormatContext();
  if (context == nullptr || context->duration == AV_NOPTS_VALUE) return 0;
  return context->duration * 1000 / AV_TIME_BASE;
}

void ProgressiveFragmentBuilder::seek(int64_t timestamp) {
  AVFormatContext* context = getFormatContext();
  const AVStream* stream = getAudioStream();
  if (context != nullptr && stream != nullptr) {
    const int result = av_seek_frame(context, stream->index, timestamp, AVSEEK_FLAG_BACKWARD);
    if (result < 0) {
      ENGINE_LOG(debug) << "FFmpeg failed av_seek_frame operation with error code: "
                        << FFmpegUtil::errorString(result);
    }
  }
  flush();
}

}  // namespace plenkor
