/*
 * Walks two manifest trees in step and reports the path of the first place where they differ. A
 * single Comparer travels by reference through the functions below, one per kind of node, and
 * holds the only state: the path found, empty so far if nothing differs. Once it is set, further
 * comparisons do nothing, so the order of the calls decides which of several differences is named.
 * Counts are compared before the entries they govern, and loops that test the Comparer rely on
 * that order to stay within both trees.
 */
#include "MpdTreeEquality.h"

#include <cstring>
#include <string>

namespace plenkor::testing {
namespace {

// Collects the first difference; later comparisons are skipped once one is found.
class Comparer {
 public:
  // This doubles as the stop signal for the loops below: empty means that the trees have matched
  // up to this point.
  const std::string& difference() const { return mDifference; }

  // Needs nothing of T but operator==, so it serves numbers, enumerations and the null tests
  // passed as bool alike.
  template <typename T>
  void value(const std::string& path, const T& a, const T& b) {
    if (mDifference.empty() && !(a == b)) mDifference = path;
  }

  // N is deduced from both arrays, so they must have the same size. The comparison ends at the
  // first terminator, which leaves stale bytes behind it out of account, and at N characters if
  // there is no terminator.
  template <size_t N>
  void text(const std::string& path, const char (&a)[N], const char (&b)[N]) {
    if (mDifference.empty() && std::strncmp(a, b, N) != 0) mDifference = path;
  }

  // Two null pointers are equal and a single null is a difference. memcmp runs only when both are
  // set, because the first test has already ruled out a lone null. The caller vouches that both
  // buffers hold length bytes.
  void bytes(const std::string& path, const char* a, const char* b, size_t length) {
    if (!mDifference.empty()) return;
    if ((a == nullptr) != (b == nullptr) || (a != nullptr && std::memcmp(a, b, length) != 0))
      mDifference = path;
  }

  // Both null, or both set and then compared by `compare`.
  template <typename T, typename Compare>
  void record(const std::string& path, const T* a, const T* b, Compare compare) {
    if (!mDifference.empty()) return;
    // The suffix tells a missing node from a differing field: a segmentList found in one tree only
    // ends in "segmentList (presence)", while a differing duration inside it ends in
    // "segmentList.duration".
    if ((a == nullptr) != (b == nullptr)) {
      mDifference = path + " (presence)";
      return;
    }
    // Both pointers are null or both are set here, so testing a is enough to dereference b.
    if (a != nullptr) compare(path, *a, *b);
  }

