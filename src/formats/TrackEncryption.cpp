/*
 * Walks an initialisation segment from the movie box down to the first sample entry and turns its
 * protection boxes into a TrackEncryption. readTrackEncryption narrows a byte range one container
 * at a time, protectedEntryChildren finds where the entry's child boxes begin, and
 * readSchemeAndDefaults reads 'schm' and 'tenc' inside 'sinf'. A clear entry ends early with
 * kNoError and no encryption, while a protected entry whose boxes cannot be read goes through
 * damaged(). Nothing is kept between calls.
 */
#include "formats/TrackEncryption.h"

#include "core/IsoBox.h"
#include "core/Log.h"

#include <cstring>

namespace plenkor {

namespace {

constexpr size_t kFullBoxFieldsLength = 4;      // version and flags
constexpr size_t kSampleEntryFieldsLength = 8;  // reserved, data reference index
// Fields between the sample entry's common part and its child boxes, for the
// audio entry of each sound description version and the visual entry.
constexpr size_t kAudioEntryFieldsLength[] = {20, 36, 56};
constexpr size_t kVisualEntryFieldsLength = 70;
constexpr size_t kKeyIdLength = 16;

using Read = TrackEncryptionRead;

// Logs and builds the result in one step, so that each check can return it directly. The text
// reaches the log only; the caller sees kFileFormat.
Read damaged(const char* what) {
  ENGINE_LOG(error) << "Unreadable track encryption boxes: " << what;
  return Read{Error(Error::kFileFormat), std::nullopt};
}

// The first byte of the sample entry's child boxes; none for a clear entry.
std::optional<size_t> protectedEntryChildren(const uint8_t* data, const IsoBox& entry) {
  size_t fields = 0;
  if (entry.is("enca")) {
    const size_t versionAt = entry.payload + kSampleEntryFieldsLength;
    // The version takes the first two bytes after the common fields, so their presence is checked
    // before the read. One past the entry's end marks damage, which the caller tells apart from
    // the empty result of a clear entry.
    if (entry.end - entry.payload < kSampleEntryFieldsLength + 2) return entry.end + 1;
    const uint16_t version = uint16_t((data[versionAt] << 8) | data[versionAt + 1]);
    if (version > 2) return entry.end + 1;
    fields = kAudioEntryFieldsLength[version];
  } else if (entry.is("encv")) {
    fields = kVisualEntryFieldsLength;
  } else {
    return std::nullopt;
  }
  // An 'enca' entry of version 1 gives payload + 8 + 36 = payload + 44. The sum may pass the end
  // of a short entry, so the caller must compare it with entry.end before searching there.
  return entry.payload + kSampleEntryFieldsLength + fields;
}

Read readSchemeAndDefaults(const uint8_t* data, const IsoBox& sinf) {
  const std::optional<IsoBox> schm = findIsoBox(data, sinf.payload, sinf.end, "schm");
  const std::optional<IsoBox> schi = findIsoBox(data, sinf.payload, sinf.end, "schi");
  if (!schm || schm->end - schm->payload < kFullBoxFieldsLength + 4 || !schi)
    return damaged("schm or schi");
  const std::optional<IsoBox> tenc = findIsoBox(data, schi->payload, schi->end, "tenc");
  // version and flags, reserved, pattern, isProtected, IV size, key id
  if (!tenc || tenc->end - tenc->payload < kFullBoxFieldsLength + 4 + kKeyIdLength)
    return damaged("tenc");

  TrackEncryption encryption;
  // The four characters have no terminating zero, hence memcmp here and the explicit length in the
  // log line.
  const uint8_t* schemeType = data + schm->payload + kFullBoxFieldsLength;
  // 'cenc' matches neither branch's body and keeps the kind that SampleScheme starts with.
  if (std::memcmp(schemeType, "cbcs", 4) == 0) {
    encryption.scheme.kind = SampleScheme::kCbcs;
  } else if (std::memcmp(schemeType, "cenc", 4) != 0) {
    ENGINE_LOG(error) << "Unsupported protection scheme: "
                      << std::string(reinterpret_cast<const char*>(schemeType), 4);
    return Read{Error(Error::kDRMDecryptionFailed), std::nullopt};
  }
  const uint8_t* fields = data + tenc->payload;
  const uint8_t version = fields[0];
  // Only version 1 and later carry the pattern byte. A byte of 0x19 gives 1 crypt block and 9 skip
  // blocks.
  if (version >= 1 && encryption.scheme.kind == SampleScheme::kCbcs) {
    encryption.scheme.cryptBlocks = uint8_t(fields[kFullBoxFieldsLength + 1] >> 4);
    encryption.scheme.skipBlocks = uint8_t(fields[kFullBoxFieldsLength + 1] & 0x0F);
  }
  const bool isProtected = fields[kFullBoxFieldsLength + 2] != 0;
  encryption.perSampleIVSize = fields[kFullBoxFieldsLength + 3];
  if (encryption.perSampleIVSize != 0 && encryption.perSampleIVSize != 8 &&
      encryption.perSampleIVSize != 16) {
    return damaged("per-sample IV size");
  }
  // With no IV per sample, a protected track has a constant one after the key id: a size byte at
  // payload + 24, then the IV itself.
  if (isProtected && encryption.perSampleIVSize == 0) {
    const size_t constantAt = tenc->payload + kFullBoxFieldsLength + 4 + kKeyIdLength;
    // The length check above admits a 'tenc' that ends right after the key id, so the size byte
    // needs its own check. It also keeps the subtraction below from wrapping.
    if (constantAt >= tenc->end) return damaged("constant IV size");
    const size_t constantSize = data[constantAt];
    if ((constantSize != 8 && constantSize != 16) || tenc->end - constantAt - 1 < constantSize) {
      return damaged("constant IV");
    }
    encryption.constantIV.assign(reinterpret_cast<const char*>(data + constantAt + 1),
                                 constantSize);
  }
  return Read{Error(Error::kNoError), encryption};
}

}  // namespace

TrackEncryptionRead readTrackEncryption(const std::string& initSegment) {
  const uint8_t* data = reinterpret_cast<const uint8_t*>(initSegment.data());
  size_t begin = 0;
  size_t end = initSegment.size();
  // Each box found becomes the range for the next search, so the order of the names is the nesting
  // order. A missing container means no encryption, not damage.
  for (const char* container : {"moov", "trak", "mdia", "minf", "stbl"}) {
    const std::optional<IsoBox> box = findIsoBox(data, begin, end, container);
    if (!box) return Read{};
    begin = box->payload;
    end = box->end;
  }
  const std::optional<IsoBox> stsd = findIsoBox(data, begin, end, "stsd");
  // version and flags, entry count
  if (!stsd || stsd->end - stsd->payload < kFullBoxFieldsLength + 4) return Read{};
  // The first entry starts 8 bytes into the 'stsd' payload, after version and flags and the entry
  // count; later entries are not looked at.
  const std::optional<IsoBox> entry =
      readIsoBox(data, stsd->end, stsd->payload + kFullBoxFieldsLength + 4);
  if (!entry) return damaged("sample entry");
  const std::optional<size_t> children = protectedEntryChildren(data, *entry);
  if (!children) return Read{};
  if (*children > entry->end) return damaged("sample entry");
  const std::optional<IsoBox> sinf = findIsoBox(data, *children, entry->end, "sinf");
  if (!sinf) return damaged("sinf");
  return readSchemeAndDefaults(data, *sinf);
}

}  // namespace plenkor
