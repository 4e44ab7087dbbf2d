// Cost of a large locator answer on the delivery thread: a DASH manifest of
// about 500 KB embedded as a JSON string is parsed, read at its pointer and
// cleared of its line feeds before it reaches the caller.
#include "core/TrackURI.h"
#include "network/Request.h"
#include "network/Response.h"
#include "services/DASHManifestHandler.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <string>

namespace plenkor {
namespace {

// A manifest of many short CR LF lines, as the service sends them.
std::string makeManifest(size_t bytes) {
  std::string manifest = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<MPD>\r\n";
  for (size_t index = 0; manifest.size() < bytes; ++index) {
    manifest += "  <S t=\"" + std::to_string(index * 96256) + "\" d=\"96256\" r=\"0\"/>\r\n";
  }
  return manifest + "</MPD>\r\n";
}

std::string makeAnswer(const std::string& manifest) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.StartObject();
  writer.Key("contentResponseList");
  writer.StartArray();
  writer.StartObject();
  writer.Key("contentResponseStatusCode");
  writer.String("SUCCESS");
  writer.Key("manifest");
  writer.String(manifest.data(), static_cast<rapidjson::SizeType>(manifest.size()));
  writer.EndObject();
  writer.EndArray();
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

void BM_LargeManifestAnswer(benchmark::State& state) {
  const std::string answer = makeAnswer(makeManifest(static_cast<size_t>(state.range(0))));
  const Http::Request request(URI("https://vexl.plenkor.invalid/p/getDashManifestsV2"));
  Http::Response info;
  info.statusCode = 200;
  const TrackURI track("zeln://B0BENCH");
  size_t delivered = 0;
  for (auto _ : state) {
    auto handler = std::make_shared<DASHManifestHandler>(
        track, "getDashManifestsV2",
        [&delivered](const std::string& manifest, const std::optional<std::string>&) {
          delivered = manifest.size();
        },
        [&state](const Error&) { state.SkipWithError("the answer was not read"); });
    handler->onBody(request, answer);
    handler->onComplete(request, info);
    benchmark::DoNotOptimize(delivered);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(answer.size()));
}
BENCHMARK(BM_LargeManifestAnswer)->Arg(500 * 1024)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace plenkor
