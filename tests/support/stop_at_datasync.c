/* A stop from outside the program at one forced write: preloaded into a
   program a test starts, it stops the process (SIGSTOP) just before its Nth
   fdatasync, as KESTROVA_TEST_STOP_DATASYNC="N" says, so that a test can hold
   it inside that sync and let it go on with SIGCONT. Built without
   sanitizers and calling the kernel directly, so it works in a sanitized
   program before its runtime is up. */
#define _GNU_SOURCE
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

static long nth = -1;
static long counted;

int fdatasync(int fd) {
  long plan = __atomic_load_n(&nth, __ATOMIC_ACQUIRE);
  if (plan < 0) {
    const char* text = getenv("KESTROVA_TEST_STOP_DATASYNC");
    plan = text ? strtol(text, NULL, 10) : 0;
    __atomic_store_n(&nth, plan, __ATOMIC_RELEASE);
  }
  if (plan > 0 && __atomic_add_fetch(&counted, 1, __ATOMIC_ACQ_REL) == plan) {
    syscall(SYS_kill, (long)getpid(), (long)SIGSTOP);
  }
  return (int)syscall(SYS_fdatasync, (long)fd);
}
