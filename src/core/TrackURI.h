// The address of one track in a host command, with its play-queue number.
#pragma once

#include "core/URI.h"

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace plenkor {

struct SequenceEntry;

// A URI and a sequence number that tells two requests for the same track
// apart. Every conversion of a host string draws a new number from one
// process-wide counter; copies keep the number. Track URIs are equal when
// their numbers are, whatever their addresses.
class TrackURI {
 public:
  // Parses the text and draws a new number (safe on any thread).
  explicit TrackURI(const std::string& text);

  // The entry's address with the entry's number; draws no number.
  static TrackURI fromSequenceEntry(const SequenceEntry& entry);
  // The empty address with the number 0; never valid.
  static TrackURI empty();
  // A host's address with its scheme in lower case: schemes are
  // case-insensitive, and the engine knows each by its lower-case name.
  static std::string withLowerCaseScheme(const std::string& text);
  // Appends one new track URI per string of a host (withLowerCaseScheme), in
  // order, each with a new number.
  static void fromStrings(const std::vector<std::string>& strings, std::vector<TrackURI>& target);

  int32_t getSequenceId() const { return mSequenceId; }
  const URI& getURI() const { return mUri; }
  std::string getScheme() const { return mUri.getScheme(); }
  std::string getHost() const { return mUri.getHost(); }
  // The address's text; the number is not part of it.
  std::string toString() const { return mUri.toString(); }
  // A plain URI with the given scheme; it carries no number.
  URI withScheme(const std::string& scheme) const { return mUri.withScheme(scheme); }

  // The path, percent-decoded: the local file a "file" track names. Empty when
  // the decoded path would hold a NUL byte, since such a name cannot be opened
  // as it stands and would otherwise name a different, shorter path.
  std::string getDecodedPath() const;

  // A supported track scheme and a host or a path; the query plays no part.
  bool isValid() const;
  // Catalogue or library schemes served over the streaming services:
  // coid, owned, zeln, hlsurl, hlszeln.
  bool hasCloudOrHlsScheme() const;

  bool operator==(const TrackURI& other) const { return mSequenceId == other.mSequenceId; }
  bool operator!=(const TrackURI& other) const { return mSequenceId != other.mSequenceId; }

 private:
  TrackURI(URI uri, int32_t sequenceId);

  URI mUri;
  int32_t mSequenceId;
};

// The address masked, as a URI prints (core/Masked.h); the number is not shown.
std::ostream& operator<<(std::ostream& stream, const TrackURI& uri);

}  // namespace plenkor
