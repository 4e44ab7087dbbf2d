/*
 * Parses ISO date-times into time since 1970, in milliseconds for the general form and in
 * microseconds for the strict UTC form. Both go through readParts(), which moves one Cursor over
 * date, separator, time and zone in that order and accepts the text only if nothing is left over.
 * The parts stay separate until the end, so each caller combines them in its own unit.
 */
#include "core/IsoTime.h"

#include <cstddef>
#include <optional>

namespace plenkor {

namespace {

constexpr int64_t kUsPerMs = 1000;
constexpr int64_t kMsPerSecond = 1000;
constexpr int64_t kMsPerMinute = 60 * kMsPerSecond;
constexpr int64_t kMsPerHour = 60 * kMsPerMinute;
constexpr int64_t kMsPerDay = 24 * kMsPerHour;

// Plain comparisons accept any char value, negative ones included, and do not depend on the
// locale.
bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Walks the text once; a read that fails moves nothing.
class Cursor {
 public:
  Cursor(const std::string& text, size_t begin, size_t end) : mText(text), mAt(begin), mEnd(end) {}

  bool atEnd() const { return mAt == mEnd; }
  // The '\0' at the end matches none of the characters that callers pass to take(), so take()
  // fails there without a check of its own.
  char peek() const { return atEnd() ? '\0' : mText[mAt]; }

  bool take(char c) {
    if (peek() != c) return false;
    ++mAt;
    return true;
  }

  // Exactly `count` digits.
  bool number(int count, int& value) {
    // Compares the count with what is left, so the loop never reads past the end. A short field
    // such as the month in "2024-1-05" fails at its non-digit.
    if (mEnd - mAt < static_cast<size_t>(count)) return false;
    int read = 0;
    for (int i = 0; i < count; ++i) {
      const char c = mText[mAt + static_cast<size_t>(i)];
      if (!isDigit(c)) return false;
      read = read * 10 + (c - '0');
    }
    mAt += static_cast<size_t>(count);
    value = read;
    return true;
  }

  // One or more digits, read as a fraction of a second in microseconds
  // (digits past the sixth are dropped).
  bool fractionUs(int& us) {
    if (!isDigit(peek())) return false;
    int read = 0;
    int scale = 100000;
    for (; isDigit(peek()); ++mAt) {
      read += (mText[mAt] - '0') * scale;
      // The scale reaches 0 after six digits, so later ones add nothing and no length of fraction
      // overflows: ".5" gives 500000 and ".1234567" gives 123456.
      scale /= 10;
    }
    us = read;
    return true;
  }

 private:
  const std::string& mText;
  size_t mAt;
  const size_t mEnd;
};

bool isLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int daysInMonth(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must already be 1 to 12, which readDate() checks first in the same condition.
  return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the date in the proleptic Gregorian calendar.
int64_t daysSinceEpoch(int year, int month, int day) {
  // Years are counted from March, so the leap day is the last day of its year and shifts no month
  // start. For 1970-01-01, y is 1969, era 4, yearOfEra 369, dayOfYear 306 and dayOfEra 135080; 4 *
  // 146097 + 135080 - 719468 is 0.
  const int64_t y = month <= 2 ? year - 1 : year;
  // Division truncates towards zero, so a negative y is shifted to round down. January and
  // February of year 0 need this, as their y is -1.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yearOfEra = y - era * 400;
  const int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

bool readDate(Cursor& in, int64_t& days) {
  int year = 0;
  int month = 0;
  int day = 0;
  if (!in.number(4, year) || !in.take('-') || !in.number(2, month) || !in.take('-') ||
      !in.number(2, day)) {
    return false;
  }
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month)) return false;
  days = daysSinceEpoch(year, month, day);
  return true;
}

// The two forms read: the general one, and the ISO extended form alone.
enum class Form { kAny, kExtendedUtc };

bool readTime(Cursor& in, Form form, int64_t& us) {
  int hour = 0;
  int minute = 0;
  int second = 0;
  if (!in.number(2, hour) || !in.take(':') || !in.number(2, minute) || !in.take(':') ||
      !in.number(2, second)) {
    return false;
  }
  // A leap second written as 60 and midnight written as 24:00:00 are both refused.
  if (hour > 23 || minute > 59 || second > 59) return false;
  int fraction = 0;
  const bool hasFraction = in.take('.') || (form == Form::kAny && in.take(','));
  if (hasFraction && !in.fractionUs(fraction)) return false;
  us = (hour * kMsPerHour + minute * kMsPerMinute + second * kMsPerSecond) * kUsPerMs + fraction;
  return true;
}

// The zone's distance ahead of UTC; none at all is UTC.
bool readZone(Cursor& in, int64_t& aheadMs) {
  aheadMs = 0;
  if (in.atEnd() || in.take('Z') || in.take('z')) return true;
  int sign = 0;
  if (in.take('+')) {
    sign = 1;
  } else if (in.take('-')) {
    sign = -1;
  } else {
    return false;
  }
  int hours = 0;
  int minutes = 0;
  if (!in.number(2, hours)) return false;
  // Minutes are optional and so is their colon: "+05", "+0530" and "+05:30" all pass, but "+05:"
  // fails.
  if (!in.atEnd()) {
    in.take(':');
    if (!in.number(2, minutes)) return false;
  }
  if (hours > 23 || minutes > 59) return false;
  aheadMs = sign * (hours * kMsPerHour + minutes * kMsPerMinute);
  return true;
}

// A date-time taken apart: the day, the time into it and the zone's distance
// ahead of UTC.
struct Parts {
  int64_t days = 0;
  int64_t timeUs = 0;
  int64_t zoneAheadMs = 0;
};

bool readParts(const std::string& text, Form form, Parts& parts) {
  size_t begin = 0;
  size_t end = text.size();
  if (form == Form::kAny) {
    while (begin < end && isBlank(text[begin])) ++begin;
    while (end > begin && isBlank(text[end - 1])) --end;
  }
  Cursor in(text, begin, end);
  if (!readDate(in, parts.days)) return false;
  const bool separated = in.take('T') || (form == Form::kAny && (in.take('t') || in.take(' ')));
  if (!separated || !readTime(in, form, parts.timeUs)) return false;
  if (form == Form::kAny) {
    if (!readZone(in, parts.zoneAheadMs)) return false;
  } else {
    // The Z may be absent, but an offset such as "+01:00" stays unread and fails the end check.
    in.take('Z');
  }
  return in.atEnd();
}

}  // namespace

int64_t parseIsoTime(const std::string& text) {
  Parts parts;
  if (!readParts(text, Form::kAny, parts)) return -1;
  // The zone is subtracted because local time runs ahead of UTC: "1970-01-01T05:30:00+05:30" gives
  // 19800000 - 19800000, which is 0. The time of day is not negative, so dropping microseconds
  // rounds down even before 1970.
  return parts.days * kMsPerDay + parts.timeUs / kUsPerMs - parts.zoneAheadMs;
}

std::optional<int64_t> parseIsoExtendedUtcTimeUs(const std::string& text) {
  Parts parts;
  if (!readParts(text, Form::kExtendedUtc, parts)) return std::nullopt;
  return parts.days * kMsPerDay * kUsPerMs + parts.timeUs;
}

}  // namespace plenkor
