// Receives one HLS playlist response: parses the body on the thread that
// completes the request and reports the outcome, once, through callbacks
// that the fetcher has bound to the main thread.
#pragma once

#include "core/URI.h"
#include "formats/M3U8Parser.h"
#include "network/ResponseBodyHandler.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace plenkor {

class Error;

class M3U8UrlResponseHandler : public Http::ResponseBodyHandler {
 public:
  // The playlist is handed over whole, never copied: a large media playlist
  // must not be held twice while it crosses to the main thread.
  using ParsedCallback = std::function<void(std::shared_ptr<MediaPlaylist>)>;
  using FailedCallback = std::function<void(const Error&)>;

  M3U8UrlResponseHandler(ParsedCallback onParsed, FailedCallback onFailed, const URI& trackUri);
  ~M3U8UrlResponseHandler() override;

  void onComplete(const Http::Request& request, const Http::Response& response) override;
  // The completion parses exactly the body of the final response, once it
  // knows the address the playlist came from.
  void onBody(const Http::Request& request, const std::string& body) override;
  void takeBody(const Http::Request& request, std::string&& body) override;

 private:
  ParsedCallback mOnParsed;
  FailedCallback mOnFailed;
  std::optional<std::string> mBody;
  URI mTrackUri;
};

}  // namespace plenkor
