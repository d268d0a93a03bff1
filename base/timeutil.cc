#include "base/timeutil.h"

#include <cstdlib>

#include "base/strings.h"

namespace base {
namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr int32_t kNanosPerSecond = 1000000000;

// Days since 1970-01-01 of a proleptic Gregorian date, and back (valid for
// every date whose day count fits in int64).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month, day, hour, minute, second;
};

Civil CivilFromSeconds(int64_t local) {
  int64_t days = local / kSecondsPerDay;
  int64_t rem = local % kSecondsPerDay;
  if (rem < 0) {
    rem += kSecondsPerDay;
    --days;
  }
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  Civil c;
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  c.year = yoe + era * 400 + (c.month <= 2 ? 1 : 0);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem / 60 % 60);
  c.second = static_cast<int>(rem % 60);
  return c;
}

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int DaysInMonth(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// The broken-down form of a time in the zone it carries. Offsets are shown
// in whole minutes; an offset with seconds (old local mean times) is cut to
// its minutes and the wall clock computed for that shown offset, so that the
// text still names the same instant.
struct Shown {
  Civil civil;
  int32_t nsec;
  int32_t offset;  // whole minutes, in seconds
};

Shown ShowTime(const Time& t) {
  int64_t sec = t.sec;
  int64_t nsec = t.nsec;
  if (nsec < 0 || nsec >= kNanosPerSecond) {
    sec += nsec / kNanosPerSecond;
    nsec %= kNanosPerSecond;
    if (nsec < 0) {
      nsec += kNanosPerSecond;
      --sec;
    }
  }
  int32_t offset = t.offset / 60 * 60;
  // Offsets of a day or more have no text form; show such times in UTC.
  if (offset <= -86400 || offset >= 86400) offset = 0;
  Shown s;
  s.civil = CivilFromSeconds(sec + offset);
  s.nsec = static_cast<int32_t>(nsec);
  s.offset = offset;
  return s;
}

// Four digits for the years 0000-9999; other years (only reachable from odd
// file times) with as many digits as they need and a leading '-' when
// negative, which ParseRFC3339 accepts back.
std::string Year(int64_t y) {
  if (y < 0) return Sprintf("-%04lld", static_cast<long long>(-y));
  return Sprintf("%04lld", static_cast<long long>(y));
}

std::string DateTime(const Civil& c, char separator) {
  return Year(c.year) + Sprintf("-%02d-%02d%c%02d:%02d:%02d", c.month, c.day, separator, c.hour,
                                c.minute, c.second);
}

// ".5", ".123456789"; empty for zero.
std::string Fraction(int32_t nsec) {
  if (nsec == 0) return "";
  std::string f = Sprintf(".%09d", nsec);
  while (f.back() == '0') f.pop_back();
  return f;
}

std::string Offset(int32_t offset, bool colon) {
  const char sign = offset < 0 ? '-' : '+';
  const int32_t a = offset < 0 ? -offset : offset;
  return Sprintf(colon ? "%c%02d:%02d" : "%c%02d%02d", sign, a / 3600, a / 60 % 60);
}

// Parses exactly `n` digits at text[*i].
bool Digits(std::string_view text, size_t* i, size_t n, int* v) {
  if (*i + n > text.size()) return false;
  int r = 0;
  for (size_t k = 0; k < n; ++k) {
    const char c = text[*i + k];
    if (c < '0' || c > '9') return false;
    r = r * 10 + (c - '0');
  }
  *i += n;
  *v = r;
  return true;
}

bool Expect(std::string_view text, size_t* i, char c) {
  if (*i >= text.size() || text[*i] != c) return false;
  ++*i;
  return true;
}

}  // namespace

Time LocalTime(const struct timespec& ts) {
  Time t;
  t.sec = ts.tv_sec;
  t.nsec = static_cast<int32_t>(ts.tv_nsec);
  struct tm tm;
  const time_t s = ts.tv_sec;
  if (localtime_r(&s, &tm) != nullptr) {
    t.offset = static_cast<int32_t>(tm.tm_gmtoff);
    if (tm.tm_zone != nullptr) t.zone = tm.tm_zone;
  }
  return t;
}

Time Now() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return LocalTime(ts);
}

std::string FormatRFC3339(const Time& t) {
  const Shown s = ShowTime(t);
  return DateTime(s.civil, 'T') + Fraction(s.nsec) + (s.offset == 0 ? "Z" : Offset(s.offset, true));
}

