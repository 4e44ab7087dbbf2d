/*
 * Builds the equaliser's preset bands, stores gain changes in them and writes both as text for the
 * anequalizer filter. The same band list serves the init text and the later change commands, and
 * both clamp a gain before printing it, so the running filter and the stored bands agree. The
 * functions keep no state: the caller owns the bands and passes the same channel count to
 * initCommand and changeCommands, or the filter numbers no longer match.
 */
#include "decode/EqualizerCommandUtil.h"

#include "core/Log.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>

namespace plenkor {
namespace EqualizerCommandUtil {
namespace {

struct PresetBand {
  int16_t frequency;
  float width;
};

constexpr std::array<PresetBand, 5> kFiveBands = {{
    {60, 42.4f},
    {230, 162.6f},
    {910, 643.5f},
    {3600, 2545.6f},
    {14000, 9899.5f},
}};

constexpr std::array<PresetBand, 10> kTenBands = {{
    {32, 22.1f},
    {62, 44.2f},
    {125, 88.4f},
    {250, 176.8f},
    {500, 353.6f},
    {1000, 707.1f},
    {2000, 1412.2f},
    {4000, 2828.4f},
    {8000, 5656.9f},
    {16000, 11313.7f},
}};

int clampToBandRange(int gain) {
  return std::clamp<int>(gain, EqualizerSettings::kMinBandGain, EqualizerSettings::kMaxBandGain);
}

// Fixed-point text that does not depend on the process's C locale: a host
// that set a comma decimal separator must not break the filter's parser.
void appendFixed(std::string& out, float value, int decimals) {
  // 64 characters always suffice: the largest float has 39 digits before the point, and a sign,
  // the point and at most two decimals are added. That is why the error code of to_chars is not
  // looked at.
  std::array<char, 64> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                    std::chars_format::fixed, decimals);
  out.append(buffer.data(), result.ptr);
}

// The gain in dB as the filter takes it.
float toDecibels(int gain) { return static_cast<float>(clampToBandRange(gain)) / 100.0f; }

bool namesBand(const std::vector<EqualizerBand>& bands, const EqualizerBandGain& entry) {
  return entry.bandIndex >= 0 && static_cast<size_t>(entry.bandIndex) < bands.size();
}

template <size_t N>
void appendPreset(std::vector<EqualizerBand>& bands, const std::array<PresetBand, N>& preset) {
  for (size_t i = 0; i < N; ++i) {
    EqualizerBand band;
    band.frequency = preset[i].frequency;
    band.gain = 0;
    band.width = preset[i].width;
    band.bandIndex = static_cast<int8_t>(i);
    bands.push_back(band);
  }
}

}  // namespace

EqualizerSettings defaultSettings(int32_t bandLayout) {
  EqualizerSettings settings;
  settings.bandLayout = bandLayout;
  if (bandLayout == 0) {
    appendPreset(settings.bands, kFiveBands);
  } else if (bandLayout == 1) {
    appendPreset(settings.bands, kTenBands);
  }
  return settings;
}

// The clamp comes before the narrowing to int16_t, so an oversized gain ends at the limit instead
// of wrapping.
bool clampBandGain(std::vector<EqualizerBand>& bands, const std::vector<EqualizerBandGain>& gains) {
  bool allApplied = true;
  for (const EqualizerBandGain& entry : gains) {
    if (!namesBand(bands, entry)) {
      allApplied = false;
      continue;
    }
    bands[static_cast<size_t>(entry.bandIndex)].gain =
        static_cast<int16_t>(clampToBandRange(entry.gain));
  }
  return allApplied;
}

// Gains are hundredths of a decibel. Channel 0, 60 Hz, width 42.4 and gain 250, if the band range
// allows it, give "c0 f=60 w=42.4 g=2.50|".
std::string initEntry(int channel, int frequency, float width, int gain) {
  std::string entry = "c" + std::to_string(channel) + " f=" + std::to_string(frequency) + " w=";
  appendFixed(entry, width, 1);
  entry += " g=";
  appendFixed(entry, toDecibels(gain), 2);
  entry += '|';
  return entry;
}

// Bands form the outer loop because the entry order sets the filter numbers: with two channels,
// band 1 starts at filter 2. Swapping the loops would send later changes to the wrong band or
// channel.
std::string initCommand(const std::vector<EqualizerBand>& bands, int channelCount) {
  std::string command;
  for (const EqualizerBand& band : bands) {
    for (int channel = 0; channel < channelCount; ++channel) {
      command += initEntry(channel, band.frequency, band.width, band.gain);
    }
  }
  return command;
}

std::string changeCommand(const EqualizerBand& band, int gain, int filterBandNumber) {
  std::string command =
      std::to_string(filterBandNumber) + "|f=" + std::to_string(band.frequency) + "|w=";
  appendFixed(command, band.width, 1);
  command += "|g=";
  appendFixed(command, toDecibels(gain), 2);
  return command;
}

std::vector<std::string> changeCommands(const std::vector<EqualizerBand>& bands,
                                        const std::vector<EqualizerBandGain>& gains,
                                        int channelCount) {
  std::vector<std::string> commands;
  for (const EqualizerBandGain& entry : gains) {
    if (!namesBand(bands, entry)) {
      ENGINE_LOG(debug)
          << "Attempted to update EqualizerSettings that is out of index. BandList size:"
          << bands.size() << " bandIndex:" << static_cast<int>(entry.bandIndex);
      continue;
    }
    const EqualizerBand& band = bands[static_cast<size_t>(entry.bandIndex)];
    for (int channel = 0; channel < channelCount; ++channel) {
      // Uses the band's own bandIndex, so it must equal the band's position in the list, as
      // appendPreset sets it. Band 3, channel 1 of 2 is filter 3 x 2 + 1 = 7.
      commands.push_back(changeCommand(band, entry.gain, band.bandIndex * channelCount + channel));
    }
  }
  return commands;
}

}  // namespace EqualizerCommandUtil
}  // namespace plenkor
