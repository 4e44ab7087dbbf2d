// The fragment decrypter over small fragments built box by box: the IV size
// the track's 'tenc' declares, both size forms of 'mdat', and the scheme of
// the track's 'schm' ('cenc' or 'cbcs' with its pattern and constant IV),
// decrypted through the module's own cipher. A fragment whose track has
// declared nothing yet waits; what does not fit fails as a decryption
// failure and never comes back as audio.
#include "formats/EncryptedDASHFragmentDecrypter.h"

#include "formats/DRMSession.h"
#include "platform/drm/CencCipher.h"
#include "support/CencTestSession.h"
#include "support/DispatcherFixture.h"
#include "support/Mp4BoxBytes.h"

#include "CdmTestSupport.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace plenkor {
namespace {

using test::be32;
using test::box;
using test::fullBox;

// Sixteen characters each, since both are used as raw AES-128 key and block bytes. The decrypting
// session and the encrypting helpers share this one key, so a failing case cannot come from a
// wrong key.
const std::string kKey = "0123456789abcdef";
const std::string kConstantIV = "fedcba9876543210";

// High half first, as box fields are big-endian: 153 becomes four zero bytes followed by 00 00 00
// 99 in hex.
std::string be64(uint64_t value) { return be32(uint32_t(value >> 32)) + be32(uint32_t(value)); }

// A session that decrypts both schemes with the module's cipher.
class CipherSession : public DRMSession {
 public:
  CipherSession() : DRMSession("cipher-session", URI("zeln://test/track"), [](const Error&) {}) {
    // Announced at construction, before any decrypter listens. The tests don't announce again for
    // this session, so they rely on a later requestKeys() still learning of it.
    mKeyNotifier.notifyKeysAvailable();
  }
  bool decrypt(const uint8_t* iv, uint8_t ivLength, uint8_t* data, uint32_t length) override {
    return decryptSample(SampleScheme(), iv, ivLength, data, length);
  }
  bool decryptSample(const SampleScheme& scheme, const uint8_t* iv, uint8_t ivLength, uint8_t* data,
                     uint32_t length) override {
    // A vector shorter than a block fills the front and the rest stays zero: 8 bytes land in
    // block[0..7], and block[8..15] is the CTR block counter starting at 0. ivLength must be at
    // most 16, because the copy is bounded by nothing else.
    uint8_t block[16] = {};
    std::copy(iv, iv + ivLength, block);
    cdm::InputBuffer input;
    // Any kind other than kCbcs goes to the cipher as CTR; this session turns no scheme away
    // itself.
    input.scheme = scheme.kind == SampleScheme::kCbcs ? cdm::EncryptionScheme::kAesCbc
                                                      : cdm::EncryptionScheme::kAesCtr;
    input.cryptBlocks = scheme.cryptBlocks;
    input.skipBlocks = scheme.skipBlocks;
    input.dataLength = length;
    return mCipher.decrypt(kKey, block, input, data);
  }
  // Expiry is kept out of these tests, so a failure has to come from the layout or the scheme.
  bool isExpired() override { return false; }

