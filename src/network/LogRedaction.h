// Keeps secrets out of log lines.
#pragma once

#include "network/HeaderMap.h"

#include <cstddef>
#include <string>

namespace plenkor {
namespace Http {

// Access tokens, request signatures, authorisation and cookies.
bool isCredentialHeader(const std::string& name);

// A credential header, or any header whose name says it carries a token,
// a signature, a key or a secret: none of them may follow a redirect to
// another origin.
bool carriesCredential(const std::string& name);

// A fixed mask for a header that carries a credential; any other value as
// loggableBody shows it.
std::string loggableHeaderValue(const std::string& name, const std::string& value);

// headersToString with every credential value masked.
std::string loggableHeaders(const HeaderMap& headers);

// Every log record and every metric shows an address, a header or a body
// only through these, so that no signed address, token or key reaches either.

// The URL with its scheme, host and path; user information, the value of
// each query parameter (a few harmless ones excepted), the value named in a
// path segment ("/token=abc/") and the fragment are masked.
std::string loggableUrl(const std::string& url);

// The start of a body (an answer, a header value), at most a few hundred
// bytes followed by its full length, with every quoted value, address,
// "name=value" and long opaque run masked. Only for debug and trace records:
// error and warning records name an answer through answerSummary and never
// show its text.
std::string loggableBody(const std::string& body);
// The same masking for a text of the engine's own (a metrics record, a
// request body), up to a few KB of it.
std::string loggableText(const std::string& text);

// "<kind> answer of <length> bytes: <problem>", what a record at warning or
// error says of an answer that was wrong.
std::string answerSummary(const std::string& kind, size_t length, const std::string& problem);

}  // namespace Http
}  // namespace plenkor
