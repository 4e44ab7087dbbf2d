/*
 * Lays the periods of a presentation on one timeline and chains their separately translated
 * streams into a single list. periodSpans settles each period's start and length; joinPeriods
 * takes those starts as the shift for the fragments. Streams are matched by position, and copies
 * of the first period's streams gather the fragments, later initialization segments and later keys
 * of the rest. Whatever does not fit is refused with a std::runtime_error naming the reason.
 */
#include "formats/DashPeriodJoin.h"

#include "formats/StreamMetadata.h"

#include <memory>
#include <stdexcept>
#include <string>

namespace plenkor {
namespace {

std::string periodName(size_t index) { return "Period " + std::to_string(index + 1); }

// Compares location only, not format, so joinPeriods checks codec and sample rate separately when
// this holds.
bool sameInitialization(const FragmentLocator& a, const FragmentLocator& b) {
  return a.uri == b.uri && a.rangeStart == b.rangeStart && a.rangeEnd == b.rangeEnd;
}

// The Period starts its audio afresh (another encode, perhaps another
// format or key): it plays on after its own initialisation segment, whose
// number for the fragments is answered.
uint32_t startAfresh(StreamMetadata& into, const StreamMetadata& stream, int64_t startMs,
                     const std::string& name) {
  // One file addressed by byte ranges holds one encode.
  if (stream.initialization.rangeEnd != 0 || into.initialization.rangeEnd != 0) {
    throw std::runtime_error(name +
                             " starts its audio afresh in a file addressed by byte ranges; such "
                             "periods cannot be joined");
  }
  FragmentLocator later = stream.initialization;
  later.representationIndex = into.initialization.representationIndex;
  later.quality = into.initialization.quality;
  // An initialization segment takes no playing time, so it starts and ends where the period
  // starts.
  later.startTimeMs = startMs;
  later.endTimeMs = startMs;
  // Numbered from 1, before the push: with two segments listed the next is 3. 0 stays free to mean
  // the stream's own first segment.
  later.initialization = static_cast<uint32_t>(into.laterInitializations.size() + 1);
  into.laterInitializations.push_back(later);
  return later.initialization;
}

// A later Period's key, where it is not one the joined representation
// already names.
void noteProtection(StreamMetadata& into, const StreamMetadata& stream) {
  // A stream without pssh data adds nothing, even if its default key id differs.
  if (stream.psshList.empty() || stream.defaultKeyId == into.defaultKeyId) return;
  for (const KeyProtection& known : into.laterProtections) {
    if (known.defaultKeyId == stream.defaultKeyId) return;
  }
  into.laterProtections.push_back({stream.defaultKeyId, stream.psshList});
}

}  // namespace

// Two passes, because a length may hang on the next period's start. With no written starts,
// lengths of 30000 and none, and a presentation of 50000, the starts are 0 and 30000 and the
// second period lasts 20000.
std::vector<DashPeriodSpan> periodSpans(const std::vector<DashPeriodLayout>& periods,
                                        uint64_t presentationDurationMs) {
  std::vector<DashPeriodSpan> spans(periods.size());
  for (size_t i = 0; i < periods.size(); ++i) {
    if (periods[i].startMs) {
      spans[i].startMs = *periods[i].startMs;
    } else if (i == 0) {
      spans[i].startMs = 0;
    } else if (periods[i - 1].durationMs) {
      spans[i].startMs = spans[i - 1].startMs + *periods[i - 1].durationMs;
    } else {
      throw std::runtime_error(periodName(i) + " has no start, and " + periodName(i - 1) +
                               " no duration");
    }
    if (i > 0 && spans[i].startMs < spans[i - 1].startMs) {
      throw std::runtime_error(periodName(i) + " starts before " + periodName(i - 1));
    }
  }
  for (size_t i = 0; i < periods.size(); ++i) {
    uint64_t end = 0;
    if (periods[i].durationMs) {
      end = spans[i].startMs + *periods[i].durationMs;
    } else if (i + 1 < periods.size()) {
      end = spans[i + 1].startMs;
    } else if (presentationDurationMs > 0) {
      end = presentationDurationMs;
    } else {
      throw std::runtime_error(periodName(i) + " has no duration and the presentation none");
    }
    // Checked before the subtraction, which is unsigned and would wrap if the end lay before the
    // start.
    if (end <= spans[i].startMs) throw std::runtime_error(periodName(i) + " lasts no time");
    spans[i].durationMs = end - spans[i].startMs;
  }
  return spans;
}

DASHManifest::Representations joinPeriods(const std::vector<DASHManifest::Representations>& periods,
                                          const std::vector<DashPeriodSpan>& spans) {
  if (periods.empty()) return {};
  DASHManifest::Representations joined;
  for (const auto& stream : periods.front()) {
    joined.push_back(std::make_shared<StreamMetadata>(*stream));
    // A tail counted for one period would land after the last: joined
    // periods keep the fragments their manifest counts.
    if (periods.size() > 1) joined.back()->mediaTimelineTail.reset();
  }
  for (size_t p = 0; p < periods.size(); ++p) {
    if (periods[p].size() != joined.size()) {
      throw std::runtime_error(periodName(p) + " offers " + std::to_string(periods[p].size()) +
                               " representations where " + periodName(0) + " offers " +
                               std::to_string(joined.size()));
    }
    for (size_t r = 0; r < joined.size(); ++r) {
      const StreamMetadata& stream = *periods[p][r];
      StreamMetadata& into = *joined[r];
      if (stream.segmentIndex) {
        throw std::runtime_error(
            "A SegmentBase (one file with a segment index) cannot be joined with other periods");
      }
      const int64_t shift = static_cast<int64_t>(spans[p].startMs);
      uint32_t initialization = 0;
      if (p > 0) noteProtection(into, stream);
      if (p == 0) {
        // Refilled by the loop below, so the first period's fragments are shifted and numbered
        // like the others.
        into.fragments.clear();
      } else if (!sameInitialization(stream.initialization, into.initialization)) {
        // The comparison is with the first period's segment only, so two later periods sharing a
        // segment of their own get one entry each.
        initialization = startAfresh(into, stream, shift, periodName(p));
      } else if (stream.codecs != into.codecs || stream.sampleRate != into.sampleRate) {
        throw std::runtime_error(periodName(p) + " names the initialization segment of " +
                                 periodName(0) + " in another format");
      }
      bool first = true;
      for (FragmentLocator fragment : stream.fragments) {
        fragment.startTimeMs += shift;
        fragment.endTimeMs += shift;
        // Numbering runs on across periods: after 10 fragments the next period's first gets 10.
        fragment.index = static_cast<uint32_t>(into.fragments.size());
        fragment.initialization = initialization;
        // Marks only the first fragment after the change of segment; a period continuing the first
        // one's segment has number 0 and no mark.
        fragment.startsAfresh = first && initialization != 0;
        first = false;
        into.fragments.push_back(fragment);
      }
    }
  }
  return joined;
}

}  // namespace plenkor
