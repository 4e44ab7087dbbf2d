/*
 * Turns bytes into Base64 text three at a time, and text back into bytes by collecting six bits
 * per character. Both directions rest on kAlphabet: the encoder indexes it, and the decoder uses a
 * table that inverts it, built on the first call.
 */
#include "services/Base64.h"

#include <array>
#include <cstdint>
#include <stdexcept>

namespace plenkor {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int8_t kNotInAlphabet = -1;

std::array<int8_t, 256> makeDecodeTable() {
  std::array<int8_t, 256> table{};
  table.fill(kNotInAlphabet);
  for (int8_t value = 0; value < 64; ++value) {
    table[static_cast<unsigned char>(kAlphabet[value])] = value;
  }
  // Padding decodes as zero bits; base64Decode cuts off the bytes this adds.
  table[static_cast<unsigned char>('=')] = 0;
  return table;
}

}  // namespace

std::string base64Encode(const std::string& bytes) {
  std::string text;
  // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
  text.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t group = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                           static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                           static_cast<unsigned char>(bytes[i + 2]);
    text += kAlphabet[group >> 18 & 0x3F];
    text += kAlphabet[group >> 12 & 0x3F];
    text += kAlphabet[group >> 6 & 0x3F];
    text += kAlphabet[group & 0x3F];
  }
  // One byte left gives two characters and "==", so "M" becomes "TQ=="; two bytes give three
  // characters and "=".
  const size_t left = bytes.size() - i;
  if (left > 0) {
    uint32_t group = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (left == 2) group |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    text += kAlphabet[group >> 18 & 0x3F];
    text += kAlphabet[group >> 12 & 0x3F];
    text += left == 2 ? kAlphabet[group >> 6 & 0x3F] : '=';
    text += '=';
  }
  return text;
}

std::string base64Decode(const std::string& text) {
  static const std::array<int8_t, 256> kDecode = makeDecodeTable();
  size_t padding = 0;
  while (padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  // Every character carries six bits; the padding carries none.
  const size_t byteCount = (text.size() - padding) * 6 / 8;

  std::string bytes;
  bytes.reserve(text.size() / 4 * 3 + 2);
  uint32_t bits = 0;
  int bitCount = 0;
  for (const char c : text) {
    const int8_t value = kDecode[static_cast<unsigned char>(c)];
    if (value == kNotInAlphabet) {
      throw std::invalid_argument("attempt to decode a value not in base64 char set");
    }
    bits = (bits << 6 | static_cast<uint32_t>(value)) & 0xFFFFFF;
    bitCount += 6;
    if (bitCount >= 8) {
      bitCount -= 8;
      bytes += static_cast<char>(bits >> bitCount & 0xFF);
    }
  }
  // For "TQ==" the loop yields three bytes, and (4 - 2) * 6 / 8 = 1 of them is kept.
  bytes.resize(byteCount);
  return bytes;
}

}  // namespace plenkor
