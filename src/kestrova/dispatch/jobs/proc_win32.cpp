// The kernel32 calls behind kill-on-close job objects (Windows builds only).
#include <windows.h>

#include "kestrova/dispatch/jobs/proc.hpp"

namespace kestrova::dispatch {

namespace {

// Callers hold handles as plain integers; this turns one back into the pointer value that
// create_job or open_process returned.
HANDLE as_handle(std::uintptr_t value) {
  return reinterpret_cast<HANDLE>(value);
}

class Kernel32JobApi : public JobObjectApi {
 public:
  std::uintptr_t create_job() override {
    // Anonymous and not inheritable: this process holds the only handle.
    return reinterpret_cast<std::uintptr_t>(::CreateJobObjectW(nullptr, nullptr));
  }
  bool set_kill_on_close(std::uintptr_t job) override {
    // Zeroed so that the kill flag set below is the only limit the job carries.
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    info.BasicLimitInformation.LimitFlags = kJobObjectLimitKillOnJobClose;
    return ::SetInformationJobObject(
               as_handle(job), static_cast<JOBOBJECTINFOCLASS>(kJobObjectExtendedLimitInformation),
               &info, sizeof info) != 0;
  }
  std::uintptr_t open_process(int pid) override {
    // OpenProcess yields NULL on failure, so the caller sees 0; any other value must go back
    // through close_handle.
    return reinterpret_cast<std::uintptr_t>(
        ::OpenProcess(kJobProcessAccess, FALSE, static_cast<DWORD>(pid)));
  }
  bool assign(std::uintptr_t job, std::uintptr_t process) override {
    return ::AssignProcessToJobObject(as_handle(job), as_handle(process)) != 0;
  }
  // Closing the last handle to a job marked by set_kill_on_close ends every process still in it.
  bool close_handle(std::uintptr_t handle) override {
    return ::CloseHandle(as_handle(handle)) != 0;
  }
};

}  // namespace

JobObjectApi& system_job_api() {
  // Built once, on the first call, even when threads race; it holds no state.
  static Kernel32JobApi api;
  return api;
}

}  // namespace kestrova::dispatch
