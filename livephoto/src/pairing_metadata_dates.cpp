// Date and offset texts of EXIF and QuickTime metadata. Offsets are applied directly to the
// wall-clock time; only dates without any offset go through the local time zone.
#include "quillfern/livephoto/pairing_metadata.h"

#include <ctime>

namespace quillfern::FinderLivePhotoPairReader {

namespace {

using namespace std::chrono;

constexpr seconds kMaxOffset = hours(18);

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Exactly `count` decimal digits at `at`.
std::optional<int> digits(std::string_view s, std::size_t at, std::size_t count)
{
    // The length left is found by subtraction, so nothing past the end is read. Signs and blanks
    // fail the digit test.
    if (at > s.size() || s.size() - at < count)
        return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (!isDigit(s[at + i]))
            return std::nullopt;
        value = value * 10 + (s[at + i] - '0');
    }
    return value;
}

// A date and time as written, with no zone. valid() has to pass before atOffset() or inLocalZone()
// gets one.
struct WallClock {
    int year, month, day, hour, minute, second;
    milliseconds fraction{0};
};

// Month and day are checked together by year_month_day::ok(), which knows month lengths and leap
// years: 2023-02-29 fails, 2024-02-29 passes. Year 0 and second 60 are refused too.
bool valid(const WallClock& w)
{
    if (w.year < 1 || w.hour > 23 || w.minute > 59 || w.second > 59)
        return false;
    const year_month_day ymd{year(w.year), month(unsigned(w.month)), day(unsigned(w.day))};
    return ymd.ok();
}

// The offset is how far local time is ahead of UTC, so it is subtracted: 12:00:00 at +02:00
// becomes 10:00:00 UTC.
KestrumDate atOffset(const WallClock& w, seconds offset)
{
    const sys_days date{year_month_day{year(w.year), month(unsigned(w.month)), day(unsigned(w.day))}};
    const auto utc = date + hours(w.hour) + minutes(w.minute) + seconds(w.second) + w.fraction - offset;
    return time_point_cast<KestrumDate::duration>(utc);
}

std::optional<KestrumDate> inLocalZone(const WallClock& w)
{
    std::tm tm{};
    tm.tm_year = w.year - 1900;
    tm.tm_mon = w.month - 1;
    tm.tm_mday = w.day;
    tm.tm_hour = w.hour;
    tm.tm_min = w.minute;
    tm.tm_sec = w.second;
    // -1 leaves it to mktime to work out whether daylight saving time applies on that date; 0
    // would read the text as standard time even in summer.
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1) && !(tm.tm_year == 69 && tm.tm_mon == 11 && tm.tm_mday == 31))
        return std::nullopt;
    return time_point_cast<KestrumDate::duration>(system_clock::from_time_t(t) + w.fraction);
}

// Z, +hh:mm or +hhmm, and nothing after it.
std::optional<seconds> zoneSuffix(std::string_view s)
{
    if (s == "Z")
        return seconds(0);
    if (s.size() != 5 && s.size() != 6)
        return std::nullopt;
    if (s[0] != '+' && s[0] != '-')
        return std::nullopt;
    const auto h = digits(s, 1, 2);
    const std::size_t minuteAt = s.size() == 6 ? 4 : 3;
    if (s.size() == 6 && s[3] != ':')
        return std::nullopt;
    const auto m = digits(s, minuteAt, 2);
    if (!h || !m || *h > 23 || *m > 59)
        return std::nullopt;
    // Built without the sign, so one limit serves both directions: "-08:00" gives 28800 s here and
    // -28800 s on return.
    seconds offset = hours(*h) + minutes(*m);
    if (offset > kMaxOffset)
        return std::nullopt;
    return s[0] == '-' ? -offset : offset;
}

} // namespace

// Trims blanks, drops colons and then wants exactly a sign and four digits: " +05:30 " becomes
// "+0530" and gives 19800 s. "Z" is not accepted here, unlike in zoneSuffix().
std::optional<std::chrono::seconds> timeZoneFromEXIFOffset(std::string_view text)
{
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!text.empty() && isSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back()))
        text.remove_suffix(1);
    std::string compact;
    for (char c : text)
        if (c != ':')
            compact += c;
    if (compact.size() != 5 || (compact[0] != '+' && compact[0] != '-'))
        return std::nullopt;
    // Digits only: a second sign inside ("+-130") is no offset.
    const auto h = digits(compact, 1, 2);
    const auto m = digits(compact, 3, 2);
    if (!h || !m || *h > 23 || *m > 59)
        return std::nullopt;
    const seconds offset = hours(*h) + minutes(*m);
    // +18:00 still passes, +18:01 does not.
    if (offset > kMaxOffset)
        return std::nullopt;
    return compact[0] == '-' ? -offset : offset;
}

// The text has to match the layout in full, with no trimming. An unset date such as "0000:00:00
// 00:00:00" gets through digits() but fails valid(), so it counts as absent.
std::optional<KestrumDate> dateFromEXIFString(std::string_view text, std::optional<std::chrono::seconds> offset)
{
    // yyyy:MM:dd HH:mm:ss
    if (text.size() != 19 || text[4] != ':' || text[7] != ':' || text[10] != ' ' || text[13] != ':' || text[16] != ':')
        return std::nullopt;
    const auto y = digits(text, 0, 4), mo = digits(text, 5, 2), d = digits(text, 8, 2);
    const auto h = digits(text, 11, 2), mi = digits(text, 14, 2), s = digits(text, 17, 2);
    if (!y || !mo || !d || !h || !mi || !s)
        return std::nullopt;
    const WallClock w{*y, *mo, *d, *h, *mi, *s};
    if (!valid(w))
        return std::nullopt;
    // With an offset the result does not depend on the machine; without one it follows the zone
    // this process runs in.
    if (offset)
        return atOffset(w, *offset);
    return inLocalZone(w);
}

// Unlike the EXIF form, this one must carry its zone, hence at least 20 characters: 19 for date
// and time and one for "Z".
std::optional<KestrumDate> dateFromQuickTimeString(std::string_view text)
{
    // yyyy-MM-ddTHH:mm:ss[.fraction]zone
    if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':')
        return std::nullopt;
    const auto y = digits(text, 0, 4), mo = digits(text, 5, 2), d = digits(text, 8, 2);
    const auto h = digits(text, 11, 2), mi = digits(text, 14, 2), s = digits(text, 17, 2);
    if (!y || !mo || !d || !h || !mi || !s)
        return std::nullopt;
    WallClock w{*y, *mo, *d, *h, *mi, *s};
    std::size_t at = 19;
    if (text[at] == '.') {
        ++at;
        std::size_t count = 0;
        long long millis = 0;
        while (at < text.size() && isDigit(text[at])) {
            // Digits past the third are dropped, not rounded, so ".9999" gives 999 ms and cannot
            // carry into the next second. A short fraction is padded below: ".5" goes from 5 to
            // 500.
            if (count < 3)
                millis = millis * 10 + (text[at] - '0');
            ++count;
            ++at;
        }
        if (count == 0 || count > 9)
            return std::nullopt;
        for (std::size_t i = count; i < 3; ++i)
            millis *= 10;
        w.fraction = milliseconds(millis);
    }
    // `at` may equal the text size here, which substr() allows; zoneSuffix() then refuses the
    // empty rest.
    const auto offset = zoneSuffix(text.substr(at));
    if (!offset || !valid(w))
        return std::nullopt;
    return atOffset(w, *offset);
}

} // namespace quillfern::FinderLivePhotoPairReader
