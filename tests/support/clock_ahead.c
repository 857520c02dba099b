/* A clock that runs ahead: preloaded into a program a test starts, it moves
   every reading of the wall clock KESTROVA_TEST_CLOCK_AHEAD seconds (10 unless
   set) into the future, as the clock of a client looks to the server of a
   lagging network file system. The file system's own times are left alone.
   Built without sanitizers and calling the kernel directly, so it works in a
   sanitized program before its runtime is up. */
#define _GNU_SOURCE
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

static long ahead_seconds(void) {
  static long ahead = -1;
  if (ahead < 0) {
    const char* text = getenv("KESTROVA_TEST_CLOCK_AHEAD");
    ahead = text && *text ? strtol(text, NULL, 10) : 10;
  }
  return ahead;
}

int clock_gettime(clockid_t id, struct timespec* ts) {
  const long rc = syscall(SYS_clock_gettime, id, ts);
  if (rc == 0 && ts && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE)) {
    ts->tv_sec += ahead_seconds();
  }
  return (int)rc;
}

int gettimeofday(struct timeval* tv, void* tz) {
  (void)tz;
  struct timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return -1;
  if (tv) {
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = ts.tv_nsec / 1000;
  }
  return 0;
}

time_t time(time_t* out) {
  struct timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return (time_t)-1;
  if (out) *out = ts.tv_sec;
  return ts.tv_sec;
}
