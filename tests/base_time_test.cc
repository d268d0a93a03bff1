/*
 * Checks conversion between instants and their text forms, for RFC 3339, display and durations. A
 * Time holds seconds and nanoseconds since the epoch, which fix the instant, plus a UTC offset and
 * zone name, which affect only how it is shown. Results that depend on the local zone are tested
 * under a ZoneGuard, which changes TZ for the whole process, so it must be alive while the
 * functions under test run. Formatted values are also parsed back to show that the instant
 * survives.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "base/timeutil.h"

namespace {

using base::Time;

constexpr int64_t kRef = 1547737445;  // 2019-01-17T15:04:05Z
constexpr int64_t kSummer = 1562079845;  // 2019-07-02T15:04:05Z

// Sets TZ for the lifetime of the object and restores the previous value.
// Named zones fall back to equivalent POSIX rules where no zone database is
// installed.
class ZoneGuard {
 public:
  // The old value is copied before setenv, which may invalidate the pointer from getenv. tzset is
  // needed for the C library to take up the new TZ.
  ZoneGuard(const char* name, const char* posix_rule) {
    if (const char* old = getenv("TZ")) old_ = old;
    const std::string path = std::string("/usr/share/zoneinfo/") + name;
    setenv("TZ", access(path.c_str(), R_OK) == 0 ? name : posix_rule, 1);
    tzset();
  }
  // A TZ that was unset is removed again and not set to an empty string, since the two can mean
  // different zones.
  ~ZoneGuard() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  // A copy would restore TZ a second time, perhaps while another guard is active. The factories
  // below can still return a guard by value because it is constructed directly in the caller's
  // variable.
  ZoneGuard(const ZoneGuard&) = delete;
  ZoneGuard& operator=(const ZoneGuard&) = delete;

 private:
  std::optional<std::string> old_;
};

ZoneGuard Utc() { return ZoneGuard("UTC", "UTC0"); }
// In a POSIX rule the sign is reversed: CET-1 is one hour east of UTC. M3.5.0 is the last Sunday
// in March.
ZoneGuard Berlin() { return ZoneGuard("Europe/Berlin", "CET-1CEST,M3.5.0,M10.5.0/3"); }
ZoneGuard NewYork() { return ZoneGuard("America/New_York", "EST5EDT,M3.2.0,M11.1.0"); }

// The offset is in seconds east of UTC. The zone name is empty unless a test gives one.
Time At(int64_t sec, int32_t nsec, int32_t offset, std::string zone = "") {
  Time t;
  t.sec = sec;
  t.nsec = nsec;
  t.offset = offset;
  t.zone = std::move(zone);
  return t;
}

// Trailing zeros of the fraction are dropped. Nanoseconds count forward even before the epoch, so
// -1 s with 500000000 ns is 23:59:59.5. The offset 3208 is 53 min 28 s; it is cut to 53 min for
// the clock time as well, so 00:53:00+00:53 is still the epoch.
TEST(Time, FormatRFC3339) {
  struct Case {
    Time t;
    const char* want;
  } cases[] = {
      {At(0, 0, 0), "1970-01-01T00:00:00Z"},
      {At(kRef, 123456789, 3600), "2019-01-17T16:04:05.123456789+01:00"},
      {At(kRef, 500000000, 3600), "2019-01-17T16:04:05.5+01:00"},
      {At(kRef, 1, 0), "2019-01-17T15:04:05.000000001Z"},
      {At(kRef, 120000, -7 * 3600), "2019-01-17T08:04:05.00012-07:00"},
      {At(kRef, 0, 5 * 3600 + 1800), "2019-01-17T20:34:05+05:30"},
      {At(kRef, 0, -(3 * 3600 + 1800)), "2019-01-17T11:34:05-03:30"},
      {At(kRef, 0, 14 * 3600), "2019-01-18T05:04:05+14:00"},
      {At(1709208000, 0, 0), "2024-02-29T12:00:00Z"},
      {At(-1, 500000000, 0), "1969-12-31T23:59:59.5Z"},
      {At(-62167219200, 0, 0), "0000-01-01T00:00:00Z"},
      {At(253402300799, 999999999, 0), "9999-12-31T23:59:59.999999999Z"},
      // Offsets with seconds are shown in whole minutes for the same instant.
      {At(0, 0, 3208), "1970-01-01T00:53:00+00:53"},
      // Years outside 0000-9999 (odd file times) still have a text form.
      {At(253402300800, 0, 0), "10000-01-01T00:00:00Z"},
      {At(-62167219201, 0, 0), "-0001-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.want, base::FormatRFC3339(c.t)) << c.t.sec;
    auto back = base::ParseRFC3339(c.want);
    // The assertion ends the test before back is dereferenced without a value.
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_TRUE(back->SameInstant(c.t)) << c.want;
  }
}

TEST(Time, ParseRFC3339) {
  ZoneGuard tz = Utc();
  struct Case {
    const char* text;
    int64_t sec;
    int32_t nsec;
    int32_t offset;
  } cases[] = {
      {"2019-01-17T15:04:05Z", kRef, 0, 0},
      {"2019-01-17t15:04:05z", kRef, 0, 0},
      {"2019-01-17T16:04:05.5+01:00", kRef, 500000000, 3600},
      {"2019-01-17T08:04:05.000000001-07:00", kRef, 1, -7 * 3600},
      {"2019-01-17T15:04:05.1234567899+00:00", kRef, 123456789, 0},
      {"2019-01-17T15:04:05.000-00:00", kRef, 0, 0},
      {"2019-01-18T14:03:05+22:59", kRef, 0, 22 * 3600 + 59 * 60},
      {"2000-02-29T00:00:00Z", 951782400, 0, 0},
      {"0000-01-01T00:00:00Z", -62167219200, 0, 0},
  };
  for (const auto& c : cases) {
    auto t = base::ParseRFC3339(c.text);
    ASSERT_TRUE(t.ok()) << c.text << ": " << t.error().text();
    EXPECT_EQ(c.sec, t->sec) << c.text;
    EXPECT_EQ(c.nsec, t->nsec) << c.text;
    EXPECT_EQ(c.offset, t->offset) << c.text;
  }
}

// The reason names the first part that does not fit, reading from the left, so a bare date fails
// for its missing 'T' and not for its missing time. Second 60 is refused, so leap seconds cannot
// be given. Days are checked against the month and year.
TEST(Time, ParseRFC3339Refuses) {
  struct Case {
    const char* text;
    const char* why;
  } cases[] = {
      {"", "bad year"},
      {"2019", "bad date"},
      {"2019-01-17", "missing 'T'"},
      {"2019-01-17 15:04:05Z", "missing 'T'"},
      {"2019-01-17T15:04:05", "missing zone offset"},
      {"2019-1-17T15:04:05Z", "bad date"},
      {"219-01-17T15:04:05Z", "bad year"},
      {"02019-01-17T15:04:05Z", "bad year"},
      {"+2019-01-17T15:04:05Z", "bad year"},
      {"2019-01-17T15:4:05Z", "bad time of day"},
      {"2019-00-02T15:04:05Z", "month out of range"},
      {"2019-13-02T15:04:05Z", "month out of range"},
      {"2019-02-29T15:04:05Z", "day out of range"},
      {"2019-04-31T15:04:05Z", "day out of range"},
      {"2019-01-00T15:04:05Z", "day out of range"},
      {"2019-01-17T24:00:00Z", "hour out of range"},
      {"2019-01-17T23:60:00Z", "minute out of range"},
      {"2019-01-17T23:59:60Z", "second out of range"},
      {"2019-01-17T15:04:05.Z", "empty fraction"},
      {"2019-01-17T15:04:05+0100", "bad zone offset"},
      {"2019-01-17T15:04:05+1:00", "bad zone offset"},
      {"2019-01-17T15:04:05+24:00", "zone offset out of range"},
      {"2019-01-17T15:04:05+01:60", "zone offset out of range"},
      {"2019-01-17T15:04:05ZZ", "extra text after the time"},
      {"2019-01-17T15:04:05Z ", "extra text after the time"},
  };
  for (const auto& c : cases) {
    auto t = base::ParseRFC3339(c.text);
    ASSERT_FALSE(t.ok()) << c.text;
    EXPECT_EQ(std::string("invalid time \"") + c.text + "\": " + c.why, t.error().text());
  }
}

// The name is filled in only if the local zone has the parsed offset at that very instant. Berlin
// uses +02:00 in summer, yet a January time with +02:00 gets no name. Without a name the long form
// repeats the numeric offset, or says UTC when the offset is zero.
TEST(Time, ParseFillsLocalZoneName) {
  struct Case {
    // A function pointer is stored, not a guard, so that TZ changes only while its own case runs.
    ZoneGuard (*zone)();
    const char* text;
    const char* want_zone;
    const char* want_long;
  } cases[] = {
      {Utc, "2019-01-17T15:04:05Z", "UTC", "2019-01-17 15:04:05 +0000 UTC"},
      {Utc, "2019-01-17T16:04:05+01:00", "", "2019-01-17 16:04:05 +0100 +0100"},
      {Berlin, "2019-01-17T16:04:05.5+01:00", "CET", "2019-01-17 16:04:05.5 +0100 CET"},
      {Berlin, "2019-07-02T17:04:05+02:00", "CEST", "2019-07-02 17:04:05 +0200 CEST"},
      {Berlin, "2019-01-17T17:04:05+02:00", "", "2019-01-17 17:04:05 +0200 +0200"},
      {Berlin, "2019-01-17T15:04:05Z", "", "2019-01-17 15:04:05 +0000 UTC"},
      {NewYork, "2019-01-17T10:04:05-05:00", "EST", "2019-01-17 10:04:05 -0500 EST"},
      {NewYork, "2019-07-02T11:04:05-04:00", "EDT", "2019-07-02 11:04:05 -0400 EDT"},
  };
  for (const auto& c : cases) {
    // The guard is destroyed at the end of each round, so TZ is back to its earlier value before
    // the next case sets it.
    ZoneGuard tz = c.zone();
    auto t = base::ParseRFC3339(c.text);
    ASSERT_TRUE(t.ok()) << t.error().text();
    EXPECT_EQ(c.want_zone, t->zone) << c.text;
    EXPECT_EQ(c.want_long, base::FormatLong(*t)) << c.text;
  }
}

// The same instant is shown in several zones; Berlin appears in winter and in summer to cover both
// offsets. FormatDateTime drops the fraction and the zone.
TEST(Time, LocalTimeAndDisplayForms) {
  struct Case {
    ZoneGuard (*zone)();
    int64_t sec;
    const char* rfc3339;
    const char* long_form;
    const char* date_time;
  } cases[] = {
      {Utc, kRef, "2019-01-17T15:04:05.25Z", "2019-01-17 15:04:05.25 +0000 UTC",
       "2019-01-17 15:04:05"},
      {Berlin, kRef, "2019-01-17T16:04:05.25+01:00", "2019-01-17 16:04:05.25 +0100 CET",
       "2019-01-17 16:04:05"},
      {Berlin, kSummer, "2019-07-02T17:04:05.25+02:00", "2019-07-02 17:04:05.25 +0200 CEST",
       "2019-07-02 17:04:05"},
      {NewYork, kRef, "2019-01-17T10:04:05.25-05:00", "2019-01-17 10:04:05.25 -0500 EST",
       "2019-01-17 10:04:05"},
  };
  for (const auto& c : cases) {
    ZoneGuard tz = c.zone();
    struct timespec ts = {static_cast<time_t>(c.sec), 250000000};
    const Time t = base::LocalTime(ts);
    EXPECT_EQ(c.rfc3339, base::FormatRFC3339(t));
    EXPECT_EQ(c.long_form, base::FormatLong(t));
    EXPECT_EQ(c.date_time, base::FormatDateTime(t));
    // The stored form reads back as the same instant, offset and zone.
    auto back = base::ParseRFC3339(base::FormatRFC3339(t));
    ASSERT_TRUE(back.ok());
    EXPECT_TRUE(back->SameInstant(t));
    EXPECT_EQ(t.offset, back->offset);
    EXPECT_EQ(t.zone, back->zone);
  }
  ZoneGuard tz = NewYork();
  const Time now = base::Now();
  // The current date decides which of the two names applies, so both are accepted.
  EXPECT_TRUE(now.zone == "EST" || now.zone == "EDT") << now.zone;
  EXPECT_GT(now.sec, 1600000000);
}

// The offset -12600 is three and a half hours west and prints as -0330. A given name such as GMT
// is kept even at offset zero, where an empty name would become UTC.
TEST(Time, FormatLongWithoutZoneName) {
  EXPECT_EQ("2019-01-17 16:04:05 +0100 +0100", base::FormatLong(At(kRef, 0, 3600)));
  EXPECT_EQ("2019-01-17 11:34:05.1 -0330 -0330", base::FormatLong(At(kRef, 100000000, -12600)));
  EXPECT_EQ("2019-01-17 15:04:05 +0000 UTC", base::FormatLong(At(kRef, 0, 0)));
  EXPECT_EQ("2019-01-17 15:04:05 +0000 GMT", base::FormatLong(At(kRef, 0, 0, "GMT")));
}

// Seconds are compared first, then nanoseconds, and the offset is ignored. The last pair is one
// instant with two offsets, so neither is before the other.
TEST(Time, BeforeAndSameInstant) {
  EXPECT_TRUE(At(kRef, 0, 3600).SameInstant(At(kRef, 0, -3600)));
  EXPECT_FALSE(At(kRef, 0, 0).SameInstant(At(kRef, 1, 0)));
  EXPECT_TRUE(At(kRef, 999999999, 0).Before(At(kRef + 1, 0, 0)));
  EXPECT_FALSE(At(kRef, 5, 0).Before(At(kRef, 5, 7200)));
}

// Below one second the largest fitting unit is used with a decimal fraction. From one second on,
// hours, minutes and seconds are printed, and smaller units stay even when zero: 1h0m0s. The
// magnitude of INT64_MIN does not fit int64_t, so it cannot be had by plain negation. The bytes C2
// B5 are the micro sign.
TEST(Time, FormatDuration) {
  struct Case {
    int64_t ns;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1000, "1\xC2\xB5s"},
      {1500, "1.5\xC2\xB5s"},
      {12345, "12.345\xC2\xB5s"},
      {1500000, "1.5ms"},
      {250000000, "250ms"},
      {999999999, "999.999999ms"},
      {1000000000, "1s"},
      {1000000001, "1.000000001s"},
      {1500000000, "1.5s"},
      {61000000000, "1m1s"},
      {90500000000, "1m30.5s"},
      {3600000000000, "1h0m0s"},
      {7200000000000, "2h0m0s"},
      {3723500000000, "1h2m3.5s"},
      {-1500000000, "-1.5s"},
      {-7, "-7ns"},
      {INT64_MAX, "2562047h47m16.854775807s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.want, base::FormatDuration(c.ns)) << c.ns;
  }
}

}  // namespace
