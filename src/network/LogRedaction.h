// Keeps secrets out of log lines.
#pragma once

#include "network/HeaderMap.h"

#include <string>

namespace plenkor {
namespace Http {

// Access tokens, request signatures, authorisation and cookies.
bool isCredentialHeader(const std::string& name);

// A credential header, or any header whose name says it carries a token,
// a signature, a key or a secret: none of them may follow a redirect to
// another origin.
bool carriesCredential(const std::string& name);

// The value itself, or a fixed mask for a credential header.
std::string loggableHeaderValue(const std::string& name, const std::string& value);

// headersToString with every credential value masked.
std::string loggableHeaders(const HeaderMap& headers);

// The URL without user information and without a query string that carries
// a key, token or signature.
std::string loggableUrl(const std::string& url);

// The text with every URL in it (a JSON record, a request body) passed
// through loggableUrl.
std::string loggableText(const std::string& text);

// The start of a response body, cut to a few hundred bytes and followed by
// its full length, for a debug line about an answer that holds no secret.
std::string loggableBody(const std::string& body);

}  // namespace Http
}  // namespace plenkor
