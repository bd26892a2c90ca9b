/*
 * Checks the pairing reader's date and offset parsers against tables of accepted and refused
 * spellings. Expected instants come from utc(), so they do not depend on the machine's zone, and a
 * refused text must give an empty optional. One test repeats its dates under several TZ values
 * through TimeZoneScope, which changes state of the whole process and so must not overlap with
 * threads that read local time.
 */
#include "quillfern/livephoto/pairing_metadata.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace quillfern {
namespace {

using namespace std::chrono;
namespace reader = FinderLivePhotoPairReader;

KestrumDate utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms = 0)
{
    // sys_days counts in UTC, so no local zone enters the sum. The sum has millisecond precision,
    // and the cast brings it to KestrumDate's own duration.
    return time_point_cast<KestrumDate::duration>(sys_days{year(y) / month(mo) / day(d)} + hours(h) + minutes(mi)
                                                  + seconds(s) + milliseconds(ms));
}

// Sets TZ for the scope of one test and restores it afterwards.
class TimeZoneScope {
public:
    explicit TimeZoneScope(const char* zone)
    {
        // The old value is copied before setenv runs, because that call may invalidate the pointer
        // getenv returned.
        if (const char* old = std::getenv("TZ"))
            old_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~TimeZoneScope()
    {
        // An unset TZ and an empty one are different settings, so a variable that was absent is
        // removed again. The tzset that follows makes the C library take up the restored value.
        if (old_)
            ::setenv("TZ", old_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::optional<std::string> old_;
};

TEST(PairingDates, ExifOffsetTexts)
{
    struct Case {
        const char* text;
        std::optional<seconds> offset;
    };
    // Blanks around the text are tolerated and the colon is optional, but the sign and two digits
    // each for hours and minutes are required.
    const Case cases[] = {
        {"+0530", hours(5) + minutes(30)},
        {"  +05:30 \n", hours(5) + minutes(30)},
        {"-08:00", -hours(8)},
        {"+00:00", seconds(0)},
        {"+18:00", hours(18)},
        {"+19:00", std::nullopt}, // beyond what any zone uses
        {"+24:00", std::nullopt},
        {"+05:60", std::nullopt},
        {"Z", std::nullopt},
        {"+5:30", std::nullopt},
        {"+05:30:00", std::nullopt},
        {"05:30", std::nullopt},
        {"+-1:30", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(reader::timeZoneFromEXIFOffset(c.text), c.offset);
    }
}

TEST(PairingDates, QuickTimeTexts)
{
    const auto instant = utc(2023, 6, 1, 10, 0, 0);
    struct Case {
        const char* text;
        std::optional<KestrumDate> date;
    };
    // The accepted rows describe one instant, some with half a second added: 12:00 at +02:00 and
    // 03:00 at -07:00 are both 10:00 UTC. The fraction is a decimal part of a second, so .5 and
    // .500 both mean 500 ms.
    const Case cases[] = {
        {"2023-06-01T12:00:00.500+02:00", instant + milliseconds(500)},
        {"2023-06-01T12:00:00+02:00", instant},
        {"2023-06-01T12:00:00+0200", instant},
        {"2023-06-01T10:00:00Z", instant},
        {"2023-06-01T10:00:00.5Z", instant + milliseconds(500)},
        {"2023-06-01T03:00:00-07:00", instant},
        {" 2023-06-01T12:00:00+02:00", std::nullopt}, // not trimmed
        {"2023-06-01T12:00:00+02:00 ", std::nullopt},
        {"2023-06-01T12:00:00", std::nullopt}, // no zone
        {"2023-06-01 12:00:00+02:00", std::nullopt},
        {"2023-02-30T12:00:00Z", std::nullopt},
        {"2023-06-01T24:00:00Z", std::nullopt},
        {"2023-06-01T12:00:00.+02:00", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(reader::dateFromQuickTimeString(c.text), c.date);
    }
}

// A date with an offset is the same instant in every zone; a date without one is read in the zone
// the machine runs in.
TEST(PairingDates, ExifDatesUnderSeveralTimeZones)
{
    struct Zone {
        const char* tz;
        KestrumDate localNoon; // 2023-06-01 12:00:00 read in that zone
    };
    // Los Angeles is on daylight time in June, seven hours behind UTC, so its noon is 19:00 UTC.
    // Kolkata is 5:30 ahead, which gives 06:30.
    const Zone zones[] = {
        {"UTC", utc(2023, 6, 1, 12, 0, 0)},
        {"Asia/Kolkata", utc(2023, 6, 1, 6, 30, 0)},
        {"America/Los_Angeles", utc(2023, 6, 1, 19, 0, 0)},
    };
    for (const auto& zone : zones) {
        SCOPED_TRACE(zone.tz);
        TimeZoneScope scope(zone.tz);
        EXPECT_EQ(reader::dateFromEXIFString("2023:06:01 12:00:00", hours(2)), utc(2023, 6, 1, 10, 0, 0));
        EXPECT_EQ(reader::dateFromEXIFString("2023:06:01 12:00:00", -hours(4)), utc(2023, 6, 1, 16, 0, 0));
        EXPECT_EQ(reader::dateFromEXIFString("2023:06:01 12:00:00", std::nullopt), zone.localNoon);
        EXPECT_EQ(reader::dateFromQuickTimeString("2023-06-01T12:00:00+02:00"), utc(2023, 6, 1, 10, 0, 0));
    }
}

TEST(PairingDates, MalformedExifDates)
{
    // The offset is fixed at zero, so a refusal comes from the text alone: missing seconds, wrong
    // separators, blank digits, month 13, 31 June or a trailing Z.
    for (const char* text : {"2023:06:01 12:00", "2023-06-01 12:00:00", "    :  :     :  :  ", "2023:13:01 12:00:00",
                             "2023:06:31 12:00:00", "2023:06:01 12:00:00Z", ""}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(reader::dateFromEXIFString(text, seconds(0)), std::nullopt);
    }
}

} // namespace
} // namespace quillfern
