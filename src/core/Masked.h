// Text from outside the engine (addresses the host plays, manifest and
// fragment URLs, segment templates, playlist lines, header values, answer
// bodies) reaches a log record or a metric only through Masked, whose output
// keeps what a reader needs to follow the run and nothing that would let
// anyone replay a request: an address shows its scheme, host and path shape,
// never a query value, a fragment, user information or a token standing in
// its path; a body or a line shows its markup, names, numbers and prose,
// never a quoted value, a "name=value" value or an opaque run.
//
// A URI or a TrackURI streamed into a record prints masked (URI.h). Text that
// must go out whole says so with unmasked(), so that every such place can be
// found with one grep; scripts/check-log-masking fails on a log statement that
// streams an address or a body any other way.
#pragma once

#include <iosfwd>
#include <string>
#include <utility>

namespace plenkor {

class URI;
class TrackURI;

class Masked {
 public:
  // An address: scheme, host and path shape.
  static Masked url(const std::string& url);
  static Masked url(const URI& uri);
  static Masked url(const TrackURI& uri);
  // A text of any kind (a playlist line, a template, a problem text holding
  // one, a metrics record), up to a few KB of it.
  static Masked text(const std::string& text);
  // The start of an answer or a header value: at most a few hundred bytes
  // of the masked text followed by the full length.
  static Masked body(const std::string& body);

  // The masked text.
  const std::string& str() const { return mText; }

 private:
  explicit Masked(std::string masked) : mText(std::move(masked)) {}

  std::string mText;
};

std::ostream& operator<<(std::ostream& stream, const Masked& masked);

// The text as it stands, for the rare record that must show it whole (a
// text that is known to hold nothing from outside). Greppable on purpose.
inline const std::string& unmasked(const std::string& text) { return text; }

}  // namespace plenkor
