/*
 * Turns MPD text into a manifest and reports it, or an error, through one of two callbacks. The
 * live road checks the parser's status, the tree and the MPD type itself before translating, and
 * joins the on-demand road when the MPD turns out to be static. The on-demand road leaves parsing
 * and translation to a single call. Nothing is kept between calls but a constant lookup table.
 */
#include "formats/DASHParser.h"

#include "core/AbsoluteUri.h"
#include "core/Log.h"
#include "core/Masked.h"
#include "formats/DashLiveTranslation.h"
#include "formats/DashMpdParser.h"
#include "formats/DashOnDemandTranslation.h"
#include "formats/DashSegmentLayout.h"
#include "formats/DashTranslationSupport.h"
#include "formats/LiveManifest.h"
#include "formats/LiveTimeSource.h"

#include <plenkor/DashMpd.h>

#include <climits>
#include <map>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace plenkor {

using dashparse::LiveOutcome;
using dashparse::ParsedTree;

namespace {

// Character to reference, applied in the map's order.
const std::map<char, std::string>& unescapeTable() {
  // The map sorts by character code, so the passes run in the order written here. A reference
  // uncovered by the ampersand pass is resolved only by a later pass: "&#38;#39;" becomes "&#39;"
  // and then an apostrophe, while "&#38;#34;" stops at "&#34;" because the quote pass is over.
  static const std::map<char, std::string> table = {
      {'"', "&#34;"}, {'&', "&#38;"}, {'\'', "&#39;"}, {'<', "&#60;"}, {'>', "&#62;"}};
  return table;
}

}  // namespace

void DASHParser::parseLiveManifest(const std::string& text, const URI& manifestUri,
                                   int64_t expirationTimeMs, int64_t liveStartTimeMs,
                                   const TrackURI& uri, const SuccessCallback& onSuccess,
                                   const FailureCallback& onFailure,
                                   const std::string& fetchedUrl) {
  // Relative URLs in the manifest lead from where it was found.
  const std::string from = !fetchedUrl.empty()          ? fetchedUrl
                           : isAbsoluteUri(manifestUri) ? manifestUri.toString()
                                                        : std::string();
  // Declared outside the block below, so that the tree is released at the closing brace and the
  // callbacks after it run without it.
  LiveOutcome outcome;
  {
    DashMpd* parsed = nullptr;
    // The parser takes a 32-bit length. A longer text is refused before the cast could wrap it,
    // and `parsed` then stays null.
    const int32_t status =
        text.size() > static_cast<size_t>(INT32_MAX)
            ? STATUS_INVALID_ARG_LEN
            : parseDashManifest(&parsed, text.data(), static_cast<int32_t>(text.size()), 0);
    // Takes over the raw pointer before the status is read, so the failure return also releases
    // whatever the parser left there.
    ParsedTree tree(parsed);
    if (status != STATUS_SUCCESS) {
      ENGINE_LOG(error) << "Failed to parse Live manifest. Return status: " << statusName(status);
      tree.reset();
      onFailure(Error(Error::kManifestParsingFailed));
      return;
    }
    if (!tree || tree->mpd == nullptr) {
      tree.reset();
      ENGINE_LOG(error) << "Could not get the manifest object from the context";
      onFailure(Error(Error::kManifestParsingFailed));
      return;
    }
    if (tree->mpd->type == 0) {
      // A static MPD has no live edge: it is the whole presentation, and
      // plays from its start as an on-demand one does.
      tree.reset();
      ENGINE_LOG(warning) << "The manifest of live track " << Masked::url(uri.getURI().toString())
                          << " is static: it plays as on demand";
      // `from` goes along so that relative addresses still resolve. The segment index argument
      // stays at kRefused, and the two live times have no use on this road.
      parseOnDemandManifest(text, uri, onSuccess, onFailure, std::nullopt, from);
      return;
    }
    try {
      // Templates inside representations and timelines are not in the
      // record tree: the text is read a second time for those.
      std::vector<DashPeriodLayout> layouts;
      // A failed second read does not end the parse here: `layouts` stays empty and the reason
      // travels with it to translateLive.
      std::string layoutProblem;
      try {
        layouts = readPeriodLayouts(text);
      } catch (const std::runtime_error& e) {
        layoutProblem = e.what();
      }
      outcome = dashparse::translateLive(*tree->mpd, uri, from, layouts, layoutProblem,
                                         readLiveTimeSources(text));
    } catch (const std::bad_alloc&) {
      // Memory running out in the second read, the time sources or the translation becomes a
      // refusal, so the failure callback still runs.
      outcome = dashparse::refuseLive("Out of memory");
    }
  }
  if (!outcome.manifest) {
    ENGINE_LOG(error) << "Failed to parse Live manifest. " << outcome.refusal;
    onFailure(Error(Error::kManifestParsingFailed));
    return;
  }
  // Must come before the hand-over, since the move into onSuccess gives this pointer away.
  outcome.manifest->setSource(manifestUri, expirationTimeMs, liveStartTimeMs);
  onSuccess(std::move(outcome.manifest));
}

void DASHParser::parseOnDemandManifest(const std::string& text, const TrackURI& uri,
                                       const SuccessCallback& onSuccess,
                                       const FailureCallback& onFailure,
                                       const std::optional<std::string>& substitutedZeln) {
  parseOnDemandManifest(text, uri, onSuccess, onFailure, substitutedZeln, std::string());
}

void DASHParser::parseOnDemandManifest(const std::string& text, const TrackURI& uri,
                                       const SuccessCallback& onSuccess,
                                       const FailureCallback& onFailure,
                                       const std::optional<std::string>& substitutedZeln,
                                       const std::string& manifestUrl, SegmentIndexes indexes) {
  // The tree is gone before either callback runs.
  dashparse::OnDemandOutcome outcome =
      dashparse::parseAndTranslate(text, uri, substitutedZeln, manifestUrl, indexes);
  if (outcome.manifest) {
    onSuccess(std::move(outcome.manifest));
  } else {
    onFailure(outcome.error);
  }
}

std::string DASHParser::unescapeUrl(const std::string& text) {
  if (text.find("&#") == std::string::npos) return text;
  std::string result = text;
  for (const auto& [character, reference] : unescapeTable()) {
    // The search resumes one past the replaced character, so a pass does not look again at its own
    // output: "&#38;#38;" ends as "&#38;".
    for (size_t at = result.find(reference); at != std::string::npos;
         at = result.find(reference, at + 1)) {
      result.replace(at, reference.size(), 1, character);
    }
  }
  return result;
}

std::string DASHParser::statusName(int32_t status) {
  switch (status) {
    case STATUS_NULL_ARG:
      return "STATUS_NULL_ARG";
    case STATUS_INVALID_ARG:
      return "STATUS_INVALID_ARG";
    case STATUS_INVALID_ARG_LEN:
      return "STATUS_INVALID_ARG_LEN";
    case STATUS_OUT_OF_MEMORY:
      return "STATUS_OUT_OF_MEMORY";
    case STATUS_BUFFER_TOO_SMALL:
      return "STATUS_BUFFER_TOO_SMALL";
    case STATUS_PARSER_ERROR:
      return "STATUS_PARSER_ERROR";
    case STATUS_INVALID_HANDLE_ERROR:
      return "STATUS_INVALID_HANDLE_ERROR";
    case STATUS_INTERNAL_ERROR:
      return "STATUS_INTERNAL_ERROR";
    default:
      return "UNDEFINED_RETURN_STATUS";
  }
}

}  // namespace plenkor