Result<Time> ParseRFC3339(std::string_view text) {
  auto bad = [&](const char* why) -> Error {
    return Errorf("invalid time %s: %s", Quote(text).c_str(), why);
  };
  size_t i = 0;
  // Year: four digits; longer or negative years only as FormatRFC3339 writes
  // them for times outside 0000-9999 (bounded so that seconds cannot overflow).
  bool negative_year = false;
  if (i < text.size() && text[i] == '-') {
    negative_year = true;
    ++i;
  }
  size_t year_digits = 0;
  int64_t year = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9' && year_digits < 12) {
    year = year * 10 + (text[i] - '0');
    ++i;
    ++year_digits;
  }
  if (year_digits < 4 || year_digits > 11 || (year_digits > 4 && text[i - year_digits] == '0')) {
    return bad("bad year");
  }
  if (negative_year) year = -year;
  int month, day, hour, minute, second;
  if (!Expect(text, &i, '-') || !Digits(text, &i, 2, &month) || !Expect(text, &i, '-') ||
      !Digits(text, &i, 2, &day)) {
    return bad("bad date");
  }
  if (i >= text.size() || (text[i] != 'T' && text[i] != 't')) return bad("missing 'T'");
  ++i;
  if (!Digits(text, &i, 2, &hour) || !Expect(text, &i, ':') || !Digits(text, &i, 2, &minute) ||
      !Expect(text, &i, ':') || !Digits(text, &i, 2, &second)) {
    return bad("bad time of day");
  }
  if (month < 1 || month > 12) return bad("month out of range");
  if (day < 1 || day > DaysInMonth(year, month)) return bad("day out of range");
  if (hour > 23) return bad("hour out of range");
  if (minute > 59) return bad("minute out of range");
  if (second > 59) return bad("second out of range");

  int32_t nsec = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    size_t digits = 0;
    int32_t scale = 100000000;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      // Digits beyond nanoseconds are dropped.
      if (digits < 9) {
        nsec += (text[i] - '0') * scale;
        scale /= 10;
      }
      ++i;
      ++digits;
    }
    if (digits == 0) return bad("empty fraction");
  }

  int32_t offset = 0;
  if (i < text.size() && (text[i] == 'Z' || text[i] == 'z')) {
    ++i;
  } else if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    const bool west = text[i] == '-';
    ++i;
    int oh, om;
    if (!Digits(text, &i, 2, &oh) || !Expect(text, &i, ':') || !Digits(text, &i, 2, &om)) {
      return bad("bad zone offset");
    }
    if (oh > 23 || om > 59) return bad("zone offset out of range");
    offset = (oh * 3600 + om * 60) * (west ? -1 : 1);
  } else {
    return bad("missing zone offset");
  }
  if (i != text.size()) return bad("extra text after the time");

  Time t;
  t.sec = DaysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second -
          offset;
  t.nsec = nsec;
  t.offset = offset;
  struct tm tm;
  const time_t s = static_cast<time_t>(t.sec);
  if (localtime_r(&s, &tm) != nullptr && tm.tm_gmtoff == offset && tm.tm_zone != nullptr) {
    t.zone = tm.tm_zone;
  }
  return t;
}

std::string FormatLong(const Time& t) {
  const Shown s = ShowTime(t);
  std::string zone = t.zone;
  if (zone.empty()) zone = s.offset == 0 ? "UTC" : Offset(s.offset, false);
  return DateTime(s.civil, ' ') + Fraction(s.nsec) + " " + Offset(s.offset, false) + " " + zone;
}

std::string FormatDateTime(const Time& t) { return DateTime(ShowTime(t).civil, ' '); }

std::string FormatDuration(int64_t nanoseconds) {
  if (nanoseconds == 0) return "0s";
  const bool negative = nanoseconds < 0;
  // The magnitude as unsigned, so that INT64_MIN has one too.
  uint64_t u = negative ? uint64_t{0} - static_cast<uint64_t>(nanoseconds)
                        : static_cast<uint64_t>(nanoseconds);
  std::string out = negative ? "-" : "";
  // Integer part and a fraction of `digits` decimals without trailing zeros.
  auto fixed = [](uint64_t v, int digits) {
    uint64_t scale = 1;
    for (int k = 0; k < digits; ++k) scale *= 10;
    std::string s = std::to_string(v / scale);
    if (const uint64_t frac = v % scale; frac != 0) {
      std::string f = std::to_string(frac);
      f.insert(0, static_cast<size_t>(digits) - f.size(), '0');
      while (f.back() == '0') f.pop_back();
      s += "." + f;
    }
    return s;
  };
  if (u < 1000) return out + std::to_string(u) + "ns";
  if (u < 1000000) return out + fixed(u, 3) + "\xC2\xB5s";  // µs
  if (u < 1000000000) return out + fixed(u, 6) + "ms";
  const uint64_t seconds = u / 1000000000;
  const std::string sec_text = fixed(seconds % 60 * 1000000000 + u % 1000000000, 9) + "s";
  const uint64_t minutes = seconds / 60;
  if (minutes == 0) return out + sec_text;
  const uint64_t hours = minutes / 60;
  if (hours == 0) return out + std::to_string(minutes) + "m" + sec_text;
  return out + std::to_string(hours) + "h" + std::to_string(minutes % 60) + "m" + sec_text;
}

}  // namespace base
