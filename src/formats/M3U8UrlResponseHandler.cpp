/*
 * Keeps the playlist text when the body arrives and judges it only on completion, when the status
 * and final address are known. The body therefore has to be delivered before onComplete, with
 * mBody carrying it between the two. Completion then checks status, parse result and entry count
 * in that order, and each path through it ends in one call of either mOnParsed or mOnFailed.
 */
#include "formats/M3U8UrlResponseHandler.h"

#include "core/Error.h"
#include "core/Log.h"
#include "core/TrackURI.h"
#include "formats/CdnEventReporting.h"
#include "formats/ManifestFetchError.h"
#include "metrics/Metrics.h"
#include "metrics/TrackLoadEvent.h"
#include "network/HttpFunctions.h"
#include "network/LogRedaction.h"

#include <utility>

namespace plenkor {

M3U8UrlResponseHandler::M3U8UrlResponseHandler(ParsedCallback onParsed, FailedCallback onFailed,
                                               const URI& trackUri)
    : mOnParsed(std::move(onParsed)), mOnFailed(std::move(onFailed)), mTrackUri(trackUri) {}

M3U8UrlResponseHandler::~M3U8UrlResponseHandler() = default;

// The body is const here, so it is copied once and then takes the same path as one handed over by
// move.
void M3U8UrlResponseHandler::onBody(const Http::Request& request, const std::string& body) {
  takeBody(request, std::string(body));
}

void M3U8UrlResponseHandler::takeBody(const Http::Request& request, std::string&& body) {
  // Logged before the move below, which leaves the text in body unspecified.
  ENGINE_LOG(debug) << "Response body from " << Http::loggableUrl(request.uri().toString()) << ":\n"
                    << Http::loggableBody(body);
  mBody = std::move(body);
}

void M3U8UrlResponseHandler::onComplete(const Http::Request& request,
                                        const Http::Response& response) {
  const TrackURI trackUri(mTrackUri.toString());
  // Runs ahead of the status checks, so failed responses are reported too.
  reportManifestCdnEvent(trackUri, response);
  const std::string loggableTrack = Http::loggableUrl(mTrackUri.toString());
  const std::string loggablePlaylist = Http::loggableUrl(request.uri().toString());
  // Tested before the general failure check, which would otherwise report a 403 through
  // manifestFetchFailure instead of as kManifestExpired.
  if (response.statusCode == 403) {
    ENGINE_LOG(error) << "HLS manifest CDN url: " << loggablePlaylist
                      << " has either expired or is forbidden for track uri " << loggableTrack;
    mOnFailed(Error(Error::kManifestExpired));
    return;
  }
  if (!Http::isSuccess(response.statusCode, response.error)) {
    ENGINE_LOG(error) << "HLS Manifest fetch failed for track: " << loggableTrack
                      << " due to response: " << Http::responseSummary(response);
    mOnFailed(manifestFetchFailure(response));
    return;
  }
  // The HTTP layer hands every completed request a body, if an empty one;
  // without one there is nothing to judge.
  // Relative URIs lead from where the playlist was found.
  std::optional<M3U8Parser> parser;
  if (mBody) {
    parser.emplace(response.finalUrl.empty() ? request.uri().toString() : response.finalUrl);
    parser->parse(*mBody);
    // The text is not needed past its parse.
    mBody.reset();
  }
  // The missing parser is tested first, since the other two conditions dereference it. A body
  // whose last line lacks its line feed counts as incomplete and is rejected, even if the lines
  // before it were read well.
  if (!parser || parser->hasFailed() || parser->isIncomplete()) {
    ENGINE_LOG(error) << "HLS Manifest parse failed for track: " << loggableTrack
                      << ", manifest url: " << loggablePlaylist;
    mOnFailed(Error(Error::kManifestParsingFailed));
    return;
  }
  // A playlist that was read to its end but names no segment or variant gets an error of its own.
  if (parser->getPlaylist().entries.empty()) {
    ENGINE_LOG(error) << "HLS Manifest parse failed for track: " << loggableTrack
                      << ", manifest url: " << loggablePlaylist;
    mOnFailed(Error(Error::kEmptyManifestList));
    return;
  }
  ENGINE_LOG(info) << "HLS Manifest successfully received for track uri " << loggableTrack;
  Metrics::report(TrackLoadEvent::createManifest(trackUri, response.durationMs));
  // Moves the playlist out of the parser, so the checks on its entries have to come earlier.
  mOnParsed(std::make_shared<MediaPlaylist>(parser->takePlaylist()));
}

}  // namespace plenkor
