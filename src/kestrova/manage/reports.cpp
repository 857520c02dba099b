#include "kestrova/manage/reports.hpp"

#include <algorithm>
#include <set>
#include <vector>

#include "kestrova/base/text.hpp"

namespace kestrova::manage {

namespace {

using json::Json;

const std::string kDash = " \u2014 ";
const std::string kDot = " \u00b7 ";

// A member of `obj`, or null when `obj` is no object or lacks it.
Json member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? Json() : *it;
}

bool empty(const Json& v) {
  return !text::truthy(v);
}

std::string str(const Json& v) {
  return text::py_str(v);
}

std::string yes_no(const Json& v) {
  return text::truthy(v) ? "yes" : "no";
}

std::string joined(const Json& list, const char* sep, bool distinct = false) {
  std::vector<std::string> parts;
  std::set<std::string> seen;
  if (list.is_array()) {
    for (const Json& item : list) {
      std::string s = str(item);
      if (distinct && !seen.insert(s).second) continue;
      parts.push_back(s);
    }
  }
  return text::join(parts, sep);
}

std::string row(const std::string& label, const std::string& rest) {
  return "  " + pad(label, 8) + " " + rest + "\n";
}

std::string setup_row(const Json& r) {
  std::string out = "  " + pad(str(member(r, "cli")), 8) + " " + str(member(r, "action"));
  if (!empty(member(r, "detail"))) out += kDash + str(member(r, "detail"));
  out += "\n";
  // A host file that could not be edited safely: what to add by hand.
  if (!empty(member(r, "setup_step"))) out += row("setup", str(member(r, "setup_step")));
  const Json env = member(r, "env_vars");
  if (!empty(env)) {
    const std::string action = str(member(env, "action"));
    if (action == "would_configure" || action == "configured") {
      out += row("env", action + " \u2014 remote-sync variables passed to the Kestrova server");
    } else if (action == "error" || action == "manual_setup") {
      out += "  " + pad("env", 8) + " manual" + kDash + str(member(env, "detail")) + "\n";
    }
  }
  const Json timeout = member(r, "tool_timeout");
  if (!empty(timeout)) {
    const std::string action = str(member(timeout, "action"));
    if (action == "would_configure" || action == "configured") {
      out += row("timeout",
                 action + " \u2014 tool_timeout_sec = " + str(member(timeout, "tool_timeout_sec")) +
                     " for the Kestrova server");
    } else if (action == "error" || action == "manual_setup") {
      out += "  " + pad("timeout", 8) + " manual" + kDash + str(member(timeout, "detail")) + "\n";
    }
  }
  // Every copy setup made of a file before changing it, where the user finds it.
  std::vector<std::string> backups;
  const auto note_backup = [&backups](const Json& record) {
    const Json path = member(record, "backup");
    if (path.is_string() && !empty(path) &&
        std::find(backups.begin(), backups.end(), str(path)) == backups.end())
      backups.push_back(str(path));
  };
  note_backup(r);
  for (const char* key : {"env_vars", "tool_timeout", "checkpoint_approval"})
    note_backup(member(r, key));
  for (const std::string& path : backups)
    out += row("backup", path + " (the file as it was before setup changed it)");
  const Json approval = member(r, "checkpoint_approval");
  if (!empty(approval)) {
    const std::string action = str(member(approval, "action"));
    if (action == "manual_setup" || action == "error") {
      // A failure reads as one: its own word and reason, never the
      // "session tool only" note of an approval that was written.
      out += "  approval " + std::string(action == "error" ? "error" : "manual") + kDash +
             str(member(approval, "detail")) + "\n";
      if (!empty(member(approval, "setup_step"))) {
        out += row("setup", str(member(approval, "setup_step")));
      }
    } else {
      const Json detail = member(approval, "detail");
      out += "  approval " + (empty(detail) ? str(member(approval, "action")) : str(detail)) +
             " \u2014 session tool only\n";
    }
  }
  return out;
}

std::string host_text(const Json& h) {
  if (!text::truthy(member(h, "installed"))) return "not installed";
  std::string out;
  const Json supported = member(h, "supported");
  if (!text::truthy(supported)) {
    out = "installed, MCP registration unsupported";
  } else if (text::truthy(member(h, "configured"))) {
    out = "configured";
  } else {
    out = "installed, not configured";
  }
  // What the host would really do comes before what its files say.
  if (!empty(member(h, "server_problem"))) {
    out += kDash + "FAIL: " + str(member(h, "server_problem"));
  } else if (!empty(member(h, "listing_problem"))) {
    out += kDash + str(member(h, "listing_problem"));
  } else if (!empty(member(h, "detail"))) {
    out += kDash + str(member(h, "detail"));
  }
  Json approval = member(h, "checkpoint_approval");
  if (empty(approval)) approval = Json::object();
  const Json approval_supported = member(approval, "supported");
  const bool approval_unsupported =
      !approval_supported.is_null() && !text::truthy(approval_supported);
  if (text::truthy(member(h, "configured")) || approval_unsupported) {
    if (text::truthy(member(approval, "configured"))) {
      out += " \u2014 checkpoint session pre-approved";
    } else if (!empty(member(approval, "detail"))) {
      out += kDash + str(member(approval, "detail"));
    }
  }
  return out;
}

std::string workers_text(const Json& families) {
  if (empty(families)) return "none available";
  std::vector<std::string> items;
  for (auto it = families.begin(); it != families.end(); ++it) {
    const Json& names = it.value();
    if (names.is_array() && names.size() == 1) {
      items.push_back(str(names[0]));
    } else {
      items.push_back(it.key() + " [" + joined(names, ", ") + "]");
    }
  }
  return text::join(items, ", ");
}

const char* const kHostNames =
    "Claude Code, Codex, the Cursor agent, Grok, Antigravity, OpenCode or Gemini CLI";

bool any_host_installed(const Json& r) {
  const Json clis = member(r, "clis");
  if (!clis.is_array()) return false;
  for (const Json& h : clis)
    if (text::truthy(member(h, "installed"))) return true;
  return false;
}

// The step that clears one of the two issues a new machine meets first; the
// issue's own text stays as it is, since scripts read it from the report.
std::string next_step(const Json& r, const std::string& issue) {
  if (issue == "No supported CLI has Kestrova configured.") {
    if (any_host_installed(r)) return "run kestrova setup, then restart your host CLIs";
    return std::string("install a host CLI (") + kHostNames + "), then run kestrova setup";
  }
  if (issue == "No dispatch worker CLI is available on PATH.") {
    return "install an agent CLI Kestrova can run (codex, claude, cursor-agent, grok, agy or "
           "opencode) on PATH, or add yours with kestrova register --name NAME --bin PROGRAM";
  }
  return {};
}

std::string doctor_body(const Json& r) {
  std::string out;
  if (!empty(member(r, "update_notice"))) {
    out += "  update   WARN" + kDash + str(member(r, "update_notice")) + "\n";
  }
  if (!empty(member(r, "policy_error"))) {
    out += "  policy   FAIL" + kDash + str(member(r, "policy_error")) + "\n";
  } else {
    const Json p = member(r, "policy");
    out += "  policy   OK \u2014 mode=" + str(member(p, "mode")) +
           " maxParallel=" + str(member(p, "maxParallel")) +
           " announce=" + (text::truthy(member(p, "announce")) ? "true" : "false") + "\n";
  }
  const Json clis = member(r, "clis");
  if (clis.is_array()) {
    for (const Json& h : clis) out += row(str(member(h, "cli")), host_text(h));
  }
  out += row("workers", workers_text(member(r, "available_worker_families")));
  const Json warnings = member(r, "warnings");
  if (warnings.is_array()) {
    for (const Json& w : warnings) {
      // A warning about one host ("<cli>: ...") goes under that host's name;
      // the others are the workers' login warnings.
      std::string label = "auth";
      std::string text = str(w);
      if (clis.is_array()) {
        for (const Json& h : clis) {
          const std::string prefix = str(member(h, "cli")) + ": ";
          if (text::starts_with(text, prefix)) {
            label = str(member(h, "cli"));
            text = text.substr(prefix.size());
            break;
          }
        }
      }
      out += "  " + pad(label, 8) + " WARN" + kDash + text + "\n";
    }
  }
  std::vector<std::string> notes;
  bool preemptive = false;
  const Json workers = member(r, "workers");
  if (workers.is_array()) {
    for (const Json& w : workers) {
      if (str(member(w, "usage_mode")) == "preemptive") preemptive = true;
      if (!empty(member(w, "usage_reason")) && text::truthy(member(w, "available"))) {
        notes.push_back(str(member(w, "name")) + ": " + str(member(w, "usage_reason")));
      }
    }
  }
  if (preemptive || !notes.empty()) {
    out +=
        "  usage    on" + (notes.empty() ? std::string() : kDash + text::join(notes, "; ")) + "\n";
  }
  const Json memory = member(r, "memory");
  if (!empty(member(memory, "db_error"))) {
    out += "  memory   FAIL" + kDash + str(member(memory, "db_error")) + "\n";
  } else {
    auto count = [&](const char* key, const char* one, const char* many) {
      const Json v = member(memory, key);
      if (v.is_number_integer()) return text::counted(v.get<long long>(), one, many);
      return (v.is_null() ? std::string("0") : str(v)) + " " + many;
    };
    const Json git = member(memory, "git_project");
    out += "  memory   OK \u2014 " + count("sessions", "session", "sessions") + ", " +
           count("facts", "fact", "facts") + ", " +
           (empty(git) ? "no git identity in this directory (dispatch memory stays off here)"
                       : "git identity " + str(git)) +
           "\n";
  }
  const Json remote = member(r, "remote");
  if (member(remote, "configured") == Json(true)) {
    std::string line = "  remote   on \u2014 KESTROVA_SSH_HOST=" + str(member(remote, "ssh_host"));
    if (!empty(member(remote, "remote_root")))
      line += ", root " + str(member(remote, "remote_root"));
    out += line + "\n";
    const Json missing = member(remote, "codex_env_vars_missing");
    if (!empty(missing)) {
      out +=
          "  remote   FAIL \u2014 Codex does not pass the remote variables to Kestrova (env_vars "
          "missing: " +
          joined(missing, ", ") + "); run kestrova setup --force\n";
    }
  } else {
    out += "  remote   off \u2014 local only (set KESTROVA_SSH_HOST to sync to a remote)\n";
  }
  const Json hooks = member(memory, "codex_hooks");
  const Json hook_problems = member(r, "hook_problems");
  if (!empty(hook_problems)) {
    // The entries are there but a host would not run them: the issues below
    // say which and why.
    out += "  hooks    FAIL" + kDash + str(hook_problems[0]) + "\n";
  } else if (member(hooks, "configured") == Json(true)) {
    out += "  hooks    configured" + kDash + joined(member(hooks, "paths"), ", ", true) + "\n";
  }
  // Hooks left out of a configured host: a note, never a failure.
  const Json hook_notes = member(r, "hook_notes");
  if (hook_notes.is_array()) {
    for (const Json& note : hook_notes) out += "  hooks    off" + kDash + str(note) + "\n";
  }
  if (!empty(member(hooks, "legacy_paths"))) {
    out += "  hooks    legacy parlowen-codex-hook entries remain in " +
           joined(member(hooks, "legacy_paths"), ", ", true) +
           " (no longer shipped; remove them by hand)\n";
  }
  const Json issues = member(r, "issues");
  if (issues.is_array()) {
    for (const Json& i : issues) {
      out += row("issue", str(i));
      if (const std::string step = next_step(r, str(i)); !step.empty()) out += row("next", step);
    }
  }
  return out;
}

}  // namespace

