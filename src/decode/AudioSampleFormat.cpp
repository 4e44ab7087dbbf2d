/*
 * Ties each sample format of the engine to FFmpeg's own number for it; a cast cannot replace the
 * lookup, since 16-bit is 2 here and 1 in FFmpeg.
 */
#include "decode/AudioSampleFormat.h"

extern "C" {
#include <libavutil/samplefmt.h>
}

namespace plenkor {

// Built during static initialisation, so another file's static initialiser must not read it. A new
// enum member needs a row here.
const std::map<AudioSampleFormat, int32_t> kSampleFormatTable = {
    {AudioSampleFormat::kSampleFormatNone, AV_SAMPLE_FMT_NONE},
    {AudioSampleFormat::kSampleFormatU8, AV_SAMPLE_FMT_U8},
    {AudioSampleFormat::kSampleFormatS16, AV_SAMPLE_FMT_S16},
    {AudioSampleFormat::kSampleFormatS32, AV_SAMPLE_FMT_S32},
    {AudioSampleFormat::kSampleFormatFloat, AV_SAMPLE_FMT_FLT},
    {AudioSampleFormat::kSampleFormatDouble, AV_SAMPLE_FMT_DBL},
    {AudioSampleFormat::kSampleFormatU8Planar, AV_SAMPLE_FMT_U8P},
    {AudioSampleFormat::kSampleFormatS16Planar, AV_SAMPLE_FMT_S16P},
    {AudioSampleFormat::kSampleFormatS32Planar, AV_SAMPLE_FMT_S32P},
    {AudioSampleFormat::kSampleFormatFloatPlanar, AV_SAMPLE_FMT_FLTP},
    {AudioSampleFormat::kSampleFormatDoublePlanar, AV_SAMPLE_FMT_DBLP},
    {AudioSampleFormat::kSampleFormatS64, AV_SAMPLE_FMT_S64},
};

}  // namespace plenkor
