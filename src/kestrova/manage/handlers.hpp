// The handler of each management command; each returns the exit status.
#pragma once

#include "kestrova/manage/manage.hpp"

namespace kestrova::manage {

int resume_command(const Context& ctx);
int setup_command(const Context& ctx);
int update_command(const Context& ctx);
int doctor_command(const Context& ctx);
int register_command(const Context& ctx);
int agents_command(const Context& ctx);
int import_command(const Context& ctx);
int config_command(const Context& ctx);
int worker_command(const Context& ctx);
int submit_command(const Context& ctx);
int status_command(const Context& ctx);
int fleet_command(const Context& ctx);
int dashboard_command(const Context& ctx);
int memory_command(const Context& ctx);

}  // namespace kestrova::manage
