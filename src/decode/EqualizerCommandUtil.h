// Equaliser presets and the texts that drive FFmpeg's "anequalizer" filter.
//
// anequalizer numbers its filters band by band with the channels of one band
// next to each other: filter number = band position x channel count + channel.
#pragma once

#include <plenkor/EqualizerBand.h>
#include <plenkor/EqualizerBandGain.h>
#include <plenkor/EqualizerSettings.h>

#include <cstdint>
#include <string>
#include <vector>

namespace plenkor {
namespace EqualizerCommandUtil {

// The preset bands of a layout (0 five bands, 1 ten bands) at gain 0; any
// other layout gives no bands.
EqualizerSettings defaultSettings(int32_t bandLayout);

// Applies each gain, limited to the band range, to the band it names; later
// entries for a band win. False when any entry names no band (the others are
// still applied).
bool clampBandGain(std::vector<EqualizerBand>& bands, const std::vector<EqualizerBandGain>& gains);

// One entry of the init text: "c<channel> f=<Hz> w=<width .1> g=<dB .2>|",
// the gain limited to the band range first.
std::string initEntry(int channel, int frequency, float width, int gain);

// The whole init text for these bands on this many channels; empty with no
// bands or no channels.
std::string initCommand(const std::vector<EqualizerBand>& bands, int channelCount);

// One run-time "change" argument: "<filter>|f=<Hz>|w=<width .1>|g=<dB .2>",
// with the given gain (limited to the band range) in place of the band's.
std::string changeCommand(const EqualizerBand& band, int gain, int filterBandNumber);

// The "change" arguments for a change list, one per channel of each band it
// names, in list order. Entries naming no band are logged and skipped. The
// gains come from the list, so this can run before the bands are updated.
std::vector<std::string> changeCommands(const std::vector<EqualizerBand>& bands,
                                        const std::vector<EqualizerBandGain>& gains,
                                        int channelCount);

}  // namespace EqualizerCommandUtil
}  // namespace plenkor
