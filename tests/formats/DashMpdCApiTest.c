/*
 * A plain C program using the manifest functions through the public header
 * and the shared library, as an outside caller would. Values in the checks
 * are worked out by hand from the manifests below. Diagnostics of the library
 * go to standard output; this program reports to standard error.
 */
#include <plenkor/DashMpd.h>

#include <stdio.h>
#include <string.h>

/* Shared by both check macros and read by main at the end. A failed check only counts here and
   lets the program run on, so code that depends on a pointer must test it itself. */
static int failures = 0;

/* The do/while (0) shape makes the macro a single statement, so it can stand in an unbraced if
   with its semicolon. The condition is evaluated once. */
#define CHECK(condition)                                                            \
  do {                                                                              \
    if (!(condition)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      ++failures;                                                                   \
    }                                                                               \
  } while (0)

/* The call in `actual` runs once, into got_, because it may change its out arguments. `expected`
   is evaluated again for the message, so it should be a plain value. Statuses print in hex,
   through unsigned since some have the top bit set. */
#define CHECK_STATUS(expected, actual)                                                             \
  do {                                                                                             \
    int32_t got_ = (actual);                                                                       \
    if (got_ != (expected)) {                                                                      \
      fprintf(stderr, "%s:%d: %s answered 0x%08x, expected 0x%08x\n", __FILE__, __LINE__, #actual, \
              (unsigned)got_, (unsigned)(expected));                                               \
      ++failures;                                                                                  \
    }                                                                                              \
  } while (0)

/* Stops inside the MPD start tag: whoever uses it must add further attributes, if wanted, and the
   closing '>'. The minBufferTime of PT1.5S in it is the 1500 milliseconds checked later. */
#define MPD_OPEN                                                       \
  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"                       \
  "<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" "                      \
  "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "           \
  "xmlns:cenc=\"urn:mpeg:cenc:2013\" "                                 \
  "xsi:schemaLocation=\"urn:mpeg:dash:schema:mpd:2011 DASH-MPD.xsd\" " \
  "profiles=\"urn:mpeg:dash:profile:isoff-on-demand:2011\" minBufferTime=\"PT1.5S\" "

/*
 * Segment list in encoded form and base URLs at every level.
 * Durations (timescale 48000): 48000, 48000, 24000 -> starts 0, 48000, 96000, end 120000.
 * Ranges: init 0-999, media 1000-4999, 5000-9999, 10000-14999.
 */
static const char kEncodedManifest[] = MPD_OPEN
    "type=\"static\" mediaPresentationDuration=\"PT2.5S\">"
    "<BaseURL>https://cdn.example/</BaseURL>"
    "<Period id=\"p0\"><BaseURL>albums/</BaseURL>"
    "<AdaptationSet mimeType=\"audio/mp4\"><BaseURL>7/</BaseURL>"
    "<EncodedSegmentDurations "
    "timescale=\"48000\">0000bb80;0000bb80;00005dc0;</EncodedSegmentDurations>"
    "<Representation id=\"flac\" codecs=\"flac\" bandwidth=\"900000\" audioSamplingRate=\"48000\">"
    "<BaseURL>track.mp4</BaseURL>"
    "<EncodedSegmentList timescale=\"48000\" duration=\"96000\">"
    "0000000000000000-00000000000003e7;00000000000003e8-0000000000001387;"
    "0000000000001388-000000000000270f;0000000000002710-0000000000003a97;"
    "</EncodedSegmentList></Representation></AdaptationSet></Period></MPD>";

/*
 * Plain segment list. Durations (timescale 44100): 88200, 88200, 44100 ->
 * starts 0, 88200, 176400, end 220500. Ranges: init 0-611, media 612-10611,
 * 10612-20611, 20612-25611.
 */
