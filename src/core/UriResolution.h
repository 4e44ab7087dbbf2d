// Relative references made whole against the address of the document that
// holds them ("../media/seg-1.m4s" in https://cdn/a/b/list.mpd is
// https://cdn/a/media/seg-1.m4s), by the generic URI syntax's algorithm.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace plenkor {

// The reference resolved against base. A reference with a scheme stands for
// itself (its dot segments removed); with an empty base the reference is
// answered as it stands, so the caller's check for an absolute address
// still decides.
std::string resolveUriReference(const std::string& base, const std::string& reference);

// Resolves the many references of one document against its address, as
// resolveUriReference does. A plain relative path (letters, digits, "-._~"
// and "/", no dot segment, not from the root), as a segment's address in a
// playlist or manifest nearly always is, lies in the address's folder:
// resolving it is putting that folder before it, worked out once rather
// than once per segment of a long list.
class UriResolver {
 public:
  explicit UriResolver(std::string base) : mBase(std::move(base)) {}
  std::string resolve(const std::string& reference);

 private:
  std::string mBase;
  std::optional<std::string> mFolder;
};

}  // namespace plenkor