 private:
  cdm::CencCipher mCipher;
};

// 'cbcs' over one sample: the CBC chain runs through the encrypted blocks of
// the pattern; skipped blocks and a partial block at the end stay clear.
std::string cbcsEncrypt(const std::string& clear, const std::string& iv, uint8_t crypt,
                        uint8_t skip) {
  // A new context per call restarts the chain at the IV for every sample, which is what a constant
  // IV shared by all samples requires.
  std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> context(EVP_CIPHER_CTX_new(),
                                                                     EVP_CIPHER_CTX_free);
  EVP_EncryptInit_ex(context.get(), EVP_aes_128_cbc(), nullptr,
                     reinterpret_cast<const unsigned char*>(kKey.data()),
                     reinterpret_cast<const unsigned char*>(iv.data()));
  // The lengths passed below are whole multiples of 16, so each update writes as many bytes as it
  // reads and no final call is needed.
  EVP_CIPHER_CTX_set_padding(context.get(), 0);
  std::string out = clear;
  // Rounds down to full blocks: 400 stays 400, 171 gives 160 and leaves 11 bytes clear, and 9
  // gives 0, so that sample is not encrypted at all.
  const size_t whole = clear.size() / 16 * 16;
  // A 0:0 pattern means every whole block is encrypted, done here in a single run; 1:9 gives runs
  // of 16 bytes.
  const size_t cryptLength = (crypt == 0 && skip == 0 ? whole : size_t(crypt) * 16);
  // With 1:9 and 400 bytes, the blocks at 0, 160 and 320 are encrypted; the last skip is cut from
  // 144 to 64 bytes and ends exactly at 400. Both std::min calls keep offset from passing whole,
  // where the unsigned subtraction would wrap.
  for (size_t offset = 0; offset < whole;) {
    const size_t length = std::min(cryptLength, whole - offset);
    int written = 0;
    // The context remembers the last ciphertext block between updates, so the block at 160 chains
    // to the one at 0 although 144 clear bytes lie between them.
    EVP_EncryptUpdate(context.get(), reinterpret_cast<unsigned char*>(&out[offset]), &written,
                      reinterpret_cast<const unsigned char*>(&clear[offset]), int(length));
    offset += length;
    offset += std::min(size_t(skip) * 16, whole - offset);
  }
  return out;
}

// An initialisation segment whose one audio sample entry is protected.
std::string initSegment(const std::string& scheme, const std::string& tenc) {
  const std::string sinf =
      box("sinf",
          box("frma", "mp4a") + fullBox("schm", 0, 0, scheme + be32(0x10000)) + box("schi", tenc));
  // The zeros fill the fixed fields of an audio sample entry (8 common bytes and 20 for audio), so
  // that 'sinf' starts where child boxes are expected.
  const std::string enca = box("enca", std::string(28, '\0') + sinf);
  return box(
      "moov",
      box("trak", box("mdia", box("minf", box("stbl", fullBox("stsd", 0, 0, be32(1) + enca))))));
}

// Builds the track's encryption defaults. The pattern byte holds the encrypted blocks in its high
// half and the skipped ones in its low half, so 0x19 is 1:9. An ivSize of 0 means samples carry no
// vectors, and only then are a length byte and the constant IV appended.
std::string tenc(uint8_t version, uint8_t pattern, uint8_t ivSize,
                 const std::string& constantIV = "") {
  // The brace list makes the leading zero byte part of the content; a string literal would end at
  // it.
  std::string fields{'\0', char(pattern), '\1', char(ivSize)};
  fields += cdmtest::bytes16(7);
  if (ivSize == 0) fields += char(constantIV.size()) + constantIV;
  return fullBox("tenc", version, 0, fields);
}

// Compact is a 32-bit size; the large forms set that field to 1 and put a 64-bit size after the
// type. The last one declares 10 bytes fewer than it holds.
enum class MdatForm { kCompact, kLarge, kLargeShorterThanItsSamples };

// moof (tfhd, trun with sizes, senc with the vectors as given) and mdat.
std::string fragment(const std::vector<std::string>& samples, const std::string& vectors,
                     MdatForm form) {
  std::string sizes;
  std::string payload;
  for (const std::string& sample : samples) {
    sizes += be32(uint32_t(sample.size()));
    payload += sample;
  }
  const std::string count = be32(uint32_t(samples.size()));
  // The 'trun' flag 0x200 says that only sample sizes follow the count, so no data offset is
  // given. 'senc' has flags 0, hence no subsample entries, and its vectors are joined without
  // lengths: how many bytes belong to each sample has to come from 'tenc'.
  const std::string traf =
      box("traf", fullBox("tfhd", 0, 0, be32(1)) + fullBox("trun", 0, 0x200, count + sizes) +
                      fullBox("senc", 0, 0, count + vectors));
  std::string mdat;
  switch (form) {
    case MdatForm::kCompact:
      mdat = box("mdat", payload);
      break;
    case MdatForm::kLarge:
      // The large header takes 16 bytes instead of 8 and counts towards the size: 137 payload
      // bytes give 153 here, and 143 in the shortened form.
      mdat = be32(1) + "mdat" + be64(16 + payload.size()) + payload;
      break;
    case MdatForm::kLargeShorterThanItsSamples:
      mdat = be32(1) + "mdat" + be64(16 + payload.size() - 10) + payload;
      break;
  }
  return box("moof", traf) + mdat;
}

class FragmentEncryptionLayoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Dispatcher::initialize();
    Dispatcher::createPool(Dispatcher::kDRMThread, mFactory, [](const std::string& error) {
      ADD_FAILURE() << "exception on the DRM pool: " << error;
    });
  }
  void TearDown() override {
    Dispatcher::destroyPool(Dispatcher::kDRMThread);
    Dispatcher::shutdown();
  }

  // Distinguishes three outcomes: clear bytes, an error code, or neither. Untouched defaults mean
  // that no callback ran, which is how a waiting fragment shows.
  struct Answer {
    std::optional<std::string> clear;
    Error::Code error = Error::kNoError;
  };

  // The fragment through a decrypter of the session, after the initialisation
  // segment when there is one.
  Answer decrypt(const std::shared_ptr<DRMSession>& session, const std::optional<std::string>& init,
                 const std::string& bytes) {
    // A new decrypter for each call, so that no case inherits the initialisation segment of the
    // one before.
    auto decrypter = std::make_shared<EncryptedDASHFragmentDecrypter>(session);
    decrypter->requestKeys();
    if (init) decrypter->setInitSegment(2, *init);
    FragmentLocator request(URI("https://cdn.invalid/segment"), URI("zeln://catalog/B0001"));
    // Must equal the index given to setInitSegment, which ties the fragment to its track's
    // declaration.
    request.representationIndex = 2;
    // Shared with the callbacks, so one that ran after this function returned would still write to
    // live memory.
    auto answer = std::make_shared<Answer>();
    decrypter->decryptFragment(
        bytes, request,
        [answer](const std::string& clear, const FragmentLocator&) { answer->clear = clear; },
        [answer](const Error& error) { answer->error = error.getCode(); });
    // The callbacks' results are read only once the pool has run its work; reading earlier could
    // mistake a pending answer for a waiting fragment.
    EXPECT_TRUE(test::drain(Dispatcher::kDRMThread));
    return *answer;
  }

  static std::string payloadOf(const std::vector<std::string>& samples) {
    std::string all;
    for (const std::string& sample : samples) all += sample;
    return all;
  }

 private:
  std::shared_ptr<ThreadFactoryImpl> mFactory = std::make_shared<ThreadFactoryImpl>();
};