static const char kPlainManifest[] = MPD_OPEN
    "type=\"static\">"
    "<Period><AdaptationSet mimeType=\"audio/mp4\">"
    "<SegmentDurations timescale=\"44100\"><S d=\"88200\"/><S d=\"88200\"/><S "
    "d=\"44100\"/></SegmentDurations>"
    "<Representation id=\"aac\" codecs=\"mp4a.40.2\" bandwidth=\"128000\">"
    "<SegmentList timescale=\"44100\" duration=\"88200\">"
    "<Initialization sourceURL=\"init.mp4\" range=\"0-611\"/>"
    "<SegmentURL media=\"seg-1.m4s\" mediaRange=\"612-10611\"/>"
    "<SegmentURL media=\"seg-2.m4s\" mediaRange=\"10612-20611\"/>"
    "<SegmentURL media=\"seg-3.m4s\" mediaRange=\"20612-25611\"/>"
    "</SegmentList></Representation></AdaptationSet></Period></MPD>";

/*
 * Template addressing with a timeline (t 96000, d 48000, r 2), (t 240000,
 * d 24000): starts 96000, 144000, 192000, 240000; durations 48000 x 3, 24000.
 */
static const char kTemplateManifest[] = MPD_OPEN
    "type=\"dynamic\" minimumUpdatePeriod=\"PT30S\" timeShiftBufferDepth=\"PT5M\">"
    "<BaseURL>https://live.example/</BaseURL>"
    "<UTCTiming schemeIdUri=\"urn:mpeg:dash:utc:http-iso:2014\" "
    "value=\"https://time.example/now\"/>"
    "<Period id=\"live\" start=\"PT1H\"><AdaptationSet mimeType=\"audio/mp4\">"
    "<SegmentTemplate timescale=\"48000\" startNumber=\"7\" media=\"seg-$Number$.m4s\" "
    "initialization=\"init.mp4\">"
    "<SegmentTimeline><S t=\"96000\" d=\"48000\" r=\"2\"/><S t=\"240000\" "
    "d=\"24000\"/></SegmentTimeline>"
    "</SegmentTemplate>"
    "<Representation id=\"aac\" codecs=\"mp4a.40.2\" bandwidth=\"96000\"/>"
    "</AdaptationSet></Period></MPD>";

/* Parses the text without its terminating zero and ties the two results together: a tree comes
   back exactly when success was expected. A null return means there is nothing to look at;
   otherwise the caller owns the tree and releases it with freeDashManifest. */
static DashMpd* parseText(const char* text, uint32_t flags, int32_t expected) {
  DashMpd* root = NULL;
  CHECK_STATUS(expected, parseDashManifest(&root, text, (int32_t)strlen(text), flags));
  CHECK((root != NULL) == (expected == STATUS_SUCCESS));
  return root;
}

/* Follows the pointers without checks, so the tree must have an MPD with a period that has an
   adaptation set. */
static MpdAdaptationSet* firstSet(DashMpd* root) {
  return root->mpd->periods[0]->adaptationSets[0];
}

/* Runs once with flags 0 and once with flags 1, to show that the getters answer alike whether the
   lists are still encoded or already decoded. */