std::string pad(const std::string& s, std::size_t width) {
  const std::size_t n = text::length(s);
  return n >= width ? s : s + std::string(width - n, ' ');
}

std::string format_setup(const Json& r) {
  const bool dry = text::truthy(member(r, "dry_run"));
  std::string out = std::string(dry ? "DRY RUN \u2014 " : "") + "Kestrova " +
                    str(member(r, "version")) + " orchestration mode: " + str(member(r, "mode")) +
                    "\n";
  bool codex_hook_configured = false;
  bool host_found = false;
  const Json actions = member(r, "actions");
  if (actions.is_array()) {
    for (const Json& a : actions) {
      out += setup_row(a);
      const std::string action = str(member(a, "action"));
      if (str(member(a, "cli")) == "codex-hook" && action == "configured") {
        codex_hook_configured = true;
      }
      if (action != "not_installed" && action != "suggested") host_found = true;
    }
  }
  // Undoing setup removes these outright: nothing of the user's was in them.
  const Json created = member(r, "created");
  if (created.is_array()) {
    for (const Json& path : created)
      out += row("created", str(path) + " (no file was there before: to undo, remove it)");
  }
  const std::string no_host = std::string("No host CLI was found on PATH: install one first (") +
                              kHostNames + "), then run kestrova setup again.\n";
  if (dry)
    return out + (host_found ? "" : no_host) + "No policy or CLI configuration was changed.\n";
  out += "Policy: " + str(member(r, "policy_file")) + "\n";
  if (!host_found) return out + no_host;
  out += "Restart configured CLIs so they load Kestrova and its orchestration instructions.\n";
  if (codex_hook_configured) {
    out +=
        "Codex standalone memory hooks were registered at ~/.codex/hooks.json. Codex skips new or "
        "changed hooks until you trust them: start codex, run /hooks and trust the Kestrova "
        "hooks. Until then the usage warning and handoff offer never appear in Codex sessions.\n";
  }
  return out;
}

