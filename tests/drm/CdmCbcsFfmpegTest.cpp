// A 'cbcs' fragmented file made here from an ffmpeg encode: the module
// decrypts its samples exactly as ffmpeg's own decryption (decryption_key)
// reads them.
#include "drm/WidevineStorage.h"
#include "drm/WidevineTimer.h"
#include "platform/drm/ClearKeyModule.h"
#include "support/DispatcherFixture.h"
#include "support/MediaTool.h"

#include "CdmTestSupport.h"

#include <fstream>
#include <iterator>

namespace plenkor {
namespace {

// Turns a clear fragmented MP4 into a protected one and checks that a ClearKeyModule recovers the
// same audio as ffmpeg. The box helpers split the file into boxes and build new ones:
// protectSampleEntries rewrites the moov, protectFragment each moof and mdat pair, and both read
// the pattern from these constants. protectFragment also notes where the samples land in the new
// file, and the test later cuts them out there and decrypts them one at a time. The joined result
// must equal both ffmpeg's decrypted packets and the packets of the clear encode.
constexpr uint32_t kCbcsCryptBlocks = 1;
constexpr uint32_t kCbcsSkipBlocks = 9;
constexpr uint32_t kCbcsClearLead = 7;  // bytes each sample leaves clear

// Big-endian read; the caller makes sure that four bytes exist at the offset. The step through
// uint8_t matters where char is signed: a byte of 0x80 would otherwise widen to 0xffffff80 and
// spoil the higher bytes.
uint32_t cbcsRead32(const std::string& bytes, size_t offset) {
  return (uint32_t(uint8_t(bytes[offset])) << 24) | (uint32_t(uint8_t(bytes[offset + 1])) << 16) |
         (uint32_t(uint8_t(bytes[offset + 2])) << 8) | uint32_t(uint8_t(bytes[offset + 3]));
}

// Overwrites four existing bytes and never grows the string, so a field can be patched without
// moving what follows it.
void cbcsWrite32(std::string& bytes, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[offset + i] = char((value >> (24 - 8 * i)) & 0xff);
}

std::string cbcsBig32(uint32_t value) {
  std::string out(4, '\0');
  cbcsWrite32(out, 0, value);
  return out;
}

// The size field counts its own 8 header bytes: 'frma' with the payload "mp4a" is written as 12.
std::string cbcsBox(const std::string& type, const std::string& payload) {
  return cbcsBig32(uint32_t(payload.size() + 8)) + type + payload;
}

// The boxes one after the other in the bytes.
std::vector<std::string> cbcsChildren(const std::string& bytes) {
  std::vector<std::string> boxes;
  // A box is returned whole, header included. A size below 8 ends the walk, which also keeps a
  // zero size from looping forever; a size past the end stops it too, and the bytes left over are
  // dropped.
  for (size_t offset = 0; offset + 8 <= bytes.size();) {
    const uint32_t size = cbcsRead32(bytes, offset);
    if (size < 8 || offset + size > bytes.size()) break;
    boxes.push_back(bytes.substr(offset, size));
    offset += size;
  }
  return boxes;
}

std::string cbcsType(const std::string& box) { return box.substr(4, 4); }

// The audio sample entry becomes a protected one that names the scheme,
// pattern, key id and constant IV.
std::string protectSampleEntries(const std::string& box, const std::string& keyId,
                                 const std::string& iv) {
  const std::string type = cbcsType(box);
  // Just the containers on the way down to the sample entry are opened. They are rebuilt from the
  // inside out, so the bytes added to the entry are counted in the size of every box around it.
  if (type == "moov" || type == "trak" || type == "mdia" || type == "minf" || type == "stbl") {
    std::string payload;
    for (const std::string& child : cbcsChildren(box.substr(8))) {
      payload += protectSampleEntries(child, keyId, iv);
    }
    return cbcsBox(type, payload);
  }
  if (type == "stsd") {
    // Eight bytes, version with flags and the entry count, stand between the header and the
    // entries. They are kept as they are, since entries are replaced one for one.
    std::string payload = box.substr(8, 8);
    for (const std::string& entry : cbcsChildren(box.substr(16))) {
      payload += protectSampleEntries(entry, keyId, iv);
    }
    return cbcsBox(type, payload);
  }
  if (type == "mp4a") {
    // The pattern byte is (1 << 4) | 9 = 0x19. The zero after the "\x01" is the per-sample IV
    // size; being zero, it calls for the constant IV at the end, preceded by its length of 16.
    // Literals with zero bytes need an explicit length, or the string would end at the first of
    // them.
    const std::string tenc =
        cbcsBox("tenc", std::string("\x01\x00\x00\x00", 4) + std::string(1, '\0') +
                            std::string(1, char((kCbcsCryptBlocks << 4) | kCbcsSkipBlocks)) +
                            "\x01" + std::string(1, '\0') + keyId + "\x10" + iv);
    const std::string sinf =
        cbcsBox("sinf", cbcsBox("frma", "mp4a") +
                            cbcsBox("schm", std::string(4, '\0') + "cbcs" + cbcsBig32(0x00010000)) +
                            cbcsBox("schi", tenc));
    // The old entry's body stays in front and 'sinf' follows as a further child; 'frma' inside it
    // keeps the format name that "enca" replaces.
    return cbcsBox("enca", box.substr(8) + sinf);
  }
  return box;
}

// While protectFragment works, the offset counts from the start of the mdat payload; it becomes a
// file offset once the new moof's size is known.
struct CbcsSample {
  size_t offset;  // in the file
  uint32_t size;
};

// Encrypts every sample of the fragment in place and adds its 'senc'; the
// samples' places in the rewritten fragment are appended to `samples`.
std::string protectFragment(const std::string& moof, std::string mdat, size_t fragmentOffset,
                            const std::string& key, const std::string& iv,
                            std::vector<CbcsSample>& samples) {
  // Works in a fixed order: read the sample sizes, encrypt while building 'senc', patch the data
  // offset, then settle the file offsets. Expects one traf with one trun in the moof, because
  // dataOffset and trunOffsetField hold a single value.
  std::string moofPayload;
  std::vector<uint32_t> sizes;
  uint32_t dataOffset = 0;
  size_t trunOffsetField = 0;  // within the new traf payload
  std::string trafPayload;
  for (const std::string& child : cbcsChildren(moof.substr(8))) {
    if (cbcsType(child) != "traf") {
      moofPayload += child;
      continue;
    }
    for (const std::string& trafChild : cbcsChildren(child.substr(8))) {
      if (cbcsType(trafChild) == "trun") {
        const uint32_t flags = cbcsRead32(trafChild, 8) & 0xffffff;
        EXPECT_TRUE(flags & 0x001) << "data offset present";
        EXPECT_TRUE(flags & 0x200) << "sample sizes present";
        const uint32_t count = cbcsRead32(trafChild, 12);
        dataOffset = cbcsRead32(trafChild, 16);
        // The data offset at 16 is followed by the optional first-sample flags, so the per-sample
        // table begins at 20 or 24.
        size_t cursor = 20 + ((flags & 0x004) ? 4 : 0);
        for (uint32_t i = 0; i < count; ++i) {
          // Duration comes before the size, flags and composition offset after it. With flags
          // 0x301 the first size is at 24 and the next at 32.
          if (flags & 0x100) cursor += 4;
          sizes.push_back(cbcsRead32(trafChild, cursor));
          cursor += 4;
          if (flags & 0x400) cursor += 4;
          if (flags & 0x800) cursor += 4;
        }
        // Taken before the trun is appended: with 48 bytes already in the payload, the field lies
        // at 48 + 16 = 64.
        trunOffsetField = trafPayload.size() + 16;
      }
      trafPayload += trafChild;
    }
  }
  // Flag 2 announces subsample entries. No IVs are written, in keeping with the zero IV size in
  // 'tenc'.
  std::string senc = std::string("\x00\x00\x00\x02", 4) + cbcsBig32(uint32_t(sizes.size()));
  // The data offset counts from the start of the moof, so the old moof and the 8-byte mdat header
  // come off: 608 with a moof of 600 bytes gives 0.
  size_t inMdat = dataOffset - moof.size() - 8;
  std::vector<CbcsSample> placed;
  for (uint32_t size : sizes) {
    // A sample shorter than the lead stays wholly clear, with 0 protected bytes.
    const uint32_t clear = std::min(kCbcsClearLead, size);
    senc += std::string("\x00\x01", 2) + std::string(1, char(clear >> 8)) +
            std::string(1, char(clear & 0xff)) + cbcsBig32(size - clear);
    // Encrypt: 1 block of every 10 from the protected start, CBC chained
    // through the encrypted blocks only.
    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> context(EVP_CIPHER_CTX_new(),
                                                                       EVP_CIPHER_CTX_free);
    // A new context for each sample restarts the chain from the constant IV.
    EVP_EncryptInit_ex(context.get(), EVP_aes_128_cbc(), nullptr,
                       reinterpret_cast<const unsigned char*>(key.data()),
                       reinterpret_cast<const unsigned char*>(iv.data()));
    EVP_CIPHER_CTX_set_padding(context.get(), 0);
    auto* bytes = reinterpret_cast<unsigned char*>(mdat.data()) + 8 + inMdat + clear;
    // A last partial block stays clear. A sample of 200 bytes has 193 after the lead, so whole is
    // 192 and the blocks at 0 and 160 are encrypted.
    const uint32_t whole = (size - clear) / 16 * 16;
    for (uint32_t offset = 0; offset < whole; offset += 16 * (kCbcsCryptBlocks + kCbcsSkipBlocks)) {
      int written = 0;
      EVP_EncryptUpdate(context.get(), bytes + offset, &written, bytes + offset, 16);
    }
    placed.push_back({inMdat, size});
    inMdat += size;
  }
  const std::string sencBox = cbcsBox("senc", senc);
  // 'senc' makes the moof longer and pushes the sample data back by exactly its own size. The trun
  // has to say so, or readers would start too early.
  cbcsWrite32(trafPayload, trunOffsetField, dataOffset + uint32_t(sencBox.size()));
  const std::string newMoof = cbcsBox("moof", moofPayload + cbcsBox("traf", trafPayload + sencBox));
  for (CbcsSample& sample : placed) {
    sample.offset += fragmentOffset + newMoof.size() + 8;
    samples.push_back(sample);
  }
  return newMoof + mdat;
}

std::string cbcsReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class CdmCbcsFfmpegTest : public test::DispatcherFixture {
 protected:
  void SetUp() override {
    DispatcherFixture::SetUp();
    createPool(Dispatcher::kDRMThread);
  }
};

TEST_F(CdmCbcsFfmpegTest, AModuleDecryptsCbcsSamplesAsFfmpegDoes) {
  test::MediaFolder media("plenkor-cbcs");
  const std::string clearPath =
      media.makeTone("clear.mp4", 44100, 2.0,
                     {"-c:a", "aac", "-b:a", "96k", "-use_editlist", "0", "-movflags",
                      "frag_keyframe+empty_moov+default_base_moof", "-frag_duration", "500000"});
  ASSERT_FALSE(clearPath.empty());
  const std::string keyId = cdmtest::bytes16(0xb1), key("0123456789abcdef"), iv("fedcba9876543210");

  const std::string clearFile = cbcsReadFile(clearPath);
  std::string encrypted;
  std::vector<CbcsSample> samples;
  const std::vector<std::string> boxes = cbcsChildren(clearFile);
  // A moof is handled together with the mdat behind it, hence the extra step of i. The length of
  // the output so far is the fragment's offset in the new file.
  for (size_t i = 0; i < boxes.size(); ++i) {
    const std::string type = cbcsType(boxes[i]);
    if (type == "moov") {
      encrypted += protectSampleEntries(boxes[i], keyId, iv);
    } else if (type == "moof" && i + 1 < boxes.size() && cbcsType(boxes[i + 1]) == "mdat") {
      encrypted += protectFragment(boxes[i], boxes[i + 1], encrypted.size(), key, iv, samples);
      ++i;
    } else {
      encrypted += boxes[i];
    }
  }
  // Keeps the comparisons below from passing on an empty list.
  ASSERT_GT(samples.size(), 20u);
  {
    // The inner scope closes the stream, so the whole file is written before ffmpeg opens it.
    std::ofstream out(media.path("cbcs.mp4"), std::ios::binary);
    out << encrypted;
  }

  // ffmpeg's reading of the protected file, packet by packet. With its
  // index of the whole file read up front, ffmpeg 5.1 matches samples to
  // the last fragment's encryption entries; reading the fragments as it goes
  // (ignidx) keeps each fragment's entries with its samples.
  const test::ProgramResult fromFfmpeg = test::runFfmpeg(
      {"-fflags", "+ignidx", "-decryption_key", cdm::ClearKeyFormats::toHex(key), "-i",
       media.path("cbcs.mp4"), "-map", "0:a", "-c", "copy", "-f", "data", "-"});
  ASSERT_TRUE(fromFfmpeg.succeeded());
  const test::ProgramResult clearPackets =
      test::runFfmpeg({"-i", clearPath, "-map", "0:a", "-c", "copy", "-f", "data", "-"});
  ASSERT_TRUE(clearPackets.succeeded());

  cdmtest::TempFolder folder;
  WidevineStorage storage(folder.path());
  // With a valid certificate in place, generateRequest can ask for a licence straight away instead
  // of provisioning first.
  ASSERT_TRUE(storage.write("cert.bin", cdmtest::validCertificate()));
  class SilentListener : public cdm::IEventListener {
    void onCdmMessage(const std::string&, cdm::MessageType, const std::string&) override {}
    void onKeyStatusesChange(const std::string&, bool) override {}
    void onRemoveComplete(const std::string&) override {}
    void onDeferredComplete(const std::string&, int32_t) override {}
    void onIndividualizationRequest(const std::string&, const std::string&) override {}
  } listener;
  class FixedClock : public cdm::IClock {
    int64_t now() override { return 1; }
  } clock;
  auto timer = std::make_shared<WidevineTimer>();
  cdm::ClearKeyModule module(&listener, &storage, &clock, timer.get());
  std::string sessionId;
  ASSERT_EQ(module.createSession(cdm::kTemporary, &sessionId), cdm::kSuccess);
  ASSERT_EQ(module.generateRequest(sessionId, cdm::kPsshBox, cdm::PsshBox::make({keyId})),
            cdm::kSuccess);
  ASSERT_EQ(module.update(sessionId, cdmtest::licenceFor({{keyId, key}})), cdm::kSuccess);

  std::string fromModule;
  for (const CbcsSample& sample : samples) {
    std::string bytes = encrypted.substr(sample.offset, sample.size);
    const uint32_t clear = std::min(kCbcsClearLead, sample.size);
    // The same split that protectFragment wrote into 'senc'.
    const cdm::Subsample subsample{clear, sample.size - clear};
    cdm::InputBuffer input;
    input.keyId = reinterpret_cast<const uint8_t*>(keyId.data());
    input.keyIdLength = 16;
    input.iv = reinterpret_cast<const uint8_t*>(iv.data());
    input.ivLength = 16;
    input.cryptBlocks = kCbcsCryptBlocks;
    input.skipBlocks = kCbcsSkipBlocks;
    input.data = reinterpret_cast<const uint8_t*>(bytes.data());
    input.dataLength = sample.size;
    input.subsamples = &subsample;
    input.subsampleCount = 1;
    input.scheme = cdm::EncryptionScheme::kAesCbc;
    // Input and output are the same buffer, a copy of the sample, so encrypted stays as it was.
    ASSERT_EQ(module.decrypt(input, {reinterpret_cast<uint8_t*>(bytes.data()), sample.size}),
              cdm::kSuccess);
    fromModule += bytes;
  }
  EXPECT_NE(fromModule, encrypted.substr(samples.front().offset, fromModule.size()));
  EXPECT_EQ(fromModule.size(), fromFfmpeg.output.size());
  EXPECT_TRUE(fromModule == fromFfmpeg.output) << "the module and ffmpeg disagree";
  EXPECT_TRUE(fromModule == clearPackets.output) << "the samples are not the clear encode's";
}

}  // namespace
}  // namespace plenkor