static void checkEncodedManifest(uint32_t flags) {
  DashMpd* root = parseText(kEncodedManifest, flags, STATUS_SUCCESS);
  if (root == NULL) return;
  MpdInfo* mpd = root->mpd;
  MpdAdaptationSet* set = firstSet(root);
  MpdRepresentation* representation = set->representations[0];
  MpdSegmentDurations* durations = set->segmentDurations;
  MpdSegmentList* list = representation->segmentList;
  uint32_t duration = 0;
  uint64_t start = 0;
  MpdMediaRange range = {0, 0};
  /* Four starts for three segments: the last one is the end of the list, 48000 + 48000 + 24000 =
     120000. */
  const uint64_t expectedStarts[] = {0, 48000, 96000, 120000};
  const uint32_t expectedDurations[] = {48000, 48000, 24000};
  const uint64_t expectedFirst[] = {1000, 5000, 10000};
  const uint64_t expectedLast[] = {4999, 9999, 14999};
  uint32_t i;

  CHECK(mpd->type == 0);
  CHECK(mpd->minBufferTime == 1500);
  CHECK(mpd->mediaPresentationDuration == 2500);
  CHECK(strcmp(mpd->baseUrl, "https://cdn.example/") == 0);
  CHECK(strcmp(mpd->periods[0]->baseUrl, "albums/") == 0);
  CHECK(strcmp(set->baseUrl, "7/") == 0);
  CHECK(strcmp(representation->baseUrl, "track.mp4") == 0);
  CHECK(representation->bandwidth == 900000);
  CHECK(durations->timescale == 48000 && durations->count == 3);
  CHECK(list->timescale == 48000 && list->duration == 96000 && list->rangeCount == 3);
  /* The first of the four encoded items, 0 to 0x3e7 = 999, is the initialization range. It is
     taken out of the count, which leaves rangeCount at 3 and makes index 0 the range 1000-4999. */
  CHECK(list->initialization.first == 0 && list->initialization.last == 999);
  /* Without validation the lists stay encoded; validation decodes them. */
  CHECK((durations->encoded != NULL) == (flags == 0));
  CHECK((list->encoded != NULL) == (flags == 0));

  for (i = 0; i < 3; ++i) {
    CHECK_STATUS(STATUS_SUCCESS, getDuration(durations, i, &duration));
    CHECK(duration == expectedDurations[i]);
    CHECK_STATUS(STATUS_SUCCESS, getMediaRange(list, i, &range));
    CHECK(range.first == expectedFirst[i] && range.last == expectedLast[i]);
  }
  /* Index 3, equal to the count, is valid for getTimestamp alone and answers where the last
     segment ends. */
  for (i = 0; i <= 3; ++i) {
    CHECK_STATUS(STATUS_SUCCESS, getTimestamp(durations, i, &start));
    CHECK(start == expectedStarts[i]);
  }
  /* Durations and ranges have no such extra entry, so the same index is refused here. */
  CHECK_STATUS(STATUS_INVALID_ARG, getDuration(durations, 3, &duration));
  CHECK_STATUS(STATUS_INVALID_ARG, getMediaRange(list, 3, &range));

  /* Transcoding once keeps every answer. */
  CHECK_STATUS(STATUS_SUCCESS, transcodeDurations(durations));
  /* In the run with flags 1 both lists are decoded already, and transcoding them again must still
     succeed. */
  CHECK_STATUS(STATUS_SUCCESS, transcodeMediaRanges(list));
  /* After transcoding a list has only its array form; the encoded text is gone, so pointers to it
     must not be kept across the call. */
  CHECK(durations->encoded == NULL && durations->durations != NULL);
  CHECK(list->encoded == NULL && list->ranges != NULL);
  CHECK_STATUS(STATUS_SUCCESS, getTimestamp(durations, 3, &start));
  CHECK(start == 120000);
  CHECK_STATUS(STATUS_SUCCESS, getMediaRange(list, 2, &range));
  CHECK(range.first == 10000 && range.last == 14999);
  /* One call releases the tree; durations, list and the other pointers taken from it are unusable
     afterwards. */
  CHECK_STATUS(STATUS_SUCCESS, freeDashManifest(root));
}

/* Covers lists written as plain elements, where ranges and URLs sit side by side in the same
   segment list. */
static void checkPlainManifest(void) {
  DashMpd* root = parseText(kPlainManifest, 1, STATUS_SUCCESS);
  MpdSegmentDurations* durations;
  MpdSegmentList* list;
  uint64_t start = 0;
  MpdMediaRange range = {0, 0};
  /* A failed parse has already been counted in parseText, so leaving here loses no report and
     avoids reading through a null root. */
  if (root == NULL) return;
  durations = firstSet(root)->segmentDurations;
  list = firstSet(root)->representations[0]->segmentList;
  CHECK(durations->count == 3 && durations->timescale == 44100);
  CHECK_STATUS(STATUS_SUCCESS, getTimestamp(durations, 2, &start));
  CHECK(start == 176400);
  /* The end of the list again: 88200 + 88200 + 44100 = 220500. */
  CHECK_STATUS(STATUS_SUCCESS, getTimestamp(durations, 3, &start));
  CHECK(start == 220500);
  CHECK(list->initialization.first == 0 && list->initialization.last == 611);
  CHECK(strcmp(list->sourceUrl, "init.mp4") == 0);
  CHECK(list->urlCount == 3 && strcmp(list->urls[1], "seg-2.m4s") == 0);
  CHECK_STATUS(STATUS_SUCCESS, getMediaRange(list, 0, &range));
  CHECK(range.first == 612 && range.last == 10611);
  CHECK_STATUS(STATUS_SUCCESS, getMediaRange(list, 2, &range));
  CHECK(range.first == 20612 && range.last == 25611);
  freeDashManifest(root);
}

