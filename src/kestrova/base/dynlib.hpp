// Shared libraries opened when first needed instead of at program start, with
// their functions looked up by name: every linked library costs each start its
// loading and relocation, though most runs never call it.
#pragma once

#include <string>

namespace kestrova::dynlib {

// One library opened with dlopen (every symbol bound at once, kept local).
// A usable library stays loaded for the life of the process.
class Library {
 public:
  // Opens `file` (a name the dynamic loader searches for, or a path).
  explicit Library(const char* file);
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // Sets `slot` to the function called `name`. After the first failure
  // nothing more is looked up and `slot` keeps its value.
  template <class F>
  void resolve(F*& slot, const char* name) {
    if (void* found = symbol(name)) slot = reinterpret_cast<F*>(found);
  }

  // Why the library cannot be used: the loader's message, or that of the
  // first function not found; empty while everything was found.
  const std::string& error() const noexcept { return error_; }

  // Unmaps the library when something was not found: it is not the library
  // the caller expects.
  void close_if_unusable();

 private:
  void* symbol(const char* name);

  void* handle_ = nullptr;
  std::string error_;
};

}  // namespace kestrova::dynlib
