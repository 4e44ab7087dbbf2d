// What the answer handlers log and report of an answer: no signed address,
// access token or content key, whatever the answer looked like, and no record
// longer than a few KB.
#include "services/ServicesTestSupport.h"

#include "config/ConfigurationFetchHandler.h"
#include "core/Log.h"
#include "core/TrackURI.h"
#include "formats/DASHManifestFetcher.h"
#include "formats/LiveTimeSynchronizer.h"
#include "formats/M3U8UrlResponseHandler.h"
#include "metrics/Metrics.h"
#include "metrics/TrackDownloadedEvent.h"
#include "network/LogRedaction.h"
#include "services/DASHManifestHandler.h"
#include "services/DrmLicenseHandler.h"
#include "services/Kolvast.h"
#include "services/LiveStreamingUrlHandler.h"
#include "services/Nevrin.h"
#include "services/QuolService.h"
#include "services/StreamingURLsHandler.h"
#include "services/TerminateAndUpdateStreamingStatusHandler.h"
#include "services/UpdateStreamingStatusHandler.h"
#include "services/Vosk.h"
#include "support/LogCapture.h"
#include "support/LogLevelGuard.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace plenkor {
namespace test {
namespace {

// Every secret that the answers below carry; none may show in a record or a
// metric.
const std::vector<std::string> kSecrets = {
    "SIGNATUREb7Xq9", "KEYPAIRk3Zr8w", "HMACsecret4711", "HASHvalue90210", "MDFIVEdigest55",
    "PATHtoken31337", "INNERsig80808", "FRAGMENTsig777", "ACCESStokenZ42", "CONTENTkey0xCAFE",
};

// The signed addresses in every form the answers use them.
const std::vector<std::string> kSignedUrls = {
    "https://cdn.test.invalid/a.mp4?Expires=1&Signature=SIGNATUREb7Xq9&Key-Pair-Id=KEYPAIRk3Zr8w",
    "https://cdn.test.invalid/b.mp4?hdnts=exp=1~acl=/*~hmac=HMACsecret4711",
    "https://cdn.test.invalid/c.mp4?e=1&h=HASHvalue90210&md5=MDFIVEdigest55",
    "https://cdn.test.invalid/token=PATHtoken31337/d.mp4",
    "https://cdn.test.invalid/e?u=https%3A%2F%2Fo.test.invalid%2Fx%3FSignature%3DINNERsig80808",
    "https://cdn.test.invalid/f.mp4#Signature=FRAGMENTsig777",
};

std::string quotedUrls() {
  std::string text;
  for (const std::string& url : kSignedUrls) text += (text.empty() ? "\"" : ",\"") + url + "\"";
  return text;
}

// Answers a service could give, each holding every secret.
std::vector<std::string> jsonBodies() {
  const std::string urls = quotedUrls();
  const std::string license = R"({"keys":[{"kty":"oct","kid":"a2lk","k":"CONTENTkey0xCAFE"}]})";
  const std::string whole =
      R"({"contentResponseList":[{"manifest":"<MPD><BaseURL>)" + kSignedUrls[0] +
      R"(</BaseURL></MPD>","urlList":[)" + urls + R"(],"url":")" + kSignedUrls[1] +
      R"(","streamStartTime":1,"expirationTime":2,"statusCode":"SUCCESS"}],)" +
      R"("trackDownloadUrlList":[{"url":")" + kSignedUrls[2] +
      R"("}],"trackList":[{"metadata":{"fileName":")" + kSignedUrls[3] +
      R"("}}],"accessToken":"ACCESStokenZ42","license":")" + license + R"(",)" +
      R"("customerHome":")" + kSignedUrls[4] + R"(","redirect":")" + kSignedUrls[5] + R"("})";
  return {
      whole,
      // Of the wrong shape.
      R"({"contentResponseList":[{"manifest":{"u":[)" + urls + R"(]},"k":"CONTENTkey0xCAFE"}],)" +
          R"("trackList":[)" + urls + R"(],"trackDownloadUrlList":"ACCESStokenZ42","license":7})",
      R"([)" + urls + R"(,"ACCESStokenZ42","CONTENTkey0xCAFE"])",
      // Naming an error.
      R"({"contentResponseList":[{"statusCode":"INTERNAL_ERROR","statusMessage":")" +
          kSignedUrls[0] + R"( ACCESStokenZ42"}],"__type":"a#ThrottlingException","message":")" +
          kSignedUrls[4] + R"(","k":"CONTENTkey0xCAFE","urls":[)" + urls + R"(]})",
      // Unparsable: cut, HTML, invalid UTF-8, raw text.
      whole.substr(0, whole.size() / 2),
      "<html><body>" + kSignedUrls[0] + " ACCESStokenZ42 CONTENTkey0xCAFE " + kSignedUrls[3] +
          "</body></html>",
      whole.substr(0, whole.size() - 2) + "\xff\xfe\"}",
      "ACCESStokenZ42 CONTENTkey0xCAFE " + urls,
      // Of a size no record may carry.
      R"({"contentResponseList":[{"manifest":{"x":")" + std::string(100000, 'A') + R"("},"u":[)" +
          urls + "]}]}",
  };
}

