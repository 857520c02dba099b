#include "kestrova/console.hpp"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kestrova/base/errors.hpp"
#include "kestrova/launcher.hpp"
#include "kestrova/self.hpp"
#include "support/child.hpp"
#include "support/temp_home.hpp"

namespace kestrova::console {
namespace {

using testing::run_in_child;

TEST(Console, EncodeUnderEachPolicy) {
  const StreamPolicy raw{};
  const StreamPolicy utf8{"UTF-8", true};
  const StreamPolicy latin1{"ISO-8859-1", true};
  const StreamPolicy ascii{"ASCII", true};
  const std::string cyrillic = "\u041f\u0440\u0438\u0432\u0435\u0442";
  const std::string devanagari = "\u0928\u092e\u0938\u094d\u0924\u0947";
  const std::string lone_surrogate = "\xed\xa0\x80";
  EXPECT_EQ(encode(cyrillic, utf8), cyrillic);
  EXPECT_EQ(encode(devanagari + " \u2014 ok", utf8), devanagari + " \u2014 ok");
  // A lone surrogate is one character, and one question mark.
  EXPECT_EQ(encode("a" + lone_surrogate + "b", utf8), "a?b");
  EXPECT_EQ(encode("a\xff\xfe"
                   "b",
                   utf8),
            "a??b");
  EXPECT_EQ(encode("a\xff", raw), "a\xff");
  EXPECT_EQ(encode("caf\u00e9 \u041f", latin1), "caf\xe9 ?");
  EXPECT_EQ(encode("caf\u00e9 \u2014", ascii), "caf? ?");
}

TEST(Console, RedirectedOutputBecomesUtf8AndEachStreamIsJudgedAlone) {
  testing::TempDirectory dir;
  auto file = dir / "out.txt";
  auto result = run_in_child([&] {
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDOUT_FILENO);
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return 10;
    int saved_err = dup(STDERR_FILENO);
    dup2(slave, STDERR_FILENO);
    make_console_safe();
    StreamPolicy err_policy = stderr_policy();
    dup2(saved_err, STDERR_FILENO);
    write_out("\u041f\u0440\u0438\u0432\u0435\u0442 \u0928\u092e\u0938\u094d\u0924\u0947\n");
    StreamPolicy out_policy = stdout_policy();
    if (out_policy.encoding != "UTF-8" || !out_policy.replace) return 11;
    if (err_policy.encoding.empty() || !err_policy.replace) return 12;
    return 0;
  });
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(testing::read_text(file),
            "\u041f\u0440\u0438\u0432\u0435\u0442 \u0928\u092e\u0938\u094d\u0924\u0947\n");
}

TEST(Console, QuietBrokenPipeSendsLaterWritesNowhere) {
  auto result = run_in_child([] {
    ignore_sigpipe();
    int fds[2];
    if (pipe(fds) != 0) return 10;
    dup2(fds[1], STDOUT_FILENO);
    close(fds[1]);
    close(fds[0]);  // the reader is gone
    try {
      write_out("lost\n");
      return 11;
    } catch (const OsError& e) {
      if (!is_broken_pipe(e)) return 12;
    }
    quiet_broken_pipe();
    write_out("into the void\n");
    flush_out();
    return 0;
  });
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "");
}

TEST(Console, QuietBrokenPipeOnAClosedStdoutChangesNothing) {
  auto result = run_in_child([] {
    close(STDOUT_FILENO);
    quiet_broken_pipe();
    return fcntl(STDOUT_FILENO, F_GETFD) < 0 ? 0 : 1;
  });
  EXPECT_EQ(result.exit_code, 0) << result.err;
}

// A management command that prints far more than a pipe holds.
int chatty_manage() {
  std::string line(1024, 'x');
  line += '\n';
  for (int i = 0; i < 4096; ++i) write_out(line);
  return 1;
}

TEST(Console, LauncherEndsQuietlyWhenThePagerQuitsEarly) {
  auto result = run_in_child([] {
    ignore_sigpipe();
    // The reader is `head -c1`, which stops after the first byte.
    FILE* head = popen("head -c1 >/dev/null", "w");
    if (head == nullptr) return 10;
    dup2(fileno(head), STDOUT_FILENO);
    self::set_argv({"kestrova", "status"});
    commands::Table table;
    table.manage = chatty_manage;
    launcher::main(table);  // ends the process
    return 11;
  });
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.err, "");
}

}  // namespace
}  // namespace kestrova::console
