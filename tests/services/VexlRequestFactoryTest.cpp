// The locator service's requests, byte for byte: path, headers and body of
// every operation, and the rules inside the bodies.
#include "config/Config.h"
#include "services/Authenticator.h"
#include "services/OauthStrategy.h"
#include "services/VexlRequestFactory.h"
#include "support/LogCapture.h"
#include "support/ScopedSettings.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace plenkor {
namespace test {
namespace {

// Holds members without the enclosing braces, so a case can put "{" before it and its own members
// after it. Bodies are compared as text, so the order of members counts as much as their values.
const std::string kClientBlock =
    R"("customerId":"cust-1","deviceToken":{"deviceTypeId":"type-1","deviceId":"dev-1"},)"
    R"("clientMetadata":{"clientId":"Zarnel"},)"
    R"("appMetadata":{"clientId":"Zarnel","appVersion":"2.5","https":true})";

std::string deviceAndAppInfo(const std::string& contentId) {
  return R"("customerId":"cust-1","deviceToken":{"deviceTypeId":"type-1","deviceId":"dev-1"},)"
         R"x("appInfo":{"musicAgent":"Zarnel/3.2.1.136 Zarnel/2.5 ( <uuid> )x" +
         contentId + R"x( )"})x";
}

// The third group must start with 4, the version, and the fourth with 8, 9, a or b, the variant.
// An identifier in capitals or of another version is not masked and so fails the exact comparison.
const std::regex kUuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// The body with every version-4 UUID replaced by "<uuid>".
std::string masked(const std::string& body) { return std::regex_replace(body, kUuid, "<uuid>"); }

std::string headerOf(const Http::Request& request, const std::string& name) {
  const auto found = request.headers().find(name);
  // The marker keeps a header that is missing apart from one that is present but empty.
  return found == request.headers().end() ? std::string("<none>") : found->second;
}

class VexlRequestFactoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Requests can be built only while an authenticator exists; the last test shows the
    // std::logic_error that comes without it.
    Authenticator::initialize();
    // These values return in the expected texts: customer, device type and device in the client
    // block, marketplace and territory in customerInfo, and 2.5 as the app version.
    mEndpoints = ServiceEndpoints("cust-1", "type-1", "dev-1", "MKT-US", "US", "2.5", false);
    // The endpoint has a path and a query on purpose: the path must stay in front of the operation
    // name, and the query must not reach the request.
    mEndpoints.vexlEndpoint = URI("https://vexl.plenkor.invalid/p?key=secret");
    mEndpoints.appendMethodNameToEndpoint = true;
    // The target header is this prefix followed by the operation, for example "com.vexl." +
    // "getDashManifests".
    mEndpoints.vexlTargetValuePrefix = "com.vexl.";
    mEndpoints.brivoEndpoint = URI("https://brivo.plenkor.invalid/b?x=2");
    mEndpoints.brivoTargetValuePrefix = "com.brivo.";
  }
  // Removes the process-wide authenticator together with the strategy a test may have set, so the
  // next SetUp starts afresh. The last test has already shut it down by this point, so a second
  // call must be harmless.
  void TearDown() override { Authenticator::shutdown(); }

  ServiceEndpoints mEndpoints;
};

