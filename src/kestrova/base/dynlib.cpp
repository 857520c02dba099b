#include "kestrova/base/dynlib.hpp"

#include <dlfcn.h>

namespace kestrova::dynlib {

Library::Library(const char* file) {
  dlerror();
  handle_ = dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* reason = dlerror();
    error_ = reason != nullptr ? reason : "unknown error";
  }
}

void* Library::symbol(const char* name) {
  if (!error_.empty()) return nullptr;
  dlerror();
  void* found = dlsym(handle_, name);
  if (found == nullptr) {
    const char* reason = dlerror();
    error_ = reason != nullptr ? reason : name;
  }
  return found;
}

void Library::close_if_unusable() {
  if (error_.empty() || handle_ == nullptr) return;
  dlclose(handle_);
  handle_ = nullptr;
}

}  // namespace kestrova::dynlib
