// DOS times and dates, and the short-name checksum of long-name entries.
#include "libfat/fat_file.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// A time word is hour << 11 | minute << 5 | second / 2, a date word (year - 1980) << 9 | month <<
// 5 | day. The rows take both ends of the 7-bit year, 1980 and 2107, and a leap day. Day of year
// and weekday are not in the words and must be computed on the way back.
TEST(FatTime, DosWordsBothWays) {
    struct Case {
        int year, month, day, hour, minute, second;
        uint16_t time, date;
        int yday, wday;
    } cases[] = {
        {1980, 1, 1, 0, 0, 0, 0, (0 << 9) | (1 << 5) | 1, 0, 2},
        {2026, 12, 12, 17, 9, 58, (17 << 11) | (9 << 5) | 29, (46 << 9) | (12 << 5) | 12, 345, 6},
        {2107, 12, 31, 23, 59, 58, (23 << 11) | (59 << 5) | 29, (127 << 9) | (12 << 5) | 31, 364,
         6},
        {2000, 2, 29, 12, 0, 1, (12 << 11), (20 << 9) | (2 << 5) | 29, 59, 2},
    };
    for (const Case &c : cases) {
        struct tm t = {};
        t.tm_year = c.year - 1900;
        t.tm_mon = c.month - 1;
        t.tm_mday = c.day;
        t.tm_hour = c.hour;
        t.tm_min = c.minute;
        t.tm_sec = c.second;
        uint16_t time, date;
        fat_dos_time_from_tm(&t, &time, &date);
        EXPECT_EQ(time, c.time) << c.year;
        EXPECT_EQ(date, c.date) << c.year;
        struct tm back;
        fat_dos_time_to_tm(time, date, &back);
        EXPECT_EQ(back.tm_year, c.year - 1900);
        EXPECT_EQ(back.tm_mon, c.month - 1);
        EXPECT_EQ(back.tm_mday, c.day);
        EXPECT_EQ(back.tm_hour, c.hour);
        EXPECT_EQ(back.tm_min, c.minute);
        // Seconds are kept in steps of two: 58 is stored as 29 and comes back whole, 1 is stored
        // as 0 and comes back as 0.
        EXPECT_EQ(back.tm_sec, c.second / 2 * 2);
        EXPECT_EQ(back.tm_yday, c.yday) << c.year;
        EXPECT_EQ(back.tm_wday, c.wday) << c.year;
        EXPECT_EQ(back.tm_isdst, 0);
        EXPECT_STREQ(back.tm_zone, "DOS");
    }
    uint16_t time, date;
    int hundredths = fat_dos_time_now(&time, &date);
    EXPECT_GE(hundredths, 0);
    EXPECT_LT(hundredths, 100);
    EXPECT_GE(date >> 9, 46); // not before 2026
}

TEST(FatTime, ShortNameChecksum) {
    // Rotate right by one bit, then add the next byte.
    auto reference = [](const char *name) {
        // A sum of 0x01 turns into 0x80 before the next byte is added.
        unsigned sum = 0;
        for (int i = 0; i < 11; i++)
            sum = (((sum >> 1) | ((sum & 1) << 7)) + uint8_t(name[i])) & 0xFF;
        return uint8_t(sum);
    };
    // Names are the 11 bytes of a directory entry, padded with blanks and without a dot. The
    // function is given no length, so a shorter string would be read past its end.
    for (const char *name : {"FILE    TXT", "A          ", "\xE5XYZ    BIN", "LONGNA~1TXT"})
        EXPECT_EQ(fat_short_name_checksum(reinterpret_cast<const uint8_t *>(name)), reference(name))
            << name;
    // What mcopy stored in the long-name entries of "longfilename.txt".
    EXPECT_EQ(fat_short_name_checksum(reinterpret_cast<const uint8_t *>("LONGFI~1TXT")), 0xD4);
}

} // namespace
