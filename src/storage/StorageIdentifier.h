// The key text under which one item lives in local storage.
#pragma once

#include <string>
#include <utility>

namespace plenkor {

class TrackURI;

// Key words of the stored key texts. These texts are a storage format: keys
// written by one release must be found by the next, so none of them may
// change. The separator, completed and substitute words are shared with the
// download units (storage/LoadTimeValues.h).
constexpr char kWildcardKeyWord[] = "*";
constexpr char kManifestKeyWord[] = "mpd";
constexpr char kInitSegmentKeyWord[] = "initSegment";
constexpr char kSegmentIndexKeyWord[] = "segmentIndex";

// A plain value: the kinds derived from it only compose the key differently
// and add the fields they were made from. Identifiers compare by key text
// alone, whatever their kind.
class StorageIdentifier {
 public:
  // The wildcard word "*".
  StorageIdentifier();
  explicit StorageIdentifier(std::string key);

  std::string getKey() const { return mKey; }

  bool operator==(const StorageIdentifier& other) const { return mKey == other.mKey; }
  bool operator!=(const StorageIdentifier& other) const { return mKey != other.mKey; }

  // "*.*.*".
  static std::string wildcardKey();

 protected:
  void setKey(std::string key) { mKey = std::move(key); }

  // The check of the validating kinds: an invalid track URI is logged at
  // error and thrown as std::runtime_error with the kind's message, the URI
  // text following one opening quotation mark.
  static void requireValid(const TrackURI& uri, const char* kindName);

 private:
  std::string mKey;
};

}  // namespace plenkor
