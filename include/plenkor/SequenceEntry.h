// The play-queue entry the host receives for each track it hands over, and
// gives back to name that track later.
#pragma once

#include <plenkor/Export.h>

#include <cstdint>
#include <string>

namespace plenkor {

class TrackURI;

struct PLENKOR_EXPORT SequenceEntryBase {
  SequenceEntryBase() = default;
  SequenceEntryBase(const SequenceEntryBase&) = default;
  SequenceEntryBase(SequenceEntryBase&&) = default;
  SequenceEntryBase& operator=(const SequenceEntryBase&) = default;
  SequenceEntryBase& operator=(SequenceEntryBase&&) = default;
  virtual ~SequenceEntryBase();
};

struct PLENKOR_EXPORT SequenceEntry : SequenceEntryBase {
  SequenceEntry(int32_t sequenceId, std::string uri);
  // The track URI's number and the text of its address (engine side).
  explicit SequenceEntry(const TrackURI& trackUri);
  SequenceEntry(const SequenceEntry&) = default;
  SequenceEntry(SequenceEntry&&) = default;
  SequenceEntry& operator=(const SequenceEntry&) = default;
  SequenceEntry& operator=(SequenceEntry&&) = default;
  ~SequenceEntry() override;

  // Entries are the same track request when their numbers are equal; the
  // texts are not compared.
  bool operator==(const SequenceEntry& other) const { return sequenceId == other.sequenceId; }
  bool operator!=(const SequenceEntry& other) const { return sequenceId != other.sequenceId; }

  // Unique per conversion of a host track string.
  int32_t sequenceId;
  // The track's address as text: scheme "://" host path query.
  std::string uri;
};

}  // namespace plenkor