/* Covers a live manifest whose segments are described by a timeline in the adaptation set rather
   than by a list in the representation. */
static void checkTemplateManifest(void) {
  DashMpd* root = parseText(kTemplateManifest, 1, STATUS_SUCCESS);
  MpdSegmentTemplate* segmentTemplate;
  /* r = 2 means two repeats after the first segment, so the first entry yields 96000, 144000 and
     192000. It ends at 192000 + 48000 = 240000, which is where the second entry starts. */
  const uint64_t expectedStarts[] = {96000, 144000, 192000, 240000};
  const uint32_t expectedDurations[] = {48000, 48000, 48000, 24000};
  uint64_t start = 0;
  uint32_t duration = 0;
  uint32_t i;
  if (root == NULL) return;
  CHECK(root->mpd->type == 1);
  /* Times of the MPD and its periods come out in milliseconds: PT30S is 30000, PT5M is 300000 and
     PT1H is 3600000. */
  CHECK(root->mpd->minimumUpdatePeriod == 30000);
  CHECK(root->mpd->timeShiftBufferDepth == 300000);
  CHECK(root->mpd->periods[0]->start == 3600000);
  CHECK(strcmp(root->mpd->baseUrl, "https://live.example/") == 0);
  CHECK(strcmp(root->mpd->utcTiming, "https://time.example/now") == 0);
  segmentTemplate = firstSet(root)->segmentTemplate;
  CHECK(segmentTemplate->timescale == 48000 && segmentTemplate->startNumber == 7);
  CHECK(strcmp(segmentTemplate->media, "seg-$Number$.m4s") == 0);
  CHECK(firstSet(root)->representations[0]->segmentList == NULL);
  for (i = 0; i < 4; ++i) {
    CHECK_STATUS(STATUS_SUCCESS, getTimestampFromTemplate(segmentTemplate, i, &start));
    CHECK(start == expectedStarts[i]);
    CHECK_STATUS(STATUS_SUCCESS, getDurationFromTemplate(segmentTemplate, i, &duration));
    CHECK(duration == expectedDurations[i]);
  }
  /* Index 4 is past the four segments. Unlike getTimestamp on a duration list, the template form
     refuses an index equal to the count. */
  CHECK_STATUS(STATUS_INVALID_ARG, getTimestampFromTemplate(segmentTemplate, 4, &start));
  /* The duration getter answers for the same index, with the duration of the last entry, so its
     success does not prove that a segment exists. */
  CHECK_STATUS(STATUS_SUCCESS, getDurationFromTemplate(segmentTemplate, 4, &duration));
  CHECK(duration == 24000);
  freeDashManifest(root);
}

