// The error kinds shared by every subsystem; each carries the exact message text.
#pragma once

#include <stdexcept>
#include <string>

namespace kestrova {

// Base of every error the system raises on purpose. `kind_name()` is the short
// name shown where a report names the kind of an error ("OSError: ...").
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  virtual const char* kind_name() const noexcept { return "Error"; }
};

// Invalid input: a value an agent, a file or an argument supplied is not acceptable.
class InvalidArgument : public Error {
 public:
  using Error::Error;
  const char* kind_name() const noexcept override { return "ValueError"; }
};

// A lookup of something that is not configured or does not exist. Prints bare.
class NotFound : public Error {
 public:
  using Error::Error;
  const char* kind_name() const noexcept override { return "KeyError"; }
};

// An operational refusal.
class RuntimeError : public Error {
 public:
  using Error::Error;
  const char* kind_name() const noexcept override { return "RuntimeError"; }
};

// A value of the wrong kind where no conversion applies (a null where a number
// belongs).
class TypeError : public Error {
 public:
  using Error::Error;
  const char* kind_name() const noexcept override { return "TypeError"; }
};

// An operating-system failure. `code` is the errno value, 0 when none applies.
class OsError : public Error {
 public:
  explicit OsError(const std::string& message, int code = 0) : Error(message), code_(code) {}
  const char* kind_name() const noexcept override { return "OSError"; }
  int code() const noexcept { return code_; }

 private:
  int code_;
};

// A file that does not exist (an `OsError` with ENOENT).
class FileNotFound : public OsError {
 public:
  explicit FileNotFound(const std::string& message);
  const char* kind_name() const noexcept override { return "FileNotFoundError"; }
};

// Permission denied (EACCES/EPERM), the kind a refused rename arrives as.
class PermissionDenied : public OsError {
 public:
  explicit PermissionDenied(const std::string& message, int code);
  const char* kind_name() const noexcept override { return "PermissionError"; }
};

// A lock or an operation that ran out of time. Handled wherever `OsError` is.
class LockTimeout : public OsError {
 public:
  explicit LockTimeout(const std::string& message);
  const char* kind_name() const noexcept override { return "TimeoutError"; }
};

// Text that is not valid UTF-8 where UTF-8 was required.
class DecodeError : public InvalidArgument {
 public:
  using InvalidArgument::InvalidArgument;
  const char* kind_name() const noexcept override { return "UnicodeDecodeError"; }
};

// Text that is not valid JSON.
class JsonError : public InvalidArgument {
 public:
  using InvalidArgument::InvalidArgument;
  const char* kind_name() const noexcept override { return "JSONDecodeError"; }
};

// The text of an operating-system error as every message of the program gives
// it: "[Errno N] <strerror>", then ": '<path>'" when `path` is given, then
// " -> '<other_path>'" for a call on two paths (each quoted as repr() does).
std::string os_error_text(int err, const std::string& path = {},
                          const std::string& other_path = {});

// Builds the `OsError` subclass that fits `err` (errno), with a message in the
// form "[Errno N] <strerror>: '<path>'" (the path part left out when empty).
[[noreturn]] void throw_os_error(int err, const std::string& path = {});
// The same for a call on two paths (a rename): "[Errno N] <strerror>: '<src>'
// -> '<dst>'".
[[noreturn]] void throw_os_error(int err, const std::string& src, const std::string& dst);

// Whether `e` is an operating-system error that says the place cannot be
// written at all (a read-only file system, a refused permission): a call that
// only wanted to bring a stored file up to date answers from what is stored.
bool means_unwritable(const std::exception& e) noexcept;

// The message of the error as a report shows it: "<kind>: <message>".
std::string describe(const std::exception& e);

}  // namespace kestrova
