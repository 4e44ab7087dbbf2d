/*
 * DASH manifest functions with plain C linkage.
 *
 * parseDashManifest turns the text of an MPD into a tree of plain records that
 * the caller reads directly and releases with freeDashManifest. The companion
 * functions answer per-segment questions (duration, start time, byte range)
 * from that tree, and the integer functions convert between text and numbers
 * with explicit bases. Every function returns an int32 status code (0 on
 * success) and never throws; results are written through out pointers only on
 * success unless a function says otherwise. Diagnostics are printed to
 * standard output.
 *
 * This header is valid C99 and C++. Under C++ the records and functions live
 * in namespace plenkor; the function symbols are unmangled either way.
 */
#ifndef PLENKOR_DASH_MPD_H
#define PLENKOR_DASH_MPD_H

#include <plenkor/Export.h>

#ifdef __cplusplus
#include <cstdint>
namespace plenkor {
extern "C" {
#else
#include <stdint.h>
#endif

/* Status codes. */
#define STATUS_SUCCESS ((int32_t)0)
#define STATUS_NULL_ARG ((int32_t)1)
#define STATUS_INVALID_ARG ((int32_t)2)
#define STATUS_INVALID_ARG_LEN ((int32_t)3)
#define STATUS_OUT_OF_MEMORY ((int32_t)4)
#define STATUS_BUFFER_TOO_SMALL ((int32_t)5)
#define STATUS_MISSING_SEGMENT_MEDIA ((int32_t)7)
#define STATUS_INVALID_HANDLE_ERROR ((int32_t)8)
#define STATUS_INTERNAL_ERROR ((int32_t)12)
#define STATUS_INVALID_BASE ((int32_t)0x40000002)
#define STATUS_INVALID_DIGIT ((int32_t)0x40000003)
#define STATUS_INT_OVERFLOW ((int32_t)0x40000004)
#define STATUS_EMPTY_STRING ((int32_t)0x40000005)
#define STATUS_PARSER_ERROR ((int32_t)0x80000001u)
#define STATUS_MPD_NO_PARENT ((int32_t)0x80000002u)
#define STATUS_MPD_TOO_MANY_ADAPTATION_SETS ((int32_t)0x80000003u)
#define STATUS_MPD_NO_ADAPTATION_SET ((int32_t)0x80000004u)
#define STATUS_MPD_NO_OWNER ((int32_t)0x80000005u)
#define STATUS_MPD_NO_SEGMENT_LIST ((int32_t)0x80000007u)
#define STATUS_MPD_INVALID_VALUE ((int32_t)0x80000008u)
#define STATUS_MPD_TOO_MANY_PERIODS ((int32_t)0x80000009u)
#define STATUS_MPD_TOO_MANY_PROTECTIONS ((int32_t)0x8000000Au)
#define STATUS_MPD_NO_CONTENT_PROTECTION ((int32_t)0x8000000Bu)
#define STATUS_MPD_TOO_MANY_REPRESENTATIONS ((int32_t)0x8000000Cu)
#define STATUS_MPD_NO_SEGMENT_TEMPLATE ((int32_t)0x8000000Du)
#define STATUS_RANGE_TOO_LONG ((int32_t)0x8000000Eu)
#define STATUS_RANGE_NO_SEPARATOR ((int32_t)0x8000000Fu)
#define STATUS_RANGE_MALFORMED ((int32_t)0x80000010u)
#define STATUS_RANGE_NOT_ASCENDING ((int32_t)0x80000011u)
#define STATUS_RANGES_NOT_CONTIGUOUS ((int32_t)0x80000012u)
#define STATUS_MPD_DUPLICATE_SEGMENT_DURATIONS ((int32_t)0x80000013u)
#define STATUS_MPD_DUPLICATE_AUDIO_CHANNEL_CONFIGURATION ((int32_t)0x80000014u)
#define STATUS_MPD_DUPLICATE_SEGMENT_LIST ((int32_t)0x80000015u)
#define STATUS_MPD_DUPLICATE_SEGMENT_TEMPLATE ((int32_t)0x80000016u)
#define STATUS_MPD_DUPLICATE_INBAND_EVENT_STREAM ((int32_t)0x80000017u)
#define STATUS_MPD_NO_DESCRIPTOR_OWNER ((int32_t)0x80000018u)
/* Validation (flags bit 0 of parseDashManifest) answers 0xD0000001 to 0xD0000035. */

/*
 * Records. Text fields are NUL-terminated UTF-8 holding the value as written;
 * an array of 513 holds at most 512 characters. Numbers are 0 and texts empty
 * when the attribute is absent. Durations are milliseconds. Bounded lists are a
 * count and an array of pointers whose first count entries are valid.
 */

/* The records are C structs named through typedef, as C needs. NOLINTBEGIN(modernize-use-using) */

typedef struct MpdMediaRange {
  uint64_t first; /* inclusive byte range, first < last */
  uint64_t last;
} MpdMediaRange;

typedef struct MpdDescriptor {
  char schemeIdUri[513];
  char value[513];
} MpdDescriptor;

typedef struct MpdAudioChannelConfiguration {
  char value[513];
  char schemeIdUri[513];
} MpdAudioChannelConfiguration;

typedef struct MpdInbandEventStream {
  int32_t value;
  char schemeIdUri[513];
} MpdInbandEventStream;

typedef struct MpdProgramInformation {
  uint32_t roleCount;
  MpdDescriptor* roles[10];
} MpdProgramInformation;

typedef struct MpdContentProtection {
  char schemeIdUri[513];
  char value[513];
  char groupId[513];
  char expires[513];
  char defaultKid[513];
  char pssh[3001]; /* Base64 protection-system header */
} MpdContentProtection;

typedef struct MpdTimelineEntry {
  uint32_t d; /* duration in timescale units */
  uint32_t r; /* the entry covers r + 1 segments */
  uint64_t t; /* start of the entry's first segment; when the element has
                 no t, the end of the entry before (0 for the first) */
} MpdTimelineEntry;

typedef struct MpdSegmentTimeline {
  uint32_t entryCount;
  uint32_t entryCapacity;
  MpdTimelineEntry* entries;
} MpdSegmentTimeline;

typedef struct MpdSegmentTemplate {
  uint32_t timescale;
  uint32_t duration;
  uint32_t startNumber;
  uint32_t presentationTimeOffset;
  char media[513];
  char initialization[513];
  MpdSegmentTimeline* segmentTimeline;
} MpdSegmentTemplate;

/*
 * A segment list holds its media ranges either as encoded text (encoded) or
 * decoded (ranges); transcodeMediaRanges turns the first into the second.
 * rangeCapacity counts entries of ranges, or bytes of encoded while encoded.
 */
typedef struct MpdSegmentList {
  uint32_t timescale;
  uint32_t duration;
  MpdMediaRange initialization;
  uint32_t rangeCount;
  uint32_t rangeCapacity;
  uint32_t encodedLength;
  char sourceUrl[513];
  uint32_t urlCount;
  uint32_t urlCapacity;
  char* encoded; /* not NUL-terminated */
  MpdMediaRange* ranges;
  char (*urls)[513];
} MpdSegmentList;

/*
 * Segment durations in timescale units, encoded (encoded) or decoded
 * (durations); transcodeDurations turns the first into the second. capacity
 * counts entries of durations, or bytes of encoded while encoded.
 */
typedef struct MpdSegmentDurations {
  uint32_t timescale;
  uint32_t count;
  uint32_t capacity;
  uint32_t encodedLength;
  char* encoded; /* not NUL-terminated */
  uint32_t* durations;
} MpdSegmentDurations;

typedef struct MpdRepresentation {
  uint32_t audioSamplingRate;
  uint32_t bandwidth;
  uint32_t height;
  uint32_t width;
  char id[513];
  char codecs[513];
  char codecPrivateData[513];
  char frameRate[513];
  char baseUrl[2049];
  char sar[513];
  MpdAudioChannelConfiguration* audioChannelConfiguration;
  MpdSegmentList* segmentList;
  char mimeType[513];
  uint32_t startWithSAP;
  uint32_t qualityRanking;
  uint32_t supplementalPropertyCount;
  MpdDescriptor* supplementalProperties[10];
} MpdRepresentation;

typedef struct MpdAdaptationSet {
  uint32_t group;
  uint32_t subsegmentStartsWithSAP;
  uint32_t startWithSAP;
  int32_t subsegmentAlignment; /* flags: 0 or 1 */
  int32_t segmentAlignment;
  int32_t bitstreamSwitching;
  char mimeType[513];
  char lang[513];
  char contentType[513];
  char par[513];
  char baseUrl[2049];
  uint32_t contentProtectionCount;
  MpdContentProtection* contentProtections[10];
  uint32_t representationCount;
  MpdSegmentTemplate* segmentTemplate;
  MpdRepresentation* representations[30];
  MpdSegmentDurations* segmentDurations;
  MpdInbandEventStream* inbandEventStream;
  uint32_t supplementalPropertyCount;
  MpdDescriptor* supplementalProperties[10];
} MpdAdaptationSet;

typedef struct MpdPeriod {
  uint64_t start;
  uint32_t adaptationSetCount;
  char id[513];
  MpdAdaptationSet* adaptationSets[1000];
  char baseUrl[2049];
} MpdPeriod;

typedef struct MpdInfo {
  int32_t type; /* 0 static, 1 dynamic */
  uint32_t periodCount;
  uint64_t minBufferTime;
  uint64_t mediaPresentationDuration;
  uint64_t minimumUpdatePeriod;
  uint64_t suggestedPresentationDelay;
  uint64_t maxSegmentDuration;
  uint64_t timeShiftBufferDepth;
  char availabilityStartTime[513];
  char profiles[513];
  char schemaLocation[513];
  char baseUrl[2049];
  char utcTiming[2049];
  MpdPeriod* periods[10];
  MpdProgramInformation* programInformation;
} MpdInfo;

/* The root of a parsed manifest; also the parser's working state. */
typedef struct DashMpd {
  uint32_t depth;
  int32_t status;
  MpdInfo* mpd; /* null when the root element is not MPD */
  int32_t textTarget;
  char message[512]; /* the XML parser's last error or warning */
} DashMpd;

/*
 * Parses length bytes of MPD text (at least 128). Flags bit 0 also validates
 * the tree. On success stores the root through out; on failure stores null
 * (except for argument errors, which leave out untouched).
 */
PLENKOR_EXPORT int32_t parseDashManifest(DashMpd** out, const char* text, int32_t length,
                                         uint32_t flags);
/* Releases a tree made by parseDashManifest; null is accepted. Returns 0. */
PLENKOR_EXPORT int32_t freeDashManifest(DashMpd* root);

/* Duration of segment index. */
PLENKOR_EXPORT int32_t getDuration(MpdSegmentDurations* list, uint32_t index, uint32_t* out);
/* Sum of the durations of segments 0 to count - 1. */
PLENKOR_EXPORT int32_t getTimestamp(MpdSegmentDurations* list, uint32_t count, uint64_t* out);
/* Duration of segment index from the template's timeline. */
PLENKOR_EXPORT int32_t getDurationFromTemplate(MpdSegmentTemplate* segmentTemplate, uint32_t index,
                                               uint32_t* out);
/* Start time of segment index from the template's timeline. */
PLENKOR_EXPORT int32_t getTimestampFromTemplate(MpdSegmentTemplate* segmentTemplate, uint32_t index,
                                                uint64_t* out);
/* Byte range of media segment index. */
PLENKOR_EXPORT int32_t getMediaRange(MpdSegmentList* list, uint32_t index, MpdMediaRange* out);
/* Replace an encoded list by its decoded array, once; later lookups are direct. */
PLENKOR_EXPORT int32_t transcodeDurations(MpdSegmentDurations* list);
PLENKOR_EXPORT int32_t transcodeMediaRanges(MpdSegmentList* list);

/*
 * Text to integer in base 2 to 36: an optional sign, then digits up to end (or
 * the terminating NUL when end is null). No whitespace, no radix prefix.
 */
PLENKOR_EXPORT int32_t strtoi32(const char* begin, const char* end, uint32_t base, int32_t* out);
PLENKOR_EXPORT int32_t strtoi64(const char* begin, const char* end, uint32_t base, int64_t* out);
PLENKOR_EXPORT int32_t strtoui32(const char* begin, const char* end, uint32_t base, uint32_t* out);
PLENKOR_EXPORT int32_t strtoui64(const char* begin, const char* end, uint32_t base, uint64_t* out);

/*
 * Integer to lower-case text in base 2 to 36, NUL-terminated in a buffer of
 * size bytes; length (may be null) receives the number of digits.
 */
PLENKOR_EXPORT int32_t ulltostr(uint64_t value, char* buffer, uint32_t size, uint32_t base,
                                uint32_t* length);
PLENKOR_EXPORT int32_t ultostr(uint32_t value, char* buffer, uint32_t size, uint32_t base,
                               uint32_t* length);

/* NOLINTEND(modernize-use-using) */

#ifdef __cplusplus
} /* extern "C" */
} /* namespace plenkor */
#endif

#endif /* PLENKOR_DASH_MPD_H */
