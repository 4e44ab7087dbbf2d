#include "network/LogRedaction.h"

#include "network/HttpFunctions.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>

#include <cctype>

namespace plenkor {
namespace Http {

namespace {

const char kMask[] = "****";
constexpr size_t kLoggedBodyBytes = 256;

bool carriesSecret(const std::string& lowerName) {
  for (const char* word : {"key", "token", "sig", "auth", "secret", "password", "credential", "session"}) {
    if (lowerName.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

bool isCredentialHeader(const std::string& name) {
  const std::string lower = boost::algorithm::to_lower_copy(name);
  return lower == "x-tvn-access-token" || boost::algorithm::starts_with(lower, "x-ktq-") ||
         lower == "authorization" || lower == "proxy-authorization" || lower == "cookie" ||
         lower == "set-cookie";
}

bool carriesCredential(const std::string& name) {
  if (isCredentialHeader(name)) return true;
  const std::string lower = boost::algorithm::to_lower_copy(name);
  for (const char* word : {"token", "signature", "secret", "auth", "cookie", "api-key", "apikey", "password"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string loggableHeaderValue(const std::string& name, const std::string& value) {
  return isCredentialHeader(name) ? std::string(kMask) : value;
}

std::string loggableHeaders(const HeaderMap& headers) {
  HeaderMap masked;
  for (const auto& header : headers) {
    masked.emplace(header.first, loggableHeaderValue(header.first, header.second));
  }
  return headersToString(masked);
}

std::string loggableUrl(const std::string& url) {
  std::string text = url;
  const size_t schemeEnd = text.find("://");
  const size_t authorityStart = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
  const size_t authorityEnd = text.find_first_of("/?#", authorityStart);
  const size_t at = text.rfind('@', authorityEnd == std::string::npos ? std::string::npos : authorityEnd);
  if (at != std::string::npos && at >= authorityStart &&
      (authorityEnd == std::string::npos || at < authorityEnd)) {
    text.replace(authorityStart, at - authorityStart, kMask);
  }
  const size_t query = text.find('?');
  if (query == std::string::npos) return text;
  size_t start = query + 1;
  while (start <= text.size()) {
    size_t end = text.find('&', start);
    if (end == std::string::npos) end = text.size();
    const std::string parameter = text.substr(start, end - start);
    const std::string name = boost::algorithm::to_lower_copy(parameter.substr(0, parameter.find('=')));
    if (carriesSecret(name)) return text.substr(0, query) + "?" + kMask;
    start = end + 1;
  }
  return text;
}

std::string loggableText(const std::string& text) {
  std::string out;
  size_t done = 0;
  size_t end = 0;
  for (size_t scheme = text.find("://"); scheme != std::string::npos; scheme = text.find("://", end)) {
    size_t start = scheme;
    while (start > done && (std::isalnum(static_cast<unsigned char>(text[start - 1])) != 0 ||
                            text[start - 1] == '+' || text[start - 1] == '.' || text[start - 1] == '-')) {
      --start;
    }
    end = text.find_first_of(" \t\r\n\"'<>\\", scheme);
    if (end == std::string::npos) end = text.size();
    out.append(text, done, start - done);
    out += loggableUrl(text.substr(start, end - start));
    done = end;
  }
  out.append(text, done, std::string::npos);
  return out;
}

std::string loggableBody(const std::string& body) {
  if (body.size() <= kLoggedBodyBytes) return body;
  return body.substr(0, kLoggedBodyBytes) + "... (" + std::to_string(body.size()) + " bytes)";
}

}  // namespace Http
}  // namespace plenkor
