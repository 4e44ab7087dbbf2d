#include <plenkor/TrackQualityEntry.h>

namespace plenkor {

TrackQualityEntryBase::~TrackQualityEntryBase() = default;

bool TrackQualityEntry::operator==(const TrackQualityEntry& other) const {
  return quality == other.quality && uri == other.uri;
}

bool TrackQualityEntry::operator!=(const TrackQualityEntry& other) const {
  return !(*this == other);
}

bool TrackQualityEntry::operator<(const TrackQualityEntry& other) const {
  // std::string::compare goes through char_traits<char>, which compares as
  // unsigned char, so bytes of 128 and above sort after ASCII.
  return uri.compare(other.uri) < 0;
}

}  // namespace plenkor
