// Operating-system errors: the one text every message gives them, and the kind
// each errno becomes.
#include "kestrova/base/errors.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

namespace kestrova {
namespace {

TEST(OsErrorText, NamesTheNumberTheCauseAndThePathsAsReprShowsThem) {
  struct Case {
    int err;
    const char* path;
    const char* other;
    std::string text;
  };
  const std::string denied = std::string("[Errno 13] ") + std::strerror(EACCES);
  const Case cases[] = {
      {EACCES, "", "", denied},
      {EACCES, "/h/a.json", "", denied + ": '/h/a.json'"},
      {EACCES, "/h/it's", "", denied + ": \"/h/it's\""},
      {EACCES, "/h/a\nb", "", denied + ": '/h/a\\nb'"},
      {EACCES, "/h/a", "/h/b", denied + ": '/h/a' -> '/h/b'"},
  };
  for (const Case& c : cases) EXPECT_EQ(os_error_text(c.err, c.path, c.other), c.text);
}

TEST(ThrowOsError, EachNumberBecomesItsKind) {
  struct Case {
    std::function<void()> raise;
    const char* kind;
    std::string message;
    int code;
  };
  const std::string missing = std::string("[Errno 2] ") + std::strerror(ENOENT);
  const Case cases[] = {
      {[] { throw_os_error(ENOENT, "/h/x"); }, "FileNotFoundError", missing + ": '/h/x'", ENOENT},
      // Where the user can act on the cause, the message says how.
      {[] { throw_os_error(EPERM, "/h/x"); }, "PermissionError",
       std::string("[Errno 1] ") + std::strerror(EPERM) +
           ": '/h/x'; give this user access to it (check its owner and mode)",
       EPERM},
      {[] { throw_os_error(ENOSPC, "/h/x"); }, "OSError",
       std::string("[Errno 28] ") + std::strerror(ENOSPC) +
           ": '/h/x'; free space on its disk, then try again",
       ENOSPC},
      {[] { throw_os_error(ELOOP, "/h/x"); }, "OSError",
       std::string("[Errno 40] ") + std::strerror(ELOOP) +
           ": '/h/x'; replace the symbolic link with a real file or directory",
       ELOOP},
      {[] { throw_os_error(ENOSPC); }, "OSError",
       std::string("[Errno 28] ") + std::strerror(ENOSPC), ENOSPC},
      {[] { throw_os_error(EIO); }, "OSError", std::string("[Errno 5] ") + std::strerror(EIO), EIO},
      // A read-only place is named, as it is the one cause a user can act on.
      {[] { throw_os_error(EROFS, "/h/x"); }, "OSError", "/h/x is read-only", EROFS},
      {[] { throw_os_error(ENOENT, "/h/a", "/h/b"); }, "FileNotFoundError",
       missing + ": '/h/a' -> '/h/b'", ENOENT},
  };
  for (const Case& c : cases) {
    try {
      c.raise();
      ADD_FAILURE() << "nothing thrown for " << c.message;
    } catch (const OsError& e) {
      EXPECT_STREQ(e.kind_name(), c.kind) << c.message;
      EXPECT_EQ(std::string(e.what()), c.message);
      EXPECT_EQ(e.code(), c.code) << c.message;
    }
  }
}

}  // namespace
}  // namespace kestrova
