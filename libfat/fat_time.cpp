/*
 * Packs calendar time into 16-bit DOS time and date words and unpacks them, taking the current
 * time in UTC. A separate helper computes the checksum of an 11-byte short name.
 */
#include "libfat/fat_file.h"

#include <cstring>
#include <sys/time.h>

// Seconds are halved to fit five bits: 13:45:30 gives 13 * 2048 + 45 * 32 + 15 = 28079, and an odd
// second is lost.
void fat_dos_time_from_tm(const struct tm *tm, uint16_t *time, uint16_t *date) {
    *time = uint16_t(tm->tm_hour * 2048 + tm->tm_min * 32 + tm->tm_sec / 2);
    *date = uint16_t((tm->tm_year + 1900 - 1980) * 512 + (tm->tm_mon + 1) * 32 + tm->tm_mday);
}

int fat_dos_time_now(uint16_t *time, uint16_t *date) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    struct tm utc;
    gmtime_r(&now.tv_sec, &utc);
    fat_dos_time_from_tm(&utc, time, date);
    return int(now.tv_usec / 10000);
}

void fat_dos_time_to_tm(uint16_t time, uint16_t date, struct tm *tm) {
    std::memset(tm, 0, sizeof *tm);
    tm->tm_sec = (time & 31) * 2;
    tm->tm_min = (time >> 5) & 63;
    tm->tm_hour = time >> 11;
    tm->tm_mday = date & 31;
    tm->tm_mon = ((date >> 5) & 15) - 1;
    tm->tm_year = (date >> 9) + 80;
    // Day of the year and of the week from the date alone.
    struct tm day = {};
    day.tm_mday = tm->tm_mday;
    day.tm_mon = tm->tm_mon;
    day.tm_year = tm->tm_year;
    time_t t = timegm(&day);
    struct tm full;
    gmtime_r(&t, &full);
    tm->tm_yday = full.tm_yday;
    tm->tm_wday = full.tm_wday;
    tm->tm_isdst = 0;
    tm->tm_gmtoff = 0;
    tm->tm_zone = "DOS";
}

uint8_t fat_short_name_checksum(const uint8_t name[11]) {
    uint8_t sum = 0;
    // Rotates the 8-bit sum right by one, then adds the next byte modulo 256: a sum of 3 becomes
    // 0x81 before the addition.
    for (int i = 0; i < 11; i++) sum = uint8_t(((sum & 1) << 7) + (sum >> 1) + name[i]);
    return sum;
}