std::string format_doctor(const Json& r) {
  std::string status = "OK";
  if (!text::truthy(member(r, "ok"))) {
    status = "FAIL";
  } else if (!empty(member(r, "warnings"))) {
    status = "WARN";
  }
  return "Kestrova " + str(member(r, "version")) + kDot + status + kDot + "Kestrova " +
         str(member(r, "executable")) + "\n" + doctor_body(r);
}

std::string format_register(const Json& r) {
  const Json roster = member(r, "roster");
  const Json mcp = member(r, "mcp");
  const Json verify = member(r, "verify");
  std::string out = std::string(text::truthy(member(r, "dry_run")) ? "DRY RUN \u2014 " : "") +
                    "Kestrova " + str(member(r, "version")) + " register " +
                    str(member(roster, "action")) + "\n";
  out += "  roster   " + str(member(roster, "action")) + kDash + str(member(r, "path")) + "\n";
  std::string mcp_line =
      "  mcp      " + (empty(member(mcp, "cli")) ? std::string("n/a") : str(member(mcp, "cli"))) +
      " " + str(member(mcp, "action"));
  if (!empty(member(mcp, "detail"))) mcp_line += kDash + str(member(mcp, "detail"));
  out += mcp_line + "\n";
  std::string binary = "  binary   " + yes_no(member(verify, "binary_present"));
  if (!empty(member(verify, "version"))) {
    binary += " (" + str(member(verify, "version")) + ")";
  } else if (!empty(member(verify, "detail"))) {
    binary += " (" + str(member(verify, "detail")) + ")";
  }
  out += binary + "\n";
  out += "  mcp-in   " + yes_no(member(verify, "mcp_installed")) + "\n";
  out += "  routable " + yes_no(member(verify, "routable")) + "\n";
  const Json caps = member(r, "capabilities");
  out += "  caps     " + (empty(caps) ? std::string("general") : joined(caps, ", ")) + "\n";
  return out;
}

namespace {

// An agent whose CLI was never asked is "not probed", not "no".
std::string mcp_column(const Json& a) {
  if (str(member(a, "mcp_detail")) == "not probed") return "not probed";
  return yes_no(member(a, "mcp_installed"));
}

}  // namespace

std::string format_agents(const Json& rows, const std::string& roster_path) {
  if (!rows.is_array() || rows.empty()) return "No agents in the roster.\n";
  std::string out;
  const std::string indent(13, ' ');
  for (const Json& a : rows) {
    out += pad(str(member(a, "name")), 12) + " binary=" + yes_no(member(a, "binary_present")) +
           "  mcp=" + mcp_column(a) + "  routable=" + yes_no(member(a, "routable")) +
           "  bin=" + str(member(a, "bin")) + "  source=" + str(member(a, "source")) + "\n";
    out += indent + str(member(a, "mcp_detail")) + "\n";
    out += indent + "capabilities: " + joined(member(a, "capabilities"), ", ") + "\n";
  }
  return out + "\nUser roster: " + roster_path + "\n";
}

}  // namespace kestrova::manage