static void checkFailures(void) {
  /* snprintf cuts at 1023 characters, so both documents built below have to stay under that size. */
  char text[1024];
  /* Used only as a mark to compare with and not dereferenced, so it shows whether a call wrote to
     the pointer. */
  DashMpd* root = (DashMpd*)&failures; /* any non-null value */
  CHECK_STATUS(STATUS_NULL_ARG, parseDashManifest(NULL, kPlainManifest, 200, 0));
  /* 127 bytes is one short of the smallest length the parser takes. Such argument errors are
     answered before the out pointer is touched. */
  CHECK_STATUS(STATUS_INVALID_ARG, parseDashManifest(&root, kPlainManifest, 127, 0));
  CHECK(root == (DashMpd*)&failures);
  /* Cut in the middle of an element: the XML parser refuses it. */
  CHECK_STATUS(STATUS_PARSER_ERROR, parseDashManifest(&root, kPlainManifest, 300, 0));
  /* Once parsing has begun, a failure clears the out pointer, so the mark is gone. */
  CHECK(root == NULL);
  /* A one-byte range. */
  snprintf(text, sizeof(text),
           "%s><Period><AdaptationSet><Representation><SegmentList>"
           "<SegmentURL "
           "mediaRange=\"5-5\"/></SegmentList></Representation></AdaptationSet></Period></MPD>",
           MPD_OPEN);
  parseText(text, 0, STATUS_RANGE_NOT_ASCENDING);
  /* Validation: no duration list for a segment list. */
  snprintf(
      text, sizeof(text),
      "%s><Period><AdaptationSet mimeType=\"audio/mp4\"><Representation id=\"a\" "
      "codecs=\"c\"><SegmentList timescale=\"1\" duration=\"1\"><Initialization range=\"0-9\"/>"
      "<SegmentURL "
      "mediaRange=\"10-19\"/></SegmentList></Representation></AdaptationSet></Period></MPD>",
      MPD_OPEN);
  /* The ranges 0-9 and 10-19 are in order, so they give no cause for refusal. The cast turns a
     constant with its top bit set into the signed type that statuses have. */
  parseText(text, 1, (int32_t)0xD0000028u);
  /* Freeing nothing counts as success, so cleanup code may pass a null root. */
  CHECK_STATUS(STATUS_SUCCESS, freeDashManifest(NULL));
}

/* Checks the number conversions on their own, at the edges of their types and for each kind of
   refusal. */
static void checkIntegers(void) {
  const char digits[] = "0000bb80;";
  uint32_t u32 = 0;
  int32_t i32 = 0;
  int64_t i64 = 0;
  uint64_t u64 = 0;
  char buffer[3];
  uint32_t length = 0;
  /* The end pointer stops before the ';', so just the eight digits are read: 0xbb80 is 48000. The
     calls with a null end read up to the terminating zero. */
  CHECK_STATUS(STATUS_SUCCESS, strtoui32(digits, digits + 8, 16, &u32));
  CHECK(u32 == 48000);
  CHECK_STATUS(STATUS_INT_OVERFLOW, strtoui32("4294967296", NULL, 10, &u32));
  /* An unsigned conversion refuses the minus sign itself, even though the value would be zero. */
  CHECK_STATUS(STATUS_INVALID_DIGIT, strtoui32("-0", NULL, 10, &u32));
  CHECK_STATUS(STATUS_SUCCESS, strtoi32("-2147483648", NULL, 10, &i32));
  /* Written as a subtraction because 2147483648 does not fit an int, so negating that literal
     would not have type int. */
  CHECK(i32 == (-2147483647 - 1));
  CHECK_STATUS(STATUS_EMPTY_STRING, strtoi64("", NULL, 10, &i64));
  /* A 0x prefix is refused even in base 16; hexadecimal input has to be bare digits. */
  CHECK_STATUS(STATUS_INVALID_BASE, strtoui64("0x10", NULL, 16, &u64));
  /* "ff" and its terminating zero fill the three bytes exactly, while the reported length of 2
     leaves the zero out. With room for two bytes the conversion below is refused. */
  CHECK_STATUS(STATUS_SUCCESS, ulltostr(255, buffer, sizeof(buffer), 16, &length));
  CHECK(strcmp(buffer, "ff") == 0 && length == 2);
  CHECK_STATUS(STATUS_BUFFER_TOO_SMALL, ultostr(255, buffer, 2, 16, &length));
}

/* The checks are independent of each other and share only the failure count, which decides the
   exit status. */
int main(void) {
  checkEncodedManifest(0);
  checkEncodedManifest(1);
  checkPlainManifest();
  checkTemplateManifest();
  checkFailures();
  checkIntegers();
  if (failures != 0) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  fprintf(stderr, "all checks passed\n");
  return 0;
}