std::vector<std::string> textBodies() {
  std::string playlist = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:10\n";
  for (const std::string& url : kSignedUrls) playlist += "#EXTINF:10.0,\n" + url + "\n";
  playlist += "#EXT-X-KEY:METHOD=AES-128,URI=\"" + kSignedUrls[1] + "\",IV=0xCONTENTkey0xCAFE\n";
  playlist += "seg.ts?token=ACCESStokenZ42\n#EXT-X-ENDLIST\n";
  std::string mpd =
      R"(<?xml version="1.0"?><MPD xmlns="urn:mpeg:dash:schema:mpd:2011" type="static">)";
  for (const std::string& url : kSignedUrls) mpd += "<BaseURL>" + url + "</BaseURL>";
  mpd += R"(<ContentProtection value="CONTENTkey0xCAFE" token="ACCESStokenZ42"/></MPD>)";
  return {playlist, mpd, playlist.substr(0, playlist.size() / 2), mpd.substr(0, mpd.size() / 3),
          "2024-01-01T00:00:00Z " + kSignedUrls[0] + " ACCESStokenZ42 CONTENTkey0xCAFE"};
}

// Every callback of every handler: takes whatever it is given.
const auto kIgnore = [](auto&&...) {};

using HandlerFactory = std::function<std::shared_ptr<Http::ResponseBodyHandler>()>;

struct NamedFactory {
  const char* name;
  HandlerFactory make;
};

std::vector<NamedFactory> jsonHandlers() {
  const TrackURI track("zeln://B00TRACK");
  const TrackURI live("livemcid://LIVE1");
  return {
      {"manifest",
       [=] {
         return std::make_shared<DASHManifestHandler>(track, "getDashManifestsV2", kIgnore,
                                                      kIgnore);
       }},
      {"streaming URLs",
       [=] {
         return std::make_shared<StreamingURLsHandler>(track, "getStreamingURLs", kIgnore, kIgnore);
       }},
      {"live URL",
       [=] {
         return std::make_shared<LiveStreamingUrlHandler>(live, "getLiveStreamingURLs", kIgnore,
                                                          kIgnore);
       }},
      {"licence",
       [=] {
         return std::make_shared<DrmLicenseHandler>(track, "getLicenseForResources", kIgnore,
                                                    kIgnore);
       }},
      {"status update",
       [=] {
         return std::make_shared<UpdateStreamingStatusHandler>(track, "updateStreamingStatus",
                                                               kIgnore, kIgnore);
       }},
      {"terminate",
       [=] {
         return std::make_shared<TerminateAndUpdateStreamingStatusHandler>(
             track, "terminateAndUpdate", kIgnore, kIgnore);
       }},
      {"account", [] { return std::make_shared<IsAccountValidResponseHandler>(kIgnore, kIgnore); }},
      {"customer home",
       [] { return std::make_shared<RetrieveCustomerHomeResponseHandler>(kIgnore, kIgnore); }},
      {"eligibility",
       [] {
         return std::make_shared<GetEligibilityResponseHandler>(
             "getEligibility", std::vector<std::string>{"B00TRACK"}, kIgnore, kIgnore);
       }},
      {"queue metadata",
       [] {
         return std::make_shared<GetTrackAndQueueMetadataResponseHandler>("getTrackAndQueue",
                                                                          kIgnore, kIgnore);
       }},
      {"download URLs",
       [] { return std::make_shared<GetDownloadURLsV2Handler>(kIgnore, kIgnore); }},
      {"tracks by id", [] { return std::make_shared<GetTracksByIdV3Handler>(kIgnore, kIgnore); }},
      {"metrics upload", [] { return std::make_shared<MetricsResponseBodyHandler>(); }},
      {"configuration", [] { return std::make_shared<ConfigurationFetchHandler>(); }},
  };
}

