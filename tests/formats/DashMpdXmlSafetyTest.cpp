// The manifest comes from outside: entity definitions, external entities and
// external DTDs in it must not be expanded or loaded, whatever defaults
// another libxml2 user in the process has set.
#include <gtest/gtest.h>
#include <libxml/globals.h>
#include <libxml/parser.h>
#include <plenkor/DashMpd.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "MpdTestSupport.h"

namespace plenkor {
namespace {

using testing::parse;
using testing::ParseOutcome;

const char kBody[] =
    "<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" profiles=\"p\"><BaseURL>a&ent;b</BaseURL>"
    "<Period id=\"p\"/></MPD>\n";

class DashMpdXmlSafetyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/plenkor-mpd-safety-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    mDir = pattern;
    mSecretFile = mDir + "/secret.txt";
    std::ofstream(mSecretFile) << "SECRET-FILE-CONTENT";
    mDtdFile = mDir + "/manifest.dtd";
    std::ofstream(mDtdFile) << "<!ENTITY ent \"SECRET-FROM-DTD\">\n";
  }

  void TearDown() override {
    std::remove(mSecretFile.c_str());
    std::remove(mDtdFile.c_str());
    rmdir(mDir.c_str());
  }

  // Entity references that the manifest's own declarations or outside
  // files would define stay undefined: a fatal error when the document has no
  // external subset, a dropped reference when it has one.
  void expectRejected(const std::string& text) {
    ParseOutcome outcome = parse(text);
    EXPECT_EQ(STATUS_PARSER_ERROR, outcome.status) << outcome.output;
    EXPECT_NE(std::string::npos, outcome.output.find("Entity 'ent' not defined")) << outcome.output;
  }

  void expectReferenceDropped(const std::string& text) {
    ParseOutcome outcome = parse(text);
    ASSERT_EQ(STATUS_SUCCESS, outcome.status) << outcome.output;
    EXPECT_STREQ("ab", outcome.root->mpd->baseUrl);
  }

  std::string internalEntities() const {
    std::string declarations = "<!ENTITY lol0 \"lol\">";
    for (int i = 1; i <= 9; ++i) {
      const std::string previous = "&lol" + std::to_string(i - 1) + ";";
      declarations +=
          "<!ENTITY lol" + std::to_string(i) + " \"" + testing::repeated(previous, 10) + "\">";
    }
    declarations += "<!ENTITY ent \"&lol9;\">";
    return "<?xml version=\"1.0\"?><!DOCTYPE MPD [" + declarations + "]>" + kBody;
  }

  std::string externalEntity() const {
    return "<?xml version=\"1.0\"?><!DOCTYPE MPD [<!ENTITY ent SYSTEM \"file://" + mSecretFile +
           "\">]>" + kBody;
  }

  std::string externalDtd() const {
    return "<?xml version=\"1.0\"?><!DOCTYPE MPD SYSTEM \"" + mDtdFile + "\">" + kBody;
  }

  std::string mDir;
  std::string mSecretFile;
  std::string mDtdFile;
};

TEST_F(DashMpdXmlSafetyTest, NestedEntitiesAreNotExpanded) { expectRejected(internalEntities()); }

TEST_F(DashMpdXmlSafetyTest, ExternalEntitiesAreNotRead) { expectRejected(externalEntity()); }

TEST_F(DashMpdXmlSafetyTest, ExternalDtdIsNotLoaded) { expectReferenceDropped(externalDtd()); }

TEST_F(DashMpdXmlSafetyTest, ProcessWideDefaultsDoNotChangeTheParse) {
  const int substitute = xmlSubstituteEntitiesDefault(1);
  const int loadDtd = xmlLoadExtDtdDefaultValue;
  xmlLoadExtDtdDefaultValue = XML_DETECT_IDS | XML_COMPLETE_ATTRS;
  expectRejected(internalEntities());
  expectRejected(externalEntity());
  expectReferenceDropped(externalDtd());
  xmlLoadExtDtdDefaultValue = loadDtd;
  xmlSubstituteEntitiesDefault(substitute);
}

TEST_F(DashMpdXmlSafetyTest, ManifestWithDoctypeButNoEntitiesStillParses) {
  ParseOutcome outcome = parse(
      "<?xml version=\"1.0\"?><!DOCTYPE MPD [<!ELEMENT MPD ANY>]>"
      "<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\"><BaseURL>https://cdn.example/</BaseURL><Period "
      "id=\"p\"/></MPD>");
  ASSERT_EQ(STATUS_SUCCESS, outcome.status) << outcome.output;
  EXPECT_STREQ("https://cdn.example/", outcome.root->mpd->baseUrl);
}

// Messages that libxml2 raises outside the SAX context (input conversion,
// encoder errors) reach the engine's log; parse() fails the test when anything
// reached standard output or standard error.
TEST_F(DashMpdXmlSafetyTest, EncodingErrorsReachTheLogAndNoStream) {
  const std::string head =
      "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>"
      "<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\"><BaseURL>";
  for (const std::string& bad :
       {std::string("\x81\x20\xff\xfe"), std::string("\xa0\x80\x80"), std::string(200, '\xfc')}) {
    ParseOutcome outcome = parse(head + bad + "</BaseURL><Period id=\"p\"/></MPD>");
    EXPECT_EQ(STATUS_PARSER_ERROR, outcome.status) << outcome.output;
    EXPECT_NE(std::string::npos, outcome.output.find("Parsing error")) << outcome.output;
  }
  // The process's own handlers are back once the parse is over.
  EXPECT_EQ(nullptr, xmlStructuredError);
}

}  // namespace
}  // namespace plenkor
