// Points in time with nanoseconds and the zone offset they carry, and their
// text forms: RFC 3339 for stored records, the long display form
// ("2019-01-17 15:04:05.5 +0100 CET") and the short one ("2019-01-17 15:04:05").
//
// Thread safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

struct Time {
  int64_t sec = 0;       // seconds since the Unix epoch (UTC)
  int32_t nsec = 0;      // 0 .. 999,999,999
  int32_t offset = 0;    // zone offset east of UTC, in seconds
  std::string zone;      // zone abbreviation ("CET"); empty when unknown

  // Same instant, whatever zones they carry.
  bool SameInstant(const Time& o) const { return sec == o.sec && nsec == o.nsec; }
  bool Before(const Time& o) const { return sec < o.sec || (sec == o.sec && nsec < o.nsec); }
};

// Now in the local zone.
Time Now();

// The instant of `ts` in the local zone (offset and abbreviation of that
// instant).
Time LocalTime(const struct timespec& ts);

// RFC 3339 with up to nine fractional digits, trailing zeros (and an empty
// fraction) dropped, "Z" for a zero offset, otherwise "+hh:mm"/"-hh:mm".
// An offset with seconds is shown cut to whole minutes, with the wall clock
// of that shown offset, so the text always names the same instant. Years
// outside 0000-9999 (only odd file times have them) are written with more
// digits or a leading '-', a form ParseRFC3339 reads back.
std::string FormatRFC3339(const Time& t);

// Parses RFC 3339 ("T" or "t" separator, fraction optional and cut to
// nanoseconds, "Z"/"z" or an offset; leap seconds refused). The offset is
// kept; the abbreviation is filled in when the offset is the local zone's at
// that instant, otherwise left empty. Fails with
// `invalid time "<text>": <reason>`.
Result<Time> ParseRFC3339(std::string_view text);

// "2019-01-17 15:04:05[.fraction] -0500 EST"; for a zone without an
// abbreviation the numeric offset appears a second time ("+0100 +0100"),
// except a zero offset, which shows "+0000 UTC".
std::string FormatLong(const Time& t);

// "2019-01-17 15:04:05" in the zone the time carries.
std::string FormatDateTime(const Time& t);

// A duration in the compact form "1h2m3.5s", "2h0m0s", "1.5s", "250ms",
// "12µs", "7ns", "0s".
std::string FormatDuration(int64_t nanoseconds);

}  // namespace base
