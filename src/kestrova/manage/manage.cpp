#include "kestrova/manage/manage.hpp"

#include "kestrova/manage/grammar.hpp"
#include "kestrova/manage/handlers.hpp"
#include "kestrova/self.hpp"

namespace kestrova::manage {

namespace {

struct Handler {
  const char* name;
  int (*run)(const Context& ctx);
};

// Compared in this order; the first equal name runs.
constexpr Handler kHandlers[] = {
    {"resume", resume_command},          {"setup", setup_command},       {"update", update_command},
    {"doctor", doctor_command},          {"register", register_command}, {"agents", agents_command},
    {"import-parlowen", import_command}, {"config", config_command},     {"worker", worker_command},
    {"submit", submit_command},          {"status", status_command},     {"fleet", fleet_command},
    {"dashboard", dashboard_command},    {"memory", memory_command},
};

Services& installed() {
  static Services s;
  return s;
}

}  // namespace

const Services& services() {
  return installed();
}

void set_services(Services s) {
  installed() = std::move(s);
}

int not_available(Io& io, const std::string& command) {
  io.err(command + ": not available in this build\n");
  return 1;
}

int run(const std::vector<std::string>& words, Io& io, const Services& services) {
  ParseOutcome parsed = parse_args(build_parser(), words, io);
  if (!parsed.args) return parsed.status;
  const Json& args = *parsed.args;
  if (args["command"].is_string()) {
    const std::string command = args["command"].get<std::string>();
    for (const Handler& h : kHandlers) {
      if (command == h.name) return h.run(Context{args, io, services});
    }
  }
  io.out(format_help(build_parser(), "kestrova"));
  return 2;
}

int main() {
  const std::vector<std::string>& all = self::argv();
  const std::vector<std::string> words(all.empty() ? all.begin() : all.begin() + 1, all.end());
  Io io = console_io();
  return run(words, io, services());
}

}  // namespace kestrova::manage
