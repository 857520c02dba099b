#include "kestrova/base/errors.hpp"

#include <cerrno>
#include <cstring>
#include <string_view>

#include "kestrova/base/text.hpp"

namespace kestrova {

FileNotFound::FileNotFound(const std::string& message) : OsError(message, ENOENT) {}
PermissionDenied::PermissionDenied(const std::string& message, int code) : OsError(message, code) {}
LockTimeout::LockTimeout(const std::string& message) : OsError(message, ETIMEDOUT) {}

std::string os_error_text(int err, const std::string& path, const std::string& other_path) {
  std::string message = "[Errno " + std::to_string(err) + "] " + std::strerror(err);
  if (!path.empty()) message += ": " + text::repr(path);
  if (!other_path.empty()) message += " -> " + text::repr(other_path);
  return message;
}

namespace {

[[noreturn]] void throw_kind(int err, const std::string& message) {
  if (err == ENOENT) throw FileNotFound(message);
  if (err == EACCES || err == EPERM) throw PermissionDenied(message, err);
  throw OsError(message, err);
}

// What the user can do about a fault of the file the message names; empty
// where the cause itself says it (a missing file) or nothing general helps.
std::string_view step_for(int err) {
  switch (err) {
    case EACCES:
    case EPERM:
      return "; give this user access to it (check its owner and mode)";
    case ENOSPC:
    case EDQUOT:
      return "; free space on its disk, then try again";
    case ELOOP:
      return "; replace the symbolic link with a real file or directory";
    default:
      return "";
  }
}

}  // namespace

void throw_os_error(int err, const std::string& path) {
  // The one cause a user can act on without the number: say which place it is.
  if (err == EROFS && !path.empty()) throw_kind(err, path + " is read-only");
  std::string message = os_error_text(err, path);
  if (!path.empty()) message += step_for(err);
  throw_kind(err, message);
}

void throw_os_error(int err, const std::string& src, const std::string& dst) {
  throw_kind(err, os_error_text(err, src, dst));
}

bool means_unwritable(const std::exception& e) noexcept {
  const auto* os = dynamic_cast<const OsError*>(&e);
  if (os == nullptr) return false;
  return os->code() == EROFS || os->code() == EACCES || os->code() == EPERM;
}

std::string describe(const std::exception& e) {
  if (const auto* err = dynamic_cast<const Error*>(&e)) {
    return std::string(err->kind_name()) + ": " + err->what();
  }
  return std::string("Error: ") + e.what();
}

}  // namespace kestrova
