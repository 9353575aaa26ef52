/* Preloaded into a child interpreter, this steps the wall clock of that one
 * process, as NTP or chrony step a robot computer's clock, without root:
 * every read of the wall clock (clock_gettime of CLOCK_REALTIME and its
 * coarse form, gettimeofday, time) gives the real time plus an offset that
 * step_wall_clock() moves. The monotonic clocks are left alone. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdatomic.h>
#include <stdint.h>
#include <sys/time.h>
#include <time.h>

static _Atomic int64_t offset_ns;

void step_wall_clock(double seconds) { atomic_fetch_add(&offset_ns, (int64_t)(seconds * 1e9)); }

static int real_clock_gettime(clockid_t id, struct timespec *ts) {
    static int (*real)(clockid_t, struct timespec *);
    if (!real)
        real = (int (*)(clockid_t, struct timespec *))dlsym(RTLD_NEXT, "clock_gettime");
    return real(id, ts);
}

static int64_t stepped_wall_ns(void) {
    struct timespec ts;
    real_clock_gettime(CLOCK_REALTIME, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec + atomic_load(&offset_ns);
}

int clock_gettime(clockid_t id, struct timespec *ts) {
    if (id != CLOCK_REALTIME && id != CLOCK_REALTIME_COARSE)
        return real_clock_gettime(id, ts);
    const int64_t ns = stepped_wall_ns();
    ts->tv_sec = (time_t)(ns / 1000000000);
    ts->tv_nsec = (long)(ns % 1000000000);
    return 0;
}

int gettimeofday(struct timeval *tv, void *tz) {
    (void)tz;
    const int64_t ns = stepped_wall_ns();
    tv->tv_sec = (time_t)(ns / 1000000000);
    tv->tv_usec = (suseconds_t)(ns % 1000000000 / 1000);
    return 0;
}

time_t time(time_t *out) {
    const time_t now = (time_t)(stepped_wall_ns() / 1000000000);
    if (out)
        *out = now;
    return now;
}
