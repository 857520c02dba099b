/* A kill from outside the program at one rename: preloaded into a program a
   test starts, it counts the renames from the first whose destination's last
   name is MARK and SIGKILLs the process just before or just after the Nth of
   them, as KESTROVA_TEST_KILL_RENAME="MARK:before:N" (or ":after:N") says;
   ":stop:N" stops it (SIGSTOP) just after the Nth instead, so that a test
   can hold the program inside a window and let it go on with SIGCONT.
   Every file the program writes whole lands by a rename, so this stops it
   between any two of its writes without its cooperation. Built without
   sanitizers and calling the kernel directly, so it works in a sanitized
   program before its runtime is up. */
#define _GNU_SOURCE
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

struct plan {
  int parsed;
  int armed;
  char mark[256];
  int after;
  int stop;
  long nth;
};

static struct plan the_plan;
static long counted;

static void read_plan(void) {
  if (__atomic_exchange_n(&the_plan.parsed, 1, __ATOMIC_ACQ_REL)) return;
  const char* text = getenv("KESTROVA_TEST_KILL_RENAME");
  if (!text) return;
  const char* first = strchr(text, ':');
  if (!first || (size_t)(first - text) >= sizeof the_plan.mark) return;
  memcpy(the_plan.mark, text, (size_t)(first - text));
  the_plan.mark[first - text] = '\0';
  const char* second = strchr(first + 1, ':');
  if (!second) return;
  the_plan.after = strncmp(first + 1, "after", 5) == 0;
  the_plan.stop = strncmp(first + 1, "stop", 4) == 0;
  if (the_plan.stop) the_plan.after = 1;
  the_plan.nth = strtol(second + 1, NULL, 10);
  the_plan.armed = the_plan.nth > 0;
}

static int is_mark(const char* path) {
  const char* slash = strrchr(path, '/');
  return strcmp(slash ? slash + 1 : path, the_plan.mark) == 0;
}

static void die(void) {
  syscall(SYS_kill, (long)getpid(), (long)(the_plan.stop ? SIGSTOP : SIGKILL));
}

int rename(const char* from, const char* to) {
  read_plan();
  long number = 0;
  if (the_plan.armed) {
    if (__atomic_load_n(&counted, __ATOMIC_ACQUIRE) > 0 || is_mark(to)) {
      number = __atomic_add_fetch(&counted, 1, __ATOMIC_ACQ_REL);
    }
    if (number == the_plan.nth && !the_plan.after) die();
  }
  const long rc = syscall(SYS_rename, from, to);
  if (number != 0 && number == the_plan.nth && the_plan.after) die();
  return (int)rc;
}
