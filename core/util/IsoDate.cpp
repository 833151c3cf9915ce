/*
 * Converts between UTC microsecond time points and fixed-position date-time text, and looks up the
 * local zone's offset. Writing splits the value into a day and a time of day and pads each field;
 * reading checks the fields at their fixed places, then walks a cursor over the optional fraction
 * and the zone, and gives nothing at the first mismatch. No state is kept between calls.
 */
#include "core/util/IsoDate.hpp"

#include <time.h>

#include <cstdint>
#include <stdexcept>

namespace velnor::IsoDate {

using namespace std::chrono;

namespace {

/// Reads exactly `count` ASCII digits at `pos`.
bool digits(std::string_view text, std::size_t pos, std::size_t count, int& out) {
    // The bounds check lets callers pass positions beyond the text's end; `out` is written only on
    // success.
    if (pos + count > text.size()) return false;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[pos + i];
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    out = value;
    return true;
}

// Fills the buffer from the last digit backwards, so short values get leading zeros: 5 with a
// count of 2 gives "05". The value must not be negative and the count must not exceed 8.
void putDigits(std::string& out, int value, int count) {
    char buffer[8];
    for (int i = count - 1; i >= 0; --i) {
        buffer[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    out.append(buffer, static_cast<std::size_t>(count));
}

}  // namespace

std::string format(Date date) {
    // `floor` rounds down before 1970 too: half a second before the epoch becomes -1 s, written as
    // 23:59:59 on 31 December 1969. It also keeps the time of day below from going negative.
    const auto secondsSince = floor<seconds>(date);
    const auto day = floor<days>(secondsSince);
    const year_month_day ymd{day};
    const int y = static_cast<int>(ymd.year());
    // Checked before any digit is written, since four places hold neither a sign nor a fifth
    // digit.
    if (y < 0 || y > 9999) throw std::out_of_range("The date lies outside the years 0 to 9999.");
    const hh_mm_ss<seconds> time{secondsSince - day};
    std::string out;
    out.reserve(20);
    putDigits(out, y, 4);
    out += '-';
    putDigits(out, static_cast<int>(static_cast<unsigned>(ymd.month())), 2);
    out += '-';
    putDigits(out, static_cast<int>(static_cast<unsigned>(ymd.day())), 2);
    out += 'T';
    putDigits(out, static_cast<int>(time.hours().count()), 2);
    out += ':';
    putDigits(out, static_cast<int>(time.minutes().count()), 2);
    out += ':';
    putDigits(out, static_cast<int>(time.seconds().count()), 2);
    out += 'Z';
    return out;
}

std::optional<Date> parse(std::string_view text, Fractions fractions) {
    int y, mo, d, h, mi, s;
    // The length test has to come before the direct indexing of separators, the last of which is
    // at position 16.
    if (!digits(text, 0, 4, y) || text.size() < 19 || text[4] != '-' || !digits(text, 5, 2, mo) || text[7] != '-' ||
        !digits(text, 8, 2, d) || (text[10] != 'T' && text[10] != 't') || !digits(text, 11, 2, h) ||
        text[13] != ':' || !digits(text, 14, 2, mi) || text[16] != ':' || !digits(text, 17, 2, s))
        return std::nullopt;
    const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;

    std::size_t pos = 19;
    std::int64_t micros = 0;
    if (pos < text.size() && text[pos] == '.') {
        if (fractions == Fractions::refused) return std::nullopt;
        ++pos;
        const std::size_t start = pos;
        // Each digit is worth a tenth of the one before: ".25" gives 200000 + 50000 = 250000
        // microseconds. From the seventh digit on the scale is 0, so further digits are consumed
        // but add nothing.
        std::int64_t scale = 100000;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            micros += (text[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        if (pos == start) return std::nullopt;
    }

    // A text that ends without a zone is refused, not taken as UTC or local time.
    if (pos >= text.size()) return std::nullopt;
    seconds offset{0};
    if (text[pos] == 'Z' || text[pos] == 'z') {
        ++pos;
    } else if (text[pos] == '+' || text[pos] == '-') {
        int oh, om;
        if (!digits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
            !digits(text, pos + 4, 2, om) || oh > 23 || om > 59)
            return std::nullopt;
        offset = hours{oh} + minutes{om};
        if (text[pos] == '-') offset = -offset;
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != text.size()) return std::nullopt;

    // The offset is subtracted to reach UTC: 21:14:03+02:00 becomes 19:14:03Z. The fraction counts
    // forward from the whole second, for dates before 1970 as well.
    const auto local = sys_days{ymd} + hours{h} + minutes{mi} + seconds{s};
    return Date{duration_cast<microseconds>((local - offset).time_since_epoch()) + microseconds{micros}};
}

Date distantPast() { return Date{sys_days{year{1} / January / 1}}; }

seconds localOffset(Date at) {
    const time_t t = static_cast<time_t>(floor<seconds>(at).time_since_epoch().count());
    struct tm parts {};
    // A time that cannot be converted is treated as UTC.
    if (!localtime_r(&t, &parts)) return seconds{0};
    return seconds{parts.tm_gmtoff};
}

}  // namespace velnor::IsoDate