 private:
  std::string mDifference;
};

// Paths grow by one step per level: at("root.mpd", "periods", 0) gives "root.mpd.periods[0]", and
// at() of that with "id" gives "root.mpd.periods[0].id".
std::string at(const std::string& path, const char* field) { return path + "." + field; }
std::string at(const std::string& path, const char* field, uint32_t i) {
  return path + "." + field + "[" + std::to_string(i) + "]";
}

void descriptor(Comparer& c, const std::string& p, const MpdDescriptor& a, const MpdDescriptor& b) {
  c.text(at(p, "schemeIdUri"), a.schemeIdUri, b.schemeIdUri);
  c.text(at(p, "value"), a.value, b.value);
}

// N comes from the pointer arrays inside the nodes, so the index stays within them even if a count
// is larger than N. Unequal counts set the difference first, and the loop is then not entered at
// all.
template <size_t N>
void descriptors(Comparer& c, const std::string& p, uint32_t countA, MpdDescriptor* const (&a)[N],
                 uint32_t countB, MpdDescriptor* const (&b)[N]) {
  c.value(at(p, "count"), countA, countB);
  for (uint32_t i = 0; i < countA && i < N && c.difference().empty(); ++i) {
    // The lambda adapts descriptor() to the path and two references that record() passes on; it
    // captures the Comparer by reference so that a difference found inside is kept.
    c.record(at(p, "entries", i), a[i], b[i],
             [&](const std::string& q, const MpdDescriptor& x, const MpdDescriptor& y) {
               descriptor(c, q, x, y);
             });
  }
}

void range(Comparer& c, const std::string& p, const MpdMediaRange& a, const MpdMediaRange& b) {
  c.value(at(p, "first"), a.first, b.first);
  c.value(at(p, "last"), a.last, b.last);
}

// Compares how the list is stored as well as what it says. Capacities count too, so two lists with
// the same ranges but differently sized arrays are reported as different.
void segmentList(Comparer& c, const std::string& p, const MpdSegmentList& a,
                 const MpdSegmentList& b) {
  c.value(at(p, "timescale"), a.timescale, b.timescale);
  c.value(at(p, "duration"), a.duration, b.duration);
  // The initialization range is embedded in the list and not pointed to, so it needs no presence
  // test; an unset one is compared by its values.
  range(c, at(p, "initialization"), a.initialization, b.initialization);
  c.value(at(p, "rangeCount"), a.rangeCount, b.rangeCount);
  c.value(at(p, "rangeCapacity"), a.rangeCapacity, b.rangeCapacity);
  c.value(at(p, "encodedLength"), a.encodedLength, b.encodedLength);
  c.text(at(p, "sourceUrl"), a.sourceUrl, b.sourceUrl);
  c.value(at(p, "urlCount"), a.urlCount, b.urlCount);
  c.value(at(p, "urlCapacity"), a.urlCapacity, b.urlCapacity);
  // Relies on encodedLength having been compared above: if the lengths differ, bytes() returns
  // before it reads either buffer, so a's length holds for both.
  c.bytes(at(p, "encoded"), a.encoded, b.encoded, a.encodedLength);
  // The null tests are compared, not the pointers, since two separately built trees hold their
  // arrays at different addresses.
  c.value(at(p, "ranges (presence)"), a.ranges == nullptr, b.ranges == nullptr);
  for (uint32_t i = 0; a.ranges != nullptr && b.ranges != nullptr && i < a.rangeCount; ++i) {
    range(c, at(p, "ranges", i), a.ranges[i], b.ranges[i]);
  }
  c.value(at(p, "urls (presence)"), a.urls == nullptr, b.urls == nullptr);
  for (uint32_t i = 0; a.urls != nullptr && b.urls != nullptr && i < a.urlCount; ++i) {
    c.text(at(p, "urls", i), a.urls[i], b.urls[i]);
  }
}

// Follows the pattern of segmentList(): sizes first, then the encoded text, then the decoded array
// if both trees have one.
void segmentDurations(Comparer& c, const std::string& p, const MpdSegmentDurations& a,
                      const MpdSegmentDurations& b) {
  c.value(at(p, "timescale"), a.timescale, b.timescale);
  c.value(at(p, "count"), a.count, b.count);
  c.value(at(p, "capacity"), a.capacity, b.capacity);
  c.value(at(p, "encodedLength"), a.encodedLength, b.encodedLength);
  // An equal encodedLength is needed here as well, because a's length is used to read both texts.
  c.bytes(at(p, "encoded"), a.encoded, b.encoded, a.encodedLength);
  c.value(at(p, "durations (presence)"), a.durations == nullptr, b.durations == nullptr);
  for (uint32_t i = 0; a.durations != nullptr && b.durations != nullptr && i < a.count; ++i) {
    c.value(at(p, "durations", i), a.durations[i], b.durations[i]);
  }
}

void segmentTemplate(Comparer& c, const std::string& p, const MpdSegmentTemplate& a,
                     const MpdSegmentTemplate& b) {
  c.value(at(p, "timescale"), a.timescale, b.timescale);
  c.value(at(p, "duration"), a.duration, b.duration);
  c.value(at(p, "startNumber"), a.startNumber, b.startNumber);
  c.value(at(p, "presentationTimeOffset"), a.presentationTimeOffset, b.presentationTimeOffset);
  c.text(at(p, "media"), a.media, b.media);
  c.text(at(p, "initialization"), a.initialization, b.initialization);
  // The timeline is optional and hangs on a pointer, so record() settles its presence before the
  // lambda looks at the entries.
  c.record(at(p, "segmentTimeline"), a.segmentTimeline, b.segmentTimeline,
           [&](const std::string& q, const MpdSegmentTimeline& x, const MpdSegmentTimeline& y) {
             c.value(at(q, "entryCount"), x.entryCount, y.entryCount);
             c.value(at(q, "entryCapacity"), x.entryCapacity, y.entryCapacity);
             // Testing the Comparer in the condition keeps the loop out of y's entries when the
             // two entry counts differ, and ends it after the first differing entry.
             for (uint32_t i = 0; i < x.entryCount && c.difference().empty(); ++i) {
               // The index follows the field name in these paths, so a differing duration in the
               // third entry reads "entries.d[2]".
               c.value(at(q, "entries.d", i), x.entries[i].d, y.entries[i].d);
               c.value(at(q, "entries.r", i), x.entries[i].r, y.entries[i].r);
               c.value(at(q, "entries.t", i), x.entries[i].t, y.entries[i].t);
             }
           });
}

// Scalars and fixed texts are compared directly, while the channel configuration and the segment
// list are optional and go through record(). Because the segment list comes before mimeType, a
// representation that differs in both is reported by its segment list.
void representation(Comparer& c, const std::string& p, const MpdRepresentation& a,
                    const MpdRepresentation& b) {
  c.value(at(p, "audioSamplingRate"), a.audioSamplingRate, b.audioSamplingRate);
  c.value(at(p, "bandwidth"), a.bandwidth, b.bandwidth);
  c.value(at(p, "height"), a.height, b.height);
  c.value(at(p, "width"), a.width, b.width);
  c.text(at(p, "id"), a.id, b.id);
  c.text(at(p, "codecs"), a.codecs, b.codecs);
  c.text(at(p, "codecPrivateData"), a.codecPrivateData, b.codecPrivateData);
  c.text(at(p, "frameRate"), a.frameRate, b.frameRate);
  c.text(at(p, "baseUrl"), a.baseUrl, b.baseUrl);
  c.text(at(p, "sar"), a.sar, b.sar);
  c.record(at(p, "audioChannelConfiguration"), a.audioChannelConfiguration,
           b.audioChannelConfiguration,
           [&](const std::string& q, const MpdAudioChannelConfiguration& x,
               const MpdAudioChannelConfiguration& y) {
             c.text(at(q, "value"), x.value, y.value);
             c.text(at(q, "schemeIdUri"), x.schemeIdUri, y.schemeIdUri);
           });
  c.record(at(p, "segmentList"), a.segmentList, b.segmentList,
           [&](const std::string& q, const MpdSegmentList& x, const MpdSegmentList& y) {
             segmentList(c, q, x, y);
           });
  c.text(at(p, "mimeType"), a.mimeType, b.mimeType);
  c.value(at(p, "startWithSAP"), a.startWithSAP, b.startWithSAP);
  c.value(at(p, "qualityRanking"), a.qualityRanking, b.qualityRanking);
  descriptors(c, at(p, "supplementalProperties"), a.supplementalPropertyCount,
              a.supplementalProperties, b.supplementalPropertyCount, b.supplementalProperties);
}

// The texts are compared as they were stored, so a defaultKid that differs just in letter case
// counts as a difference.
void protection(Comparer& c, const std::string& p, const MpdContentProtection& a,
                const MpdContentProtection& b) {
  c.text(at(p, "schemeIdUri"), a.schemeIdUri, b.schemeIdUri);
  c.text(at(p, "value"), a.value, b.value);
  c.text(at(p, "groupId"), a.groupId, b.groupId);
  c.text(at(p, "expires"), a.expires, b.expires);
  c.text(at(p, "defaultKid"), a.defaultKid, b.defaultKid);
  c.text(at(p, "pssh"), a.pssh, b.pssh);
}

// The set's own fields come first, then the protections, the template and the representations, and
// last the durations, the event stream and the properties. A difference in an early group hides
// those after it.
void adaptationSet(Comparer& c, const std::string& p, const MpdAdaptationSet& a,
                   const MpdAdaptationSet& b) {
  c.value(at(p, "group"), a.group, b.group);
  c.value(at(p, "subsegmentStartsWithSAP"), a.subsegmentStartsWithSAP, b.subsegmentStartsWithSAP);
  c.value(at(p, "startWithSAP"), a.startWithSAP, b.startWithSAP);
  c.value(at(p, "subsegmentAlignment"), a.subsegmentAlignment, b.subsegmentAlignment);
  c.value(at(p, "segmentAlignment"), a.segmentAlignment, b.segmentAlignment);
  c.value(at(p, "bitstreamSwitching"), a.bitstreamSwitching, b.bitstreamSwitching);
  c.text(at(p, "mimeType"), a.mimeType, b.mimeType);
  c.text(at(p, "lang"), a.lang, b.lang);
  c.text(at(p, "contentType"), a.contentType, b.contentType);
  c.text(at(p, "par"), a.par, b.par);
  c.text(at(p, "baseUrl"), a.baseUrl, b.baseUrl);
  c.value(at(p, "contentProtectionCount"), a.contentProtectionCount, b.contentProtectionCount);
  // The fixed bound limits the index whatever the count says. With equal counts of 2, entries 0
  // and 1 are compared; with counts of 2 and 3, none is, because the count has been reported
  // already.
  for (uint32_t i = 0; i < a.contentProtectionCount && i < 10 && c.difference().empty(); ++i) {
    c.record(at(p, "contentProtections", i), a.contentProtections[i], b.contentProtections[i],
             [&](const std::string& q, const MpdContentProtection& x,
                 const MpdContentProtection& y) { protection(c, q, x, y); });
  }
  c.value(at(p, "representationCount"), a.representationCount, b.representationCount);
  c.record(at(p, "segmentTemplate"), a.segmentTemplate, b.segmentTemplate,
           [&](const std::string& q, const MpdSegmentTemplate& x, const MpdSegmentTemplate& y) {
             segmentTemplate(c, q, x, y);
           });
  // Runs only if the representation counts and the templates above have matched. Entries are
  // paired by position, so the same representations in another order are a difference.
  for (uint32_t i = 0; i < a.representationCount && i < 30 && c.difference().empty(); ++i) {
    c.record(at(p, "representations", i), a.representations[i], b.representations[i],
             [&](const std::string& q, const MpdRepresentation& x, const MpdRepresentation& y) {
               representation(c, q, x, y);
             });
  }
  c.record(at(p, "segmentDurations"), a.segmentDurations, b.segmentDurations,
           [&](const std::string& q, const MpdSegmentDurations& x, const MpdSegmentDurations& y) {
             segmentDurations(c, q, x, y);
           });
  c.record(at(p, "inbandEventStream"), a.inbandEventStream, b.inbandEventStream,
           [&](const std::string& q, const MpdInbandEventStream& x, const MpdInbandEventStream& y) {
             c.value(at(q, "value"), x.value, y.value);
             c.text(at(q, "schemeIdUri"), x.schemeIdUri, y.schemeIdUri);
           });
  descriptors(c, at(p, "supplementalProperties"), a.supplementalPropertyCount,
              a.supplementalProperties, b.supplementalPropertyCount, b.supplementalProperties);
}

void period(Comparer& c, const std::string& p, const MpdPeriod& a, const MpdPeriod& b) {
  c.value(at(p, "start"), a.start, b.start);
  c.value(at(p, "adaptationSetCount"), a.adaptationSetCount, b.adaptationSetCount);
  c.text(at(p, "id"), a.id, b.id);
  // Sets are paired by index too. The period's baseUrl is compared after this loop, so a
  // difference inside a set is named ahead of it.
  for (uint32_t i = 0; i < a.adaptationSetCount && i < 1000 && c.difference().empty(); ++i) {
    c.record(at(p, "adaptationSets", i), a.adaptationSets[i], b.adaptationSets[i],
             [&](const std::string& q, const MpdAdaptationSet& x, const MpdAdaptationSet& y) {
               adaptationSet(c, q, x, y);
             });
  }
  c.text(at(p, "baseUrl"), a.baseUrl, b.baseUrl);
}

// Compares the attributes of the whole presentation before descending into the periods, which
// keeps a differing attribute from being masked by one deeper down.
void info(Comparer& c, const std::string& p, const MpdInfo& a, const MpdInfo& b) {
  c.value(at(p, "type"), a.type, b.type);
  c.value(at(p, "periodCount"), a.periodCount, b.periodCount);
  c.value(at(p, "minBufferTime"), a.minBufferTime, b.minBufferTime);
  c.value(at(p, "mediaPresentationDuration"), a.mediaPresentationDuration,
          b.mediaPresentationDuration);
  c.value(at(p, "minimumUpdatePeriod"), a.minimumUpdatePeriod, b.minimumUpdatePeriod);
  c.value(at(p, "suggestedPresentationDelay"), a.suggestedPresentationDelay,
          b.suggestedPresentationDelay);
  c.value(at(p, "maxSegmentDuration"), a.maxSegmentDuration, b.maxSegmentDuration);
  c.value(at(p, "timeShiftBufferDepth"), a.timeShiftBufferDepth, b.timeShiftBufferDepth);
  c.text(at(p, "availabilityStartTime"), a.availabilityStartTime, b.availabilityStartTime);
  c.text(at(p, "profiles"), a.profiles, b.profiles);
  c.text(at(p, "schemaLocation"), a.schemaLocation, b.schemaLocation);
  c.text(at(p, "baseUrl"), a.baseUrl, b.baseUrl);
  c.text(at(p, "utcTiming"), a.utcTiming, b.utcTiming);
  // Equal periodCount values were established above; without that, the index taken from a could
  // exceed what b has filled.
  for (uint32_t i = 0; i < a.periodCount && i < 10 && c.difference().empty(); ++i) {
    c.record(
        at(p, "periods", i), a.periods[i], b.periods[i],
        [&](const std::string& q, const MpdPeriod& x, const MpdPeriod& y) { period(c, q, x, y); });
  }
  c.record(
      at(p, "programInformation"), a.programInformation, b.programInformation,
      [&](const std::string& q, const MpdProgramInformation& x, const MpdProgramInformation& y) {
        // Roles are stored as descriptors, so a differing number of them is reported as
        // "root.mpd.programInformation.roles.count".
        descriptors(c, at(q, "roles"), x.roleCount, x.roles, y.roleCount, y.roles);
      });
}

}  // namespace

// Two null trees count as equal and give an empty string; one null tree gives "root (presence)".
// Besides the manifest, the parser's own fields at the root are compared, so trees with the same
// content but another status or message differ. The path is returned as a copy, since the Comparer
// ends with this function.
std::string firstDifference(const DashMpd* a, const DashMpd* b) {
  Comparer c;
  c.record("root", a, b, [&](const std::string& p, const DashMpd& x, const DashMpd& y) {
    c.value(at(p, "depth"), x.depth, y.depth);
    c.value(at(p, "status"), x.status, y.status);
    c.value(at(p, "textTarget"), x.textTarget, y.textTarget);
    c.text(at(p, "message"), x.message, y.message);
    c.record(at(p, "mpd"), x.mpd, y.mpd,
             [&](const std::string& q, const MpdInfo& m, const MpdInfo& n) { info(c, q, m, n); });
  });
  return c.difference();
}

}  // namespace plenkor::testing
