// The time services "time:u", "time:a" and "time:s": the host's date and time in the host's
// time zone, the console's clock objects, the time-zone service, clock snapshots and the
// "time" shared memory. There is one clock: system clocks report host Unix time as a fixed
// offset plus the guest clock's seconds, the steady clock the guest clock's seconds, so
// neither jumps while the game runs.
#pragma once

#include <stdint.h>

struct KShmem;
struct SvcObj;

struct TimeSvc {
    KShmem *shm;     // "time", one reference held for the run
    int64_t tz_off;  // host offset from UTC in seconds, daylight saving included
    int64_t sys_off; // host Unix time at start minus the guest clock's seconds then
};
extern TimeSvc timesvc;

// Every context and time point carries this clock source.
extern const uint8_t g_clock_id[16];

struct nn_time_SteadyClockTimePoint {
    int64_t value; // seconds
    uint8_t source_id[16];
};

struct nn_time_SystemClockContext {
    int64_t offset;
    nn_time_SteadyClockTimePoint timestamp;
};

struct nn_time_CalendarTime {
    int16_t year;
    int8_t month; // 1-12
    int8_t day;
    int8_t hour;
    int8_t minute;
    int8_t second;
    uint8_t reserved;
};

struct nn_time_sf_CalendarAdditionalInfo {
    int32_t day_of_week; // 0 Sunday
    int32_t day_of_year; // 0 for 1 January
    char time_zone_name[8];
    uint8_t is_dst;
    uint8_t pad[3];
    int32_t utc_offset;
};

struct nn_time_ClockSnapshot {
    nn_time_SystemClockContext user_context;
    nn_time_SystemClockContext network_context;
    int64_t user_time;
    int64_t network_time;
    nn_time_CalendarTime user_calendar;
    nn_time_CalendarTime network_calendar;
    nn_time_sf_CalendarAdditionalInfo user_info;
    nn_time_sf_CalendarAdditionalInfo network_info;
    nn_time_SteadyClockTimePoint steady;
    char location_name[36];
    uint8_t flag;
    uint8_t type;
    uint16_t reserved;
};

static_assert(sizeof(nn_time_SteadyClockTimePoint) == 24);
static_assert(sizeof(nn_time_SystemClockContext) == 32);
static_assert(sizeof(nn_time_CalendarTime) == 8);
static_assert(sizeof(nn_time_sf_CalendarAdditionalInfo) == 24);
static_assert(sizeof(nn_time_ClockSnapshot) == 208);

// Results of the time services.
enum : uint32_t {
    TIME_RC_BAD_BUFFER = 0x274,   // snapshot buffer missing or too short
    TIME_RC_OTHER_CLOCK = 0xCC74, // clock source identifier mismatch
};

// Start step: reads the host clock and time zone once, writes the shared memory.
void time_init(void);
SvcObj *new_time(void);

// Calendar arithmetic in the host's zone (tz_off). Times the game supplies may lie
// anywhere in the 64-bit range: sums wrap instead of overflowing.
void to_calendar(int64_t posix, nn_time_CalendarTime *cal, nn_time_sf_CalendarAdditionalInfo *info);
int64_t days_from_civil(int64_t year, int64_t month, int64_t day);
int64_t posix_from_calendar(const nn_time_CalendarTime *cal);
