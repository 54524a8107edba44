/* A clock for a peer under test, preloaded into it (LD_PRELOAD): the wall
 * clock runs as usual, plus the whole seconds written in the file that
 * FAKE_CLOCK_FILE names (read at every call, so a test moves a running
 * peer's clock on by writing the file). Without the variable or the file
 * the offset is 0. Lets a test age a peer's nonces without waiting. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

static long offset_seconds(void) {
  const char *path = getenv("FAKE_CLOCK_FILE");
  if (path == NULL) {
    return 0;
  }
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return 0;
  }
  char text[32];
  ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) {
    return 0;
  }
  text[n] = '\0';
  return strtol(text, NULL, 10);
}

typedef int (*clock_gettime_fn)(clockid_t, struct timespec *);

static int real_clock_gettime(clockid_t clock, struct timespec *now) {
  static clock_gettime_fn real = NULL;
  if (real == NULL) {
    real = (clock_gettime_fn)dlsym(RTLD_NEXT, "clock_gettime");
  }
  return real(clock, now);
}

static int shifted(clockid_t clock) {
  return clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE || clock == CLOCK_MONOTONIC ||
         clock == CLOCK_MONOTONIC_COARSE || clock == CLOCK_BOOTTIME;
}

int clock_gettime(clockid_t clock, struct timespec *now) {
  int status = real_clock_gettime(clock, now);
  if (status == 0 && shifted(clock)) {
    now->tv_sec += offset_seconds();
  }
  return status;
}

int gettimeofday(struct timeval *restrict now, void *restrict zone) {
  (void)zone;
  struct timespec spec;
  if (real_clock_gettime(CLOCK_REALTIME, &spec) != 0) {
    return -1;
  }
  now->tv_sec = spec.tv_sec + offset_seconds();
  now->tv_usec = spec.tv_nsec / 1000;
  return 0;
}

time_t time(time_t *out) {
  struct timespec spec;
  real_clock_gettime(CLOCK_REALTIME, &spec);
  time_t now = spec.tv_sec + offset_seconds();
  if (out != NULL) {
    *out = now;
  }
  return now;
}