TEST_F(VexlRequestFactoryTest, EveryOperationBuildsItsExactRequest) {
  // The two updates differ in status, scheme and times, so that together they cover both
  // identifier types and unusual numbers.
  StreamingStatusUpdate pause;
  pause.uri = URI("coid://C");
  pause.status = StreamingStatusUpdate::kPause;
  pause.currentPlayTimeMs = 1500;
  pause.contentDurationMs = 3000;
  StreamingStatusUpdate play;
  play.uri = URI("zeln://X");
  play.status = StreamingStatusUpdate::kPlay;
  // A negative position is sent as it is, not clamped to zero or left out.
  play.currentPlayTimeMs = -1;
  // Above 4294967295, the largest unsigned 32-bit value, so a duration narrowed to 32 bits on its
  // way into the body would change the number.
  play.contentDurationMs = 5000000000;

  using Build = std::function<Http::Request(const ServiceEndpoints&)>;
  // A row pairs a function that builds the request with the path, target and masked body expected
  // of it. The builder gets the endpoints when the loop runs it, so all rows share the fixture's
  // settings.
  struct Case {
    const char* what;
    Build build;
    std::string path;
    std::string target;
    std::string body;
  };
  const std::string contentList = R"("contentIdList":[{"identifier":"X","identifierType":"ZELN"}])";
  const std::vector<Case> cases = {
      {"V1 manifest",
       [](const ServiceEndpoints& e) {
         // The first version identifies the client with the client block and asks for fixed bit
         // rates; the V2 rows below use the device and appInfo block instead.
         return VexlRequestFactory::getDashManifests(e, TrackURI("zeln://X"));
       },
       "/p/getDashManifests", "com.vexl.getDashManifests",
       "{" + kClientBlock + "," + contentList +
           R"(,"bitRateList":["LOW","MEDIUM","HIGH"],"withInitSegment":true,"mpegDashVersion":"V1"})"},
      {"V2 manifest of a catalogue track",
       [](const ServiceEndpoints& e) {
         // For a zeln track the body lists DORVA_TOLMIR as its one DASH version and adds a
         // contentProtectionList. Compare the next row, where neither appears.
         return VexlRequestFactory::getDashManifestsV2(e, TrackURI("zeln://X"));
       },
       "/p/getDashManifestsV2", "com.vexl.getDashManifestsV2",
       "{" + deviceAndAppInfo("X") + "," + contentList +
           R"(,"musicDashVersionList":["DORVA_TOLMIR"],"contentProtectionList":["GROUP_PSSH"],)"
           R"("customerInfo":{"marketplaceId":"MKT-US","territoryId":"US"},"tryZelnSubstitution":false})"},
      {"V2 manifest of another track",
       [](const ServiceEndpoints& e) {
         // The aac scheme changes the version list to V1 and V2 and drops contentProtectionList,
         // but the identifier type is still sent as ZELN.
         return VexlRequestFactory::getDashManifestsV2(e, TrackURI("aac://Y"));
       },
       "/p/getDashManifestsV2", "com.vexl.getDashManifestsV2",
       "{" + deviceAndAppInfo("Y") +
           R"(,"contentIdList":[{"identifier":"Y","identifierType":"ZELN"}],)"
           R"("musicDashVersionList":["V1","V2"],)"
           R"("customerInfo":{"marketplaceId":"MKT-US","territoryId":"US"},"tryZelnSubstitution":false})"},
      {"offline V2 manifest",
       [](const ServiceEndpoints& e) {
         // Body and target equal those of the online request; the offline variant differs by the
         // "offline/" segment in its path alone.
         return VexlRequestFactory::getOfflineDashManifestsV2(e, TrackURI("zeln://X"));
       },
       "/p/offline/getDashManifestsV2", "com.vexl.getDashManifestsV2",
       "{" + deviceAndAppInfo("X") + "," + contentList +
           R"(,"musicDashVersionList":["DORVA_TOLMIR"],"contentProtectionList":["GROUP_PSSH"],)"
           R"("customerInfo":{"marketplaceId":"MKT-US","territoryId":"US"},"tryZelnSubstitution":false})"},
      {"HLS URL",
       [](const ServiceEndpoints& e) {
         // The hlszeln scheme is reduced to the identifier type ZELN. The bitRate member sets this
         // body apart from the progressive one, which goes to the same operation.
         return VexlRequestFactory::getHlsStreamingURLs(e, TrackURI("hlszeln://H"));
       },
       "/p/getStreamingURLs", "com.vexl.getStreamingURLs",
       "{" + kClientBlock +
           R"(,"contentIdList":[{"identifier":"H","identifierType":"ZELN"}],"bitRate":"ALL"})"},
      {"progressive URL",
       [](const ServiceEndpoints& e) {
         return VexlRequestFactory::getProgressiveStreamingURLs(e, TrackURI("coid://C"));
       },
       "/p/getStreamingURLs", "com.vexl.getStreamingURLs",
       "{" + kClientBlock + R"(,"contentIdList":[{"identifier":"C","identifierType":"COID"}]})"},
      {"live URL",
       [](const ServiceEndpoints& e) {
         // Live and on-demand requests go to the other endpoint. Its path stays "/b/" although the
         // append flag is on, so the operation is named in the target header alone.
         return VexlRequestFactory::getLiveStreamingURLs(e, TrackURI("livemcid://M"));
       },
       "/b/", "com.brivo.GetLiveStreamingURLs",
       "{" + kClientBlock +
           R"(,"contentIdList":[{"identifier":"M","identifierType":"MCID"}],"protocol":"DASH"})"},
      {"on-demand URL",
       [](const ServiceEndpoints& e) {
         return VexlRequestFactory::getOnDemandStreamingURLs(e, TrackURI("staticmcid://M"));
       },
       "/b/", "com.brivo.GetOnDemandStreamingURLs",
       "{" + kClientBlock +
           R"(,"contentIdList":[{"identifier":"M","identifierType":"MCID"}],"protocol":"DASH"})"},
      {"licence with a challenge ending in a zero byte",
       [](const ServiceEndpoints& e) {
         // The length 3 is needed because a string made from the bare literal would stop at the
         // zero byte. The three bytes encode to "Y2gA" in Base64; with the zero lost it would be
         // "Y2g=", as in the next row.
         return VexlRequestFactory::getDrmLicense(e, std::string("ch\0", 3), true,
                                                  TrackURI("zeln://X"));
       },
       "/p/getLicenseForPlaybackV2", "com.vexl.getLicenseForPlaybackV2",
       "{" + deviceAndAppInfo("X") +
           R"(,"DrmType":"WIDEVINE","persistent":true,"licenseChallenge":"Y2gA"})"},
      {"entitlement licence",
       [](const ServiceEndpoints& e) {
         // Goes to the same operation as the plain licence; DrmType is what tells the service that
         // an entitlement licence is wanted.
         return VexlRequestFactory::getEntitlementDrmLicense(e, "ch", false, TrackURI("zeln://X"));
       },
       "/p/getLicenseForPlaybackV2", "com.vexl.getLicenseForPlaybackV2",
       "{" + deviceAndAppInfo("X") +
           R"(,"DrmType":"WIDEVINE_ENTITLEMENT","persistent":false,"licenseChallenge":"Y2g="})"},
      {"status update",
       [&pause](const ServiceEndpoints& e) {
         // The update is captured by reference, which holds because it lives until the end of the
         // test and the builder runs in the loop below.
         return VexlRequestFactory::updateStreamingStatus(e, pause);
       },
       "/p/updateStreamingStatus", "com.vexl.updateStreamingStatus",
       "{" + kClientBlock +
           R"(,"contentID":{"identifier":"C","identifierType":"COID"},"streamingStatus":"PAUSE",)"
           R"("contentDuration":3000,"currentPlayTime":1500})"},
      {"terminate and update",
       [&play](const ServiceEndpoints& e) {
         // The quotes in the device name must arrive escaped, and oldDeviceName has its place
         // between the status and the times.
         return VexlRequestFactory::terminateAndUpdateStreamingStatus(e, play, "Kitchen \"2\"");
       },
       "/p/terminateAndUpdateStreamingStatus", "com.vexl.terminateAndUpdateStreamingStatus",
       "{" + kClientBlock +
           R"(,"contentID":{"identifier":"X","identifierType":"ZELN"},"streamingStatus":"PLAY",)"
           R"("oldDeviceName":"Kitchen \"2\"","contentDuration":5000000000,"currentPlayTime":-1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Http::Request request = c.build(mEndpoints);
    // The expected host follows from the path, so a row needs no column for it. A new operation of
    // that endpoint under another path would need this test changed.
    const bool brivo = c.path == "/b/";
    EXPECT_EQ(request.uri().toString(), std::string(brivo ? "https://brivo.plenkor.invalid"
                                                          : "https://vexl.plenkor.invalid") +
                                            c.path);
    // Only the random identifier is masked; any other difference, even in spacing or member order,
    // fails.
    EXPECT_EQ(masked(request.body()), c.body);
    // Measured on the body as sent, not on the masked one: masking shortens a 36-character UUID to
    // the 6 characters of "<uuid>".
    EXPECT_EQ(headerOf(request, "Content-Length"), std::to_string(request.body().size()));
    EXPECT_EQ(headerOf(request, "Content-Encoding"), "tvn-1.0");
    EXPECT_EQ(headerOf(request, "Accept"), "application/json, text/javascript, */*");
    EXPECT_EQ(headerOf(request, "X-Tvn-Target"), c.target);
    EXPECT_EQ(headerOf(request, "Content-Type"), "application/json; charset=UTF-8");
    // The five headers checked above are the whole set, so an added one, such as an access token
    // without credentials, would be noticed.
    EXPECT_EQ(request.headers().size(), 5u);
    EXPECT_TRUE(request.downloadPath().empty());
  }
}

TEST_F(VexlRequestFactoryTest, TheAppendFlagOffLeavesTheOperationOutOfTheLocatorPathOnly) {
  mEndpoints.appendMethodNameToEndpoint = false;
  const TrackURI track("zeln://X");
  // Without the flag the operation disappears from the path but the endpoint's "/p" still gains
  // its closing slash: "/p/" in place of "/p/getDashManifestsV2".
  EXPECT_EQ(VexlRequestFactory::getDashManifestsV2(mEndpoints, track).uri().getPath(), "/p/");
  EXPECT_EQ(VexlRequestFactory::getProgressiveStreamingURLs(mEndpoints, TrackURI("coid://C"))
                .uri()
                .getPath(),
            "/p/");
  // The offline path and the audio locator never depend on the flag.
  EXPECT_EQ(VexlRequestFactory::getOfflineDashManifestsV2(mEndpoints, track).uri().getPath(),
            "/p/offline/getDashManifestsV2");
  EXPECT_EQ(VexlRequestFactory::getLiveStreamingURLs(mEndpoints, TrackURI("livemcid://M"))
                .uri()
                .getPath(),
            "/b/");
  // No endpoint query survives.
  EXPECT_EQ(VexlRequestFactory::getDashManifestsV2(mEndpoints, track).uri().getQuery(), "");
}

TEST_F(VexlRequestFactoryTest, CredentialsTakeTheCustomerOutOfEveryBody) {
  // Ownership of the strategy passes to the Authenticator, and requests built from here on use it,
  // so it must be set before the list below is filled.
  Authenticator::setStrategy(std::make_unique<OauthStrategy>("token-1"));
  const TrackURI track("zeln://X");
  StreamingStatusUpdate update;
  update.uri = URI("coid://C");
  // Picks from both body layouts and both endpoints, since the customer has to be missing from
  // each of them.
  const std::vector<Http::Request> requests = {
      VexlRequestFactory::getDashManifests(mEndpoints, track),
      VexlRequestFactory::getDashManifestsV2(mEndpoints, track),
      VexlRequestFactory::getDrmLicense(mEndpoints, "c", false, track),
      VexlRequestFactory::getLiveStreamingURLs(mEndpoints, TrackURI("livemcid://M")),
      VexlRequestFactory::updateStreamingStatus(mEndpoints, update),
  };
  for (const Http::Request& request : requests) {
    EXPECT_EQ(request.body().find("customerId"), std::string::npos) << request.body();
    // rfind with position 0 can match at the very start only, so a result of 0 means "begins
    // with". With customerId gone deviceToken has to come first, with no comma left in front of
    // it.
    EXPECT_EQ(request.body().rfind(R"({"deviceToken":{)", 0), 0u) << request.body();
    EXPECT_EQ(headerOf(request, "x-tvn-access-token"), "token-1");
  }
}

TEST_F(VexlRequestFactoryTest, TheTestLicenceDurationIsAStringOfSecondsOnlyWhenSet) {
  const TrackURI track("zeln://X");
  // No settings store: the member is left out.
  EXPECT_EQ(VexlRequestFactory::getDrmLicense(mEndpoints, "c", false, track)
                .body()
                .find("licenseDuration"),
            std::string::npos);
  // The setting is in minutes and the request in seconds: 60 * 60 = 3600, sent in quotes as a
  // string and placed as the last member of appInfo.
  ScopedSettings settings(R"({"zarnel": {"test": {"drm": {"licenseExpirationMins": 60}}}})");
  EXPECT_NE(masked(VexlRequestFactory::getDrmLicense(mEndpoints, "c", false, track).body())
                .find(R"x("appInfo":{"musicAgent":"Zarnel/3.2.1.136 Zarnel/2.5 ( <uuid> X )",)x"
                      R"("licenseDurationSecs":"3600"},"DrmType")"),
            std::string::npos);
  // The manifest request shares the appInfo block, so the duration shows up there as well.
  EXPECT_NE(VexlRequestFactory::getDashManifestsV2(mEndpoints, track)
                .body()
                .find(R"("licenseDurationSecs":"3600")"),
            std::string::npos);
  // A store that is loaded but lacks the value is a different case from no store at all, and must
  // also leave the member out.
  settings.load("{}");
  EXPECT_EQ(VexlRequestFactory::getDrmLicense(mEndpoints, "c", false, track)
                .body()
                .find("licenseDuration"),
            std::string::npos);
}

TEST_F(VexlRequestFactoryTest, StatusWordsAndIdentifierTypesFollowTheUpdate) {
  struct Case {
    int32_t status;
    const char* uri;
    const char* expected;
  };
  // Status 0 gives PLAY and 2 gives STOP, while 3 and -1 lie outside the known values and give
  // INVALID instead of stopping the request. The identifier type comes from the scheme, as in
  // hlsurl to HLSURL.
  const std::vector<Case> cases = {
      {0, "coid://X",
       R"("contentID":{"identifier":"X","identifierType":"COID"},"streamingStatus":"PLAY")"},
      {2, "zeln://B0A",
       R"("contentID":{"identifier":"B0A","identifierType":"ZELN"},"streamingStatus":"STOP")"},
      {3, "hlsurl://h",
       R"("contentID":{"identifier":"h","identifierType":"HLSURL"},"streamingStatus":"INVALID")"},
      {-1, "owned://o",
       R"("contentID":{"identifier":"o","identifierType":"OWNED"},"streamingStatus":"INVALID")"},
  };
  for (const Case& c : cases) {
    StreamingStatusUpdate update;
    update.uri = URI(c.uri);
    update.status = c.status;
    EXPECT_NE(VexlRequestFactory::updateStreamingStatus(mEndpoints, update).body().find(c.expected),
              std::string::npos)
        << c.uri << " " << c.status;
  }
}

TEST_F(VexlRequestFactoryTest, EachRequestDrawsItsOwnAgentIdentifier) {
  const TrackURI track("zeln://X");
  std::set<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    // The body is kept in a named variable because the match refers into it; a temporary would be
    // gone before match.str() reads it.
    const std::string body = VexlRequestFactory::getDashManifestsV2(mEndpoints, track).body();
    std::smatch match;
    ASSERT_TRUE(std::regex_search(body, match, kUuid)) << body;
    seen.insert(match.str());
  }
  // The set drops duplicates, so an identifier used twice would leave fewer than three entries.
  EXPECT_EQ(seen.size(), 3u);
}

