// The handlers of setup, doctor, register, agents and resume: each hands its
// options to the service that does the work and prints that service's report.
#include <optional>
#include <string>
#include <vector>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/dispatch/usage/config.hpp"
#include "kestrova/manage/handlers.hpp"
#include "kestrova/manage/reports.hpp"
#include "kestrova/manage/updates.hpp"

namespace kestrova::manage {

namespace {

std::optional<std::string> opt_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

std::optional<std::vector<std::string>> opt_list(const Json& v) {
  if (!v.is_array()) return std::nullopt;
  return v.get<std::vector<std::string>>();
}

int ok_status(const Json& report) {
  return text::truthy(report.value("ok", false)) ? 0 : 1;
}

// Runs one service call; its OS and invalid-value errors become one line,
// `prefix` and the message, on standard error, and none is returned.
template <class F>
std::optional<Json> guarded(const Context& ctx, const char* prefix, F&& call) {
  try {
    return call();
  } catch (const OsError& e) {
    ctx.io.err(std::string(prefix) + e.what() + "\n");
  } catch (const InvalidArgument& e) {
    ctx.io.err(std::string(prefix) + e.what() + "\n");
  }
  return std::nullopt;
}

// The mode of a set-up run: the option, else the answer on a terminal, else
// "auto". None when the typed answer is no mode (reported already).
std::optional<std::string> setup_mode(const Context& ctx) {
  if (ctx.args["mode"].is_string()) return ctx.args["mode"].get<std::string>();
  if (!ctx.io.stdin_is_tty()) return "auto";
  std::optional<std::string> answer = ctx.io.ask("Orchestration mode [auto/suggest/off] (auto): ");
  if (!answer) {
    // End of input (Ctrl+D) is no answer: the default, as with Enter or
    // without a terminal; the report starts on a line of its own.
    ctx.io.err("\n");
    answer = "";
  }
  std::string mode = text::lower(text::strip(*answer));
  if (mode.empty()) mode = "auto";
  if (mode != "auto" && mode != "suggest" && mode != "off") {
    ctx.io.err("Invalid mode. Choose auto, suggest, or off.\n");
    return std::nullopt;
  }
  return mode;
}

}  // namespace

int setup_command(const Context& ctx) {
  if (!ctx.services.setup) return not_available(ctx.io, "setup");
  std::optional<std::string> mode = setup_mode(ctx);
  if (!mode) return 2;
  SetupRequest request;
  request.mode = *mode;
  request.cli_names = opt_list(ctx.args["cli"]);
  request.dry_run = ctx.args["dry_run"].get<bool>();
  request.force = ctx.args["force"].get<bool>();
  request.install_hooks = !ctx.args["no_hooks"].get<bool>();
  if (ctx.args["no_discover"].get<bool>()) request.discover = false;
  std::optional<Json> report =
      guarded(ctx, "Setup failed: ", [&] { return ctx.services.setup(request); });
  if (!report) return 1;
  ctx.io.out(format_setup(*report));
  return ok_status(*report);
}

int doctor_command(const Context& ctx) {
  if (!ctx.services.doctor) return not_available(ctx.io, "doctor");
  std::optional<Json> report = guarded(ctx, "Doctor failed: ", [&] {
    return ctx.services.doctor(!ctx.args["no_probe"].get<bool>());
  });
  if (!report) return 1;
  std::optional<std::string> notice = update_notice();
  (*report)["update_notice"] = notice ? Json(*notice) : Json();
  if (ctx.args["json"].get<bool>()) {
    ctx.io.out(json::dump(*report, json::pretty(2)) + "\n");
  } else {
    ctx.io.out(format_doctor(*report));
  }
  return ok_status(*report);
}

int register_command(const Context& ctx) {
  if (!ctx.services.register_agent) return not_available(ctx.io, "register");
  RegisterRequest request;
  request.name = ctx.args["name"].get<std::string>();
  request.bin_name = ctx.args["bin_name"].get<std::string>();
  request.capabilities = opt_list(ctx.args["capabilities"]);
  request.confirm = ctx.args["confirm"].get<bool>();
  request.display_name = opt_text(ctx.args["display_name"]);
  request.family = opt_text(ctx.args["family"]);
  request.routing_priority = ctx.args["priority"].get<std::int64_t>();
  request.dry_run = ctx.args["dry_run"].get<bool>();
  request.force = ctx.args["force"].get<bool>();
  std::optional<Json> report =
      guarded(ctx, "Register failed: ", [&] { return ctx.services.register_agent(request); });
  if (!report) return 2;
  if (ctx.args["json"].get<bool>()) {
    ctx.io.out(json::dump(*report, json::pretty(2)) + "\n");
  } else {
    ctx.io.out(format_register(*report));
  }
  return ok_status(*report);
}

int agents_command(const Context& ctx) {
  if (!ctx.services.describe_agents) return not_available(ctx.io, "agents");
  std::optional<Json> rows = guarded(ctx, "Agents failed: ", [&] {
    return ctx.services.describe_agents(ctx.args["check_mcp"].get<bool>());
  });
  if (!rows) return 1;
  if (ctx.args["json"].get<bool>()) {
    ctx.io.out(json::dump(*rows, json::pretty(2)) + "\n");
  } else {
    ctx.io.out(format_agents(*rows, dispatch::usage::user_config_path().string()));
  }
  return 0;
}

int resume_command(const Context& ctx) {
  if (!ctx.services.resume) return not_available(ctx.io, "resume");
  ResumeRequest request;
  request.to = opt_text(ctx.args["to"]);
  request.cwd = opt_text(ctx.args["cwd"]);
  request.print_prompt = ctx.args["print_prompt"].get<bool>();
  Io& io = ctx.io;
  request.out = [&io](std::string_view line) { io.out(std::string(line) + "\n"); };
  if (ctx.io.stdin_is_tty()) {
    request.ask = ctx.io.ask;
    // The question goes to standard error (console_io): its dialogue too.
    request.say = [&io](std::string_view line) {
      io.flush();
      io.err(std::string(line) + "\n");
    };
  }
  return ctx.services.resume(request);
}

}  // namespace kestrova::manage
