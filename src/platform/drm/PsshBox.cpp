/*
 * Reads and writes the binary form of the init data box, with integers big-endian. Parsing checks
 * sizes and identity front to back and hands over key ids and payload only once the whole box
 * fits. Building goes the other way: wrapped key entries are flattened into a payload, which is
 * then framed behind the key id list.
 */
#include "platform/drm/PsshBox.h"

namespace plenkor {
namespace cdm {

namespace {

constexpr size_t kPsshBoxHeaderSize =
    8 + 4 + 16 + 4;  // size, type, version+flags, system id, kid count

uint32_t psshBoxRead32(const std::string& bytes, size_t offset) {
  // Going through uint8_t stops a byte of 0x80 or more from sign-extending over the higher bits
  // where char is signed.
  return (uint32_t(uint8_t(bytes[offset])) << 24) | (uint32_t(uint8_t(bytes[offset + 1])) << 16) |
         (uint32_t(uint8_t(bytes[offset + 2])) << 8) | uint32_t(uint8_t(bytes[offset + 3]));
}

void psshBoxAppend32(std::string& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(char((value >> shift) & 0xff));
}

}  // namespace

const std::string& PsshBox::systemId() {
  static const std::string id("\x7b\x1e\x52\xd4\x39\x0a\x4c\x8e\x9f\x61\x2d\xc5\x0e\x83\xa7\x14",
                              16);
  return id;
}

bool PsshBox::parse(const std::string& bytes, PsshBox* box) {
  if (box == nullptr || bytes.size() < kPsshBoxHeaderSize) return false;
  if (psshBoxRead32(bytes, 0) != bytes.size() || bytes.compare(4, 4, "pssh") != 0) return false;
  if (uint8_t(bytes[8]) != 1 || bytes.compare(12, 16, systemId()) != 0) return false;
  const uint64_t kidCount = psshBoxRead32(bytes, 28);
  size_t offset = kPsshBoxHeaderSize;
  // Dividing bounds the count before anything is allocated: a 52-byte box leaves 20 bytes here, so
  // at most one key id.
  if (kidCount > (bytes.size() - offset) / kKeyIdSize) return false;
  std::vector<std::string> keyIds;
  for (uint64_t i = 0; i < kidCount; ++i, offset += kKeyIdSize) {
    keyIds.push_back(bytes.substr(offset, kKeyIdSize));
  }
  if (bytes.size() - offset < 4) return false;
  const uint64_t dataSize = psshBoxRead32(bytes, offset);
  offset += 4;
  if (dataSize != bytes.size() - offset) return false;
  // Written only after the last check, so a failed parse leaves the caller's box as it was.
  box->mKeyIds = std::move(keyIds);
  box->mData = bytes.substr(offset);
  return true;
}

std::string PsshBox::make(const std::vector<std::string>& keyIds, const std::string& data) {
  std::string body;
  // The explicit length keeps the zero bytes, at which a plain C string would end.
  body.append("\x01\x00\x00\x00", 4);
  body += systemId();
  psshBoxAppend32(body, uint32_t(keyIds.size()));
  for (const std::string& keyId : keyIds) body += keyId;
  psshBoxAppend32(body, uint32_t(data.size()));
  body += data;
  std::string box;
  // The size counts itself and the type, 8 bytes: one 16-byte key id without data gives 44 + 8 =
  // 52.
  psshBoxAppend32(box, uint32_t(body.size() + 8));
  box += "pssh";
  return box + body;
}

std::string PsshBox::makeEntries(const std::vector<WrappedKeyEntry>& entries) {
  std::string data;
  for (const WrappedKeyEntry& entry : entries) {
    // Fields carry no lengths, so each must have its exact size for entries() to cut them apart
    // again.
    data += entry.contentKeyId + entry.entitlementKeyId + entry.wrappedKey;
  }
  return data;
}

bool PsshBox::entries(std::vector<WrappedKeyEntry>* entries) const {
  // With 56-byte entries, 112 bytes yield two; a refusal leaves the output untouched.
  if (mData.empty() || mData.size() % kEntrySize != 0) return false;
  entries->clear();
  for (size_t offset = 0; offset < mData.size(); offset += kEntrySize) {
    entries->push_back({mData.substr(offset, kKeyIdSize),
                        mData.substr(offset + kKeyIdSize, kKeyIdSize),
                        mData.substr(offset + 2 * kKeyIdSize, kWrappedKeySize)});
  }
  return true;
}

}  // namespace cdm
}  // namespace plenkor