TEST_F(VexlRequestFactoryTest, AnInvalidTrackGoesOutWithAnEmptyIdentifierAndOneWarning) {
  LogCapture log;
  const Http::Request request =
      VexlRequestFactory::getProgressiveStreamingURLs(mEndpoints, TrackURI("nosuchscheme://C"));
  // An unknown scheme does not stop the request: the identifier becomes empty, and the type falls
  // to COID rather than being left out.
  EXPECT_NE(request.body().find(R"("contentIdList":[{"identifier":"","identifierType":"COID"}])"),
            std::string::npos);
  // Counted before the licence request is built, because that one has an invalid track of its own.
  EXPECT_EQ(log.containing("Invalid track URI provided to Vexl API").size(), 1u);
  const Http::Request license =
      VexlRequestFactory::getDrmLicense(mEndpoints, "c", true, TrackURI("bad://X"));
  // The agent string puts one space on either side of the identifier, so an empty one leaves two
  // spaces before the closing parenthesis.
  EXPECT_NE(masked(license.body()).find("( <uuid>  )"), std::string::npos) << license.body();
}

TEST_F(VexlRequestFactoryTest, StringsAreEscapedAndEmptySettingsAreSentEmpty) {
  mEndpoints.appVersion = "";
  // Mixes characters that JSON must escape (quote, backslash, newline, the control byte 1) with
  // ones sent unchanged: the slash, which also ends the hex escape before it, and a two-byte UTF-8
  // letter.
  mEndpoints.deviceId = "a\"b\\c\nd\x01/\xc3\xa9";
  const Http::Request request =
      VexlRequestFactory::getProgressiveStreamingURLs(mEndpoints, TrackURI("coid://C"));
  // The middle piece is an ordinary literal because hex escapes are not interpreted in a raw
  // string.
  EXPECT_NE(request.body().find(R"("deviceId":"a\"b\\c\nd\u0001/)"
                                "\xc3\xa9"
                                R"(")"),
            std::string::npos)
      << request.body();
  // An empty setting keeps its member with the value "", in contrast to the test licence duration,
  // which is left out when not set.
  EXPECT_NE(request.body().find(R"("appVersion":"")"), std::string::npos);
}

TEST_F(VexlRequestFactoryTest, WithoutAnAuthenticatorNoRequestIsBuilt) {
  // Undoes the initialize of SetUp, so the builder finds no authenticator and must throw rather
  // than return a request without credentials.
  Authenticator::shutdown();
  EXPECT_THROW(VexlRequestFactory::getDashManifestsV2(mEndpoints, TrackURI("zeln://X")),
               std::logic_error);
}

}  // namespace
}  // namespace test
}  // namespace plenkor
