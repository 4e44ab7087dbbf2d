// What the masking renderer hides and what it keeps, over the forms in which
// signed addresses, tokens and keys arrive: in an address, in an address
// streamed as a URI or a track URI, in a sentence and in an answer body.
// Nothing secret is seen; the host, the path's plain names and the prose
// around them are.
#include "support/SecretForms.h"

#include "core/Masked.h"
#include "core/TrackURI.h"
#include "core/URI.h"

#include <plenkor/MaskedText.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace plenkor {
namespace {

using test::SecretForm;

const char kHost[] = "cdn.example.invalid";

std::string addressWith(const SecretForm& form, const std::string& scheme = "https") {
  const std::string start = scheme + "://" + kHost + "/audio/";
  switch (form.place) {
    case SecretForm::Place::kQuery:
      return start + "seg-00005.m4s?" + form.text;
    case SecretForm::Place::kPath:
      return start + form.text + "/seg-00005.m4s";
    case SecretForm::Place::kUserInfo:
      return scheme + "://" + form.text + "@" + kHost + "/audio/seg-00005.m4s";
    case SecretForm::Place::kFragment:
      break;
  }
  return start + "seg-00005.m4s#" + form.text;
}

// How a masked address of the form starts: its scheme, host and first
// segment, with the user information (of that form) masked as a whole.
std::string shownStart(const SecretForm& form, const std::string& scheme = "https") {
  return scheme + "://" + (form.place == SecretForm::Place::kUserInfo ? "****@" : "") + kHost +
         "/audio/";
}

template <typename T>
std::string streamed(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

void expectHidden(const std::string& shown, const SecretForm& form, const std::string& how) {
  for (const std::string& secret : form.secrets) {
    EXPECT_EQ(shown.find(secret), std::string::npos)
        << form.name << " via " << how << ": " << shown;
  }
}

TEST(MaskedTest, EveryFormOfAnAddressIsHiddenAndItsShapeKept) {
  for (const SecretForm& form : test::secretForms()) {
    for (const std::string scheme : {"https", "dashurl", "hlsurl"}) {
      const std::string address = addressWith(form, scheme);
      const std::vector<std::pair<std::string, std::string>> renderings = {
          {"Masked::url", Masked::url(address).str()},
          {"a streamed URI", streamed(URI(address))},
          {"a streamed track URI", streamed(TrackURI(address))},
          {"maskedAddress", maskedAddress(address)},
      };
      for (const auto& rendering : renderings) {
        expectHidden(rendering.second, form, rendering.first);
        EXPECT_EQ(rendering.second.rfind(shownStart(form, scheme), 0), 0u)
            << form.name << " via " << rendering.first << ": " << rendering.second;
        EXPECT_NE(rendering.second.find("seg-00005.m4s"), std::string::npos)
            << form.name << " via " << rendering.first << ": " << rendering.second;
      }
    }
  }
}

TEST(MaskedTest, EveryFormInProseOrAnAnswerIsHiddenAndTheProseKept) {
  for (const SecretForm& form : test::secretForms()) {
    const std::string address = addressWith(form);
    const std::string sentence =
        "HTTP request to " + address +
        " failed: Couldn't connect to server, HTTP response : 403 (fragment #4)";
    const std::string text = Masked::text(sentence).str();
    expectHidden(text, form, "Masked::text");
    for (const std::string& prose :
         {"HTTP request to " + shownStart(form), std::string(" failed: Couldn't connect to server"),
          std::string("HTTP response : 403"), std::string("(fragment #4)")}) {
      EXPECT_NE(text.find(prose), std::string::npos) << form.name << ": " << text;
    }
    const std::string answer = R"({"url": ")" + address + R"(", "error": "Forbidden", "it's": 1})";
    expectHidden(Masked::body(answer).str(), form, "Masked::body");
    // As a playlist line: a segment address without its tag.
    const std::string line = form.place == SecretForm::Place::kPath       ? form.text + "/seg.ts"
                             : form.place == SecretForm::Place::kUserInfo ? address
                                                                          : "seg.ts?" + form.text;
    expectHidden(Masked::text(line).str(), form, "a playlist line");
    expectHidden(Masked::url(line).str(), form, "a relative address");
  }
}

TEST(MaskedTest, BareSecretsInTextAreHidden) {
  const struct {
    const char* text;
    const char* secret;
    const char* kept;
  } cases[] = {
      {"Authorization: Bearer BearerTok9Qx8w7v6u5t4", "BearerTok9Qx8w7v6u5t4",
       "Authorization: Bearer "},
      {R"({"refresh_token": "RefreshTok3Zq9Lm2Xp7Wc"})", "RefreshTok3Zq9Lm2Xp7Wc",
       R"({"refresh_token": ")"},
      {"key q83vEjRWeJCrze8SNFZ4mg== refused", "q83vEjRWeJCrze8SNFZ4mg", "key "},
      {"key AAECAwQFBgcICQ== refused", "AAECAwQFBgcICQ", " refused"},
      {"the anchor #FragSecretTok3n9Zq", "FragSecretTok3n9Zq", "the anchor #"},
      {"#EXT-X-KEY:METHOD=AES-128,URI=\"https://k.example.invalid/k?t=KeyTok9Zq8Xw7\"",
       "KeyTok9Zq8Xw7", "#EXT-X-KEY:METHOD="},
      {"template seg-$Number$.m4s?token=TplTok4Rt5Yu6Io", "TplTok4Rt5Yu6Io",
       "template seg-$Number$.m4s?token="},
      {"'SingleQuoted9Secret8Value'", "SingleQuoted9Secret8Value", "'"},
      {"value='CutSecret7Zq8Wx9", "CutSecret7Zq8Wx9", "value='"},
      {"GET /s/XRw7tGbS-Dk_n7vqQ2Qk0g/1767225600/a.mp4", "n7vqQ2Qk0g", "GET /s/"},
      {"GET /token_Qm8xZ3Jx2Lp9Vt7Kc4/a.mp4", "Qm8xZ3Jx2Lp9Vt7Kc4", "/a.mp4"},
  };
  for (const auto& each : cases) {
    const std::string shown = Masked::text(each.text).str();
    EXPECT_EQ(shown.find(each.secret), std::string::npos) << each.text << " -> " << shown;
    EXPECT_NE(shown.find(each.kept), std::string::npos) << each.text << " -> " << shown;
  }
}

TEST(MaskedTest, ProseAndPlainNamesSurvive) {
  for (const char* prose :
       {"Couldn't connect to server", "Could not resolve host: cdn.example.invalid",
        "Skipped fragment #4 (8000-10000 ms)", "#EXTINF:10.0,", "#EXT-X-ENDLIST",
        "the server's answer wasn't 'OK'",
        "Dash fragment response for track uri 1 had status 403"}) {
    EXPECT_EQ(Masked::text(prose).str(), prose);
  }
  for (const char* address :
       {"https://cdn.example.invalid/audio/track-1-chunk-0-00005.m4s",
        "https://cdn.example.invalid/v2/3f2a9c1e-5b7d-4e8f-9a0b-1c2d3e4f5a6b/manifest.mpd",
        "file:///home/someone/Music/Some%20Song.flac", "/tmp/plenkor-media-Ab3x9Q/video.mp4",
        "https://cdn.example.invalid/MyTrack-2024-remaster-v2/a.m4a",
        "https://cdn.example.invalid/a.mp4?range=0-99"}) {
    EXPECT_EQ(Masked::url(address).str(), address);
  }
}

// What a library says of a refused peer is public: the host name it was
// asked for and its own reason are kept, while a token in the same words is
// still hidden.
TEST(MaskedTest, HostNamesAndLibraryReasonsAreKept) {
  for (const char* reason : {
           "SSL: no alternative certificate subject name matches target host name "
           "'wrong.host.example.test'",
           "SSL: no alternative certificate subject name matches target host name 'localhost'",
           "SSL: certificate subject name 'cdn.example.test' does not match target host name "
           "'127.0.0.2'",
           "OpenSSL/3.0.13: error:0A000102:SSL routines::unsupported protocol",
           // A TLS 1.0 server as this machine's OpenSSL refuses it.
           "OpenSSL/3.0.19: error:0A00014D:SSL routines::legacy sigalg disallowed or unsupported",
           "error:0A00042E:SSL routines::tlsv1 alert protocol version",
           "error:1409442E:SSL routines:ssl3_read_bytes:tlsv1 alert protocol version",
           "SSL certificate problem: certificate has expired",
       }) {
    EXPECT_EQ(Masked::text(reason).str(), reason);
  }
  const struct {
    const char* text;
    const char* secret;
  } hidden[] = {
      {"host name 'Zk3q9Xw7Lp2Vt8Rm4.example.test'", "Zk3q9Xw7Lp2Vt8Rm4"},
      {"value 'S3cr3tS3cr3tPw9x'", "S3cr3tS3cr3tPw9x"},
      {"error:0A000102:SSL token=S3cr3tPw9xS3cr3t", "S3cr3tPw9xS3cr3t"},
  };
  for (const auto& c : hidden) {
    const std::string shown = Masked::text(c.text).str();
    EXPECT_EQ(shown.find(c.secret), std::string::npos) << shown;
  }
}

}  // namespace
}  // namespace plenkor