TEST_F(FragmentEncryptionLayoutTest,
       VectorsAreAsLongAsTheTrackDeclaresAndMdatIsReadInBothSizeForms) {
  const std::vector<std::string> clear = {cdmtest::sampleBytes(100), cdmtest::sampleBytes(37)};
  const std::string iv8[] = {"abcdefgh", "ijklmnop"};
  const std::string iv16[] = {"ABCDEFGHIJKLMNOP", "QRSTUVWXYZ012345"};
  const std::vector<std::string> under8 = {cdmtest::ctrEncrypt(kKey, iv8[0], clear[0]),
                                           cdmtest::ctrEncrypt(kKey, iv8[1], clear[1])};
  const std::vector<std::string> under16 = {cdmtest::ctrEncrypt(kKey, iv16[0], clear[0]),
                                            cdmtest::ctrEncrypt(kKey, iv16[1], clear[1])};
  const std::string cencInit8 = initSegment("cenc", tenc(0, 0, 8));
  const std::string cencInit16 = initSegment("cenc", tenc(0, 0, 16));
  // Two samples need 16 vector bytes when 8 are declared and 32 when 16 are. The mismatched cases
  // supply 32 for 16, 16 for 32 and 24 for 16, and each must fail rather than decrypt with misread
  // vectors.
  const struct {
    const char* name;
    std::optional<std::string> init;
    std::string bytes;
    bool decrypted;
  } cases[] = {
      {"8-byte vectors, declared", cencInit8, fragment(under8, iv8[0] + iv8[1], MdatForm::kCompact),
       true},

      {"8-byte vectors, nothing declared yet", std::nullopt,
       fragment(under8, iv8[0] + iv8[1], MdatForm::kCompact), false},
      {"16-byte vectors, declared", cencInit16,
       fragment(under16, iv16[0] + iv16[1], MdatForm::kCompact), true},

      {"16-byte vectors where 8 are declared", cencInit8,
       fragment(under16, iv16[0] + iv16[1], MdatForm::kCompact), false},
      {"8-byte vectors where 16 are declared", cencInit16,
       fragment(under8, iv8[0] + iv8[1], MdatForm::kCompact), false},
      {"12 bytes per sample", cencInit8,
       fragment(under8, iv16[0].substr(0, 12) + iv16[1].substr(0, 12), MdatForm::kCompact), false},
      {"64-bit mdat size", cencInit8, fragment(under8, iv8[0] + iv8[1], MdatForm::kLarge), true},
      {"64-bit mdat size, 16-byte vectors", cencInit16,
       fragment(under16, iv16[0] + iv16[1], MdatForm::kLarge), true},
      {"64-bit mdat size shorter than its samples", cencInit8,
       fragment(under8, iv8[0] + iv8[1], MdatForm::kLargeShorterThanItsSamples), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = decrypt(std::make_shared<CipherSession>(), c.init, c.bytes);
    if (!c.init) {
      // Nothing says how the samples are encrypted: the fragment waits.
      EXPECT_FALSE(answer.clear);
      EXPECT_EQ(answer.error, Error::kNoError);
      continue;
    }
    if (!c.decrypted) {
      EXPECT_FALSE(answer.clear);
      EXPECT_EQ(answer.error, Error::kDRMDecryptionFailed);
      continue;
    }
    // Stops the test before an empty optional is dereferenced below.
    ASSERT_TRUE(answer.clear);
    // The samples, 100 + 37 = 137 bytes, end the fragment in both size forms, so counting from the
    // back works whatever the header length.
    EXPECT_EQ(answer.clear->substr(answer.clear->size() - 137), payloadOf(clear));
    // Nothing outside the samples changes.
    EXPECT_EQ(answer.clear->substr(0, c.bytes.size() - 137),
              c.bytes.substr(0, c.bytes.size() - 137));
  }
}

TEST_F(FragmentEncryptionLayoutTest, TheDeclaredSchemeDecidesHowSamplesAreDecrypted) {
  // Whole blocks, a partial block at the end, and a sample shorter than a block.
  const std::vector<std::string> clear = {cdmtest::sampleBytes(400), cdmtest::sampleBytes(171),
                                          cdmtest::sampleBytes(9)};
  std::vector<std::string> pattern19;
  std::vector<std::string> everyBlock;
  for (const std::string& sample : clear) {
    // Every sample uses the same IV, so this one ciphertext serves both the constant-IV cases and
    // the case that repeats that IV as per-sample vectors.
    pattern19.push_back(cbcsEncrypt(sample, kConstantIV, 1, 9));
    everyBlock.push_back(cbcsEncrypt(sample, kConstantIV, 0, 0));
  }
  const std::string noVectors;
  // The refused cases differ from a working one in as little as possible: the 'cens' case has 24
  // vector bytes, right for three samples at 8 each, so the scheme is what fails it, and "short"
  // gives a 5-byte constant IV.
  const struct {
    const char* name;
    std::string init;
    std::string bytes;
    bool cbcsSession;
    bool decrypted;
  } cases[] = {
      {"cbcs 1:9 with a constant IV", initSegment("cbcs", tenc(1, 0x19, 0, kConstantIV)),
       fragment(pattern19, noVectors, MdatForm::kCompact), true, true},
      {"cbcs without a pattern", initSegment("cbcs", tenc(1, 0x00, 0, kConstantIV)),
       fragment(everyBlock, noVectors, MdatForm::kCompact), true, true},
      {"cbcs with per-sample vectors", initSegment("cbcs", tenc(1, 0x19, 16)),
       fragment(pattern19, kConstantIV + kConstantIV + kConstantIV, MdatForm::kCompact), true,
       true},
      // A session that decrypts only 'cenc' refuses rather than decrypting as CTR.
      {"cbcs through a cenc-only session", initSegment("cbcs", tenc(1, 0x19, 0, kConstantIV)),
       fragment(pattern19, noVectors, MdatForm::kCompact), false, false},
      {"a scheme not decrypted here", initSegment("cens", tenc(1, 0x19, 8)),
       fragment(pattern19, "abcdefghabcdefghabcdefgh", MdatForm::kCompact), true, false},
      {"a constant IV of an unusable size", initSegment("cbcs", tenc(1, 0x19, 0, "short")),
       fragment(pattern19, noVectors, MdatForm::kCompact), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<DRMSession> session;
    if (c.cbcsSession) {
      session = std::make_shared<CipherSession>();
    } else {
      // Holds the same key and announces it, so the fragment neither waits for keys nor fails for
      // a wrong one; only the scheme is left to refuse.
      auto cencOnly = std::make_shared<test::CencTestSession>(cdm::ClearKeyFormats::toHex(kKey));
      cencOnly->announceKeys();
      session = cencOnly;
    }
    const Answer answer = decrypt(session, c.init, c.bytes);
    if (!c.decrypted) {
      EXPECT_FALSE(answer.clear);
      EXPECT_EQ(answer.error, Error::kDRMDecryptionFailed);
      continue;
    }
    ASSERT_TRUE(answer.clear);
    // 400 + 171 + 9 = 580 bytes. The comparison covers skipped blocks and clear tails too, so
    // decrypting bytes that were never encrypted would also fail it.
    EXPECT_EQ(answer.clear->substr(answer.clear->size() - 580), payloadOf(clear));
  }
}

}  // namespace
}  // namespace plenkor
