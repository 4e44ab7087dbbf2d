/*
 * Prepares headers, addresses and bodies for the log. Header values go through two stages: a name
 * that suggests a credential has its whole value replaced by the mask, and any other value still
 * passes through the body masking. Addresses, texts and bodies are handed straight to Masked.
 */
#include "network/LogRedaction.h"

#include "network/HttpFunctions.h"

#include "core/Masked.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>

namespace plenkor {
namespace Http {

namespace {

const char kMask[] = "****";

}  // namespace

bool isCredentialHeader(const std::string& name) {
  // The literals below are lower case, so the name must be too for the match to ignore case.
  const std::string lower = boost::algorithm::to_lower_copy(name);
  return lower == "x-tvn-access-token" || boost::algorithm::starts_with(lower, "x-ktq-") ||
         lower == "authorization" || lower == "proxy-authorization" || lower == "cookie" ||
         lower == "set-cookie";
}

bool carriesCredential(const std::string& name) {
  // Needed for the "x-ktq-" prefix, since such a name may contain none of the words below.
  if (isCredentialHeader(name)) return true;
  const std::string lower = boost::algorithm::to_lower_copy(name);
  for (const char* word :
       {"token", "signature", "secret", "auth", "cookie", "api-key", "apikey", "password"}) {
    // Matches anywhere in the name, so "X-Auth-Id" is masked for "auth", and so is "Author".
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string loggableHeaderValue(const std::string& name, const std::string& value) {
  return carriesCredential(name) ? std::string(kMask) : loggableBody(value);
}

std::string loggableHeaders(const HeaderMap& headers) {
  HeaderMap masked;
  for (const auto& header : headers) {
    // Equal names keep their order on insertion, so the masked lines come out in the same order as
    // the headers given.
    masked.emplace(header.first, loggableHeaderValue(header.first, header.second));
  }
  return headersToString(masked);
}

std::string loggableUrl(const std::string& url) { return Masked::url(url).str(); }

std::string loggableText(const std::string& text) { return Masked::text(text).str(); }

std::string loggableBody(const std::string& body) { return Masked::body(body).str(); }

std::string answerSummary(const std::string& kind, size_t length, const std::string& problem) {
  return kind + " answer of " + std::to_string(length) + " bytes: " + problem;
}

}  // namespace Http
}  // namespace plenkor
