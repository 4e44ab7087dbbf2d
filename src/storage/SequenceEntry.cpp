#include <plenkor/SequenceEntry.h>

#include "core/TrackURI.h"

#include <utility>

namespace plenkor {

SequenceEntryBase::~SequenceEntryBase() = default;

SequenceEntry::SequenceEntry(int32_t sequenceId, std::string uri)
    : sequenceId(sequenceId), uri(std::move(uri)) {}

SequenceEntry::SequenceEntry(const TrackURI& trackUri)
    : sequenceId(trackUri.getSequenceId()), uri(trackUri.getURI().toString()) {}

SequenceEntry::~SequenceEntry() = default;

}  // namespace plenkor