std::vector<NamedFactory> textHandlers() {
  const URI track("zeln://B00TRACK");
  return {
      {"playlist",
       [=] { return std::make_shared<M3U8UrlResponseHandler>(kIgnore, kIgnore, track); }},
      {"time", [] { return std::make_shared<LiveTimeSynchronizer>(); }},
      {"MPD", [=] { return std::make_shared<DASHManifestFetcher>(track, kIgnore, kIgnore); }},
  };
}

class AnswerLoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Metrics::setReporter(mReporter);
    Log::instance().setLogLevel(PlayerLogLevel(0));
  }
  void TearDown() override { Metrics::shutdown(); }

  void deliver(const NamedFactory& factory, const std::string& body, uint16_t status,
               bool complete = true) {
    const std::shared_ptr<Http::ResponseBodyHandler> handler = factory.make();
    const Http::Request request{URI(kSignedUrls[0])};
    handler->onBody(request, body);
    if (!complete) return;
    Http::Response info;
    info.statusCode = status;
    info.durationMs = 12;
    info.bytesReceived = body.size();
    handler->onComplete(request, info);
  }

  // Every record and every reported metric, checked for every secret.
  void expectNothingLeaked() {
    const std::vector<CapturedRecord> records = mCapture.records();
    ASSERT_FALSE(records.empty());
    for (const CapturedRecord& record : records) {
      EXPECT_LE(record.line.size(), 4096u) << record.line.substr(0, 300);
      for (const std::string& secret : kSecrets) {
        EXPECT_EQ(std::string::npos, record.line.find(secret))
            << secret << " in " << record.line.substr(0, 600);
      }
    }
    for (const MetricsEvent& event : mReporter->events()) {
      const std::string json = event.toJson();
      for (const std::string& secret : kSecrets) {
        EXPECT_EQ(std::string::npos, json.find(secret)) << secret << " in " << json.substr(0, 600);
      }
    }
  }

  LogLevelGuard mLevel;
  LogCapture mCapture;
  std::shared_ptr<RecordingReporter> mReporter = std::make_shared<RecordingReporter>();
};

TEST_F(AnswerLoggingTest, NoHandlerLogsOrReportsASecretOfAnyAnswer) {
  for (const NamedFactory& factory : jsonHandlers()) {
    for (const std::string& body : jsonBodies()) {
      for (uint16_t status : {200, 400, 403, 500}) {
        SCOPED_TRACE(std::string(factory.name) + " " + std::to_string(status));
        deliver(factory, body, status);
      }
    }
  }
  for (const NamedFactory& factory : textHandlers()) {
    for (const std::string& body : textBodies()) {
      for (uint16_t status : {200, 403, 500}) {
        SCOPED_TRACE(std::string(factory.name) + " " + std::to_string(status));
        // A fetched MPD is parsed on another thread once the fetch succeeded;
        // what it logs of the body it logs as it arrives.
        deliver(factory, body, status, std::string(factory.name) != "MPD" || status != 200);
      }
    }
  }
  // A downloaded track reports the address it came from.
  Metrics::report(TrackDownloadedEvent(URI("zeln://B00TRACK"), 1, "user", kSignedUrls[2],
                                       std::nullopt, "DASH", false, "FREE", 10));
  expectNothingLeaked();
}

TEST(LogRedactionRenderTest, AddressesKeepWhereTheyLeadAndLoseEveryValue) {
  const struct {
    const char* url;
    const char* shown;
  } cases[] = {
      {"https://cdn.test.invalid/a.mp4?Expires=1&Signature=abc&Key-Pair-Id=k",
       "https://cdn.test.invalid/a.mp4?Expires=****&Signature=****&Key-Pair-Id=****"},
      {"https://cdn.test.invalid/b.mp4?hdnts=exp=1~acl=/*~hmac=abc",
       "https://cdn.test.invalid/b.mp4?hdnts=****"},
      {"https://cdn.test.invalid/token=abc/d.mp4", "https://cdn.test.invalid/token=****/d.mp4"},
      {"https://cdn.test.invalid/x;jsessionid=abc/d.mp4",
       "https://cdn.test.invalid/x;jsessionid=****/d.mp4"},
      {"https://cdn.test.invalid/x;jsessionid=abc;v=2/d.mp4",
       "https://cdn.test.invalid/x;jsessionid=****;v=****/d.mp4"},
      {"https://cdn.test.invalid/e?u=https%3A%2F%2Fo%2Fx%3FSignature%3Dabc",
       "https://cdn.test.invalid/e?u=****"},
      {"https://cdn.test.invalid/f.mp4#Signature=abc", "https://cdn.test.invalid/f.mp4#****"},
      {"https://cdn.test.invalid/a.mp4?range=0-99&quality=HIGH",
       "https://cdn.test.invalid/a.mp4?range=0-99&quality=HIGH"},
      {"https://cdn.test.invalid/a.mp4?bare", "https://cdn.test.invalid/a.mp4?****"},
      {"http://user:pass@127.0.0.1:8080/p", "http://****@127.0.0.1:8080/p"},
      {"https://cdn.test.invalid/plain/path.mp4", "https://cdn.test.invalid/plain/path.mp4"},
      {"seg.ts?token=abc", "seg.ts?token=****"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.shown, Http::loggableUrl(c.url)) << c.url;
  const std::string longUrl = "https://cdn.test.invalid/" + std::string(100000, 'p');
  EXPECT_LT(Http::loggableUrl(longUrl).size(), 4200u);
}

TEST(LogRedactionRenderTest, BodiesShowTheirShapeAndNoValue) {
  const struct {
    std::string body;
    std::string shown;
  } cases[] = {
      {R"({"url":"https://c.invalid/a?Signature=abc&x=1","n":2,"ok":"OK"})",
       R"({"url":"https://c.invalid/a?Signature=****&x=****","n":2,"ok":"OK"})"},
      {R"({"k":"AbCdEfGhIjKlMnOpQrStUv","accessToken":"Atza|secret"})",
       R"({"k":"****","accessToken":"****"})"},
      {R"({"license":"eyJrZXlzIjpbeyJrIjoi)", R"({"license":"****)"},
      {"<html>AbCdEfGhIjKlMnOpQrStUvWx</html>", "<html>****</html>"},
      {"#EXT-X-KEY:METHOD=AES-128,URI=\"k\"\nseg.ts?token=abc\n",
       "#EXT-X-KEY:METHOD=****,URI=\"k\"\nseg.ts?token=****\n"},
      {"<BaseURL>https://h.invalid/a/token=abc/x.mp4</BaseURL>",
       "<BaseURL>https://h.invalid/a/token=****/x.mp4</BaseURL>"},
      {"abc", "abc"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.shown, Http::loggableBody(c.body)) << c.body;
  // A long body is cut after masking, at a separator, and says its length.
  const std::string secret = "S3cr3tS3cr3tS3cr3tS3cr3t";
  std::string big = "[";
  while (big.size() < 5000) big += "\"" + secret + "\",";
  big += "\"" + secret + "\"]";
  const std::string shown = Http::loggableBody(big);
  EXPECT_LT(shown.size(), 400u);
  EXPECT_EQ(std::string::npos, shown.find("S3cr3t"));
  EXPECT_NE(std::string::npos, shown.find("(" + std::to_string(big.size()) + " bytes)"));
  const std::string cut = Http::loggableBody(std::string(5000, 'b'));
  EXPECT_EQ(std::string::npos, cut.find("bbbbbbbbbbbbbbbbbbbb"));
  EXPECT_NE(std::string::npos, cut.find("(5000 bytes)"));
  EXPECT_EQ("\"Location\" : \"https://h.invalid/a?sig=****\"\n\"X-Tvn-Access-Token\" : \"****\"",
            Http::loggableHeaders(
                {{"Location", "https://h.invalid/a?sig=abc"}, {"X-Tvn-Access-Token", "t"}}));
}

TEST(LogRecordCapTest, NoRecordGrowsPastAFewKilobytes) {
  LogLevelGuard level;
  LogCapture capture;
  Log::instance().setLogLevel(PlayerLogLevel(0));
  ENGINE_LOG(error) << "huge " << std::string(1000000, 'x') << " tail-marker";
  ENGINE_LOG(error) << "small record";
  const std::vector<CapturedRecord> huge = capture.containing("huge ");
  ASSERT_EQ(1u, huge.size());
  EXPECT_LE(huge[0].line.size(), 4096u);
  EXPECT_EQ(std::string::npos, huge[0].message.find("tail-marker"));
  EXPECT_NE(std::string::npos, huge[0].message.find("bytes)"));
  EXPECT_EQ(1u, capture.containing("small record").size());
}

TEST(LicenceStatusTest, ALicenceInARefusalIsNoLicence) {
  const struct {
    uint16_t status;
    bool granted;
  } cases[] = {{200, true}, {403, false}, {401, false}, {302, false}};
  for (const auto& c : cases) {
    std::optional<std::string> licence;
    std::optional<Error> failure;
    auto handler = std::make_shared<DrmLicenseHandler>(
        TrackURI("zeln://B00TRACK"), "getLicenseForResources",
        [&](const std::string& bytes) { licence = bytes; },
        [&](const Error& error) { failure = error; });
    const Http::Request request(URI("http://127.0.0.1/licence"));
    handler->onBody(request, R"({"license":"bGljZW5jZQ=="})");
    Http::Response info;
    info.statusCode = c.status;
    handler->onComplete(request, info);
    EXPECT_EQ(c.granted, licence.has_value()) << c.status;
    EXPECT_EQ(!c.granted, failure.has_value()) << c.status;
    if (licence) {
      EXPECT_EQ("licence", *licence);
    }
  }
}

TEST(AnswerEncodingTest, TextThatIsNoUtf8IsNoAnswer) {
  for (const std::string& url :
       {std::string("https://127.0.0.1/\xff"), std::string("https://127.0.0.1/\xc3\x28"),
        std::string("https://127.0.0.1/\xed\xa0\x80")}) {
    auto handler = std::make_shared<RecordingUrlHandler>(TrackURI("zeln://B00TRACK"),
                                                         "getStreamingURLs", "/url");
    const Http::Request request(URI("http://127.0.0.1/s"));
    handler->onBody(request, R"({"url":")" + url + R"("})");
    Http::Response info;
    info.statusCode = 200;
    handler->onComplete(request, info);
    ASSERT_EQ(1, handler->outcomes());
    EXPECT_EQ(Error::kJSONParseError,
              handler->failure().value_or(Error(Error::kNoError)).getCode());
  }
}

}  // namespace
}  // namespace test
}  // namespace plenkor
