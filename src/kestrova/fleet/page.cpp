// Rendering the page: "Render only fields already projected by the
// privacy-safe fleet contract." Every fragment is escaped by the function that
// inserts it; nothing is caught here, so any failure reaches the server.
#include "kestrova/fleet/page.hpp"

#include <unistd.h>

#include <climits>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/fleet/fleet.hpp"
#include "kestrova/fleet/format.hpp"

namespace kestrova::fleet {

namespace detail {

namespace {

// Later rows are still written to the page, but marked "extra" and put behind the toggle that
// table adds.
constexpr std::size_t kRowsShown = 8;
// Strict bound: a card with 19.9 percent free is low, one with exactly 20 is not unless its
// threshold flag is set.
constexpr long long kLowFreePercent = 20;

bool right_aligned(const std::string& key) {
  return key == "job_id" || key == "passed_count" || key == "failed_count";
}

// Missing, null, false, a number equal to zero and the empty text are absent;
// anything else (an empty list or map too) is present.
bool present(const Json& item, const std::string& key) {
  auto it = item.find(key);
  if (it == item.end() || it->is_null()) return false;
  // False counts as absent only for choosing columns. Once another row holds true, the column is
  // kept and this row shows "No".
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  if (it->is_string()) return !it->get_ref<const std::string&>().empty();
  return true;
}

// Returns a reference into the item, or to one shared null that lives for the whole program, so
// the item must outlive the result. The formatters turn that null into their dash.
const Json& value_at(const Json& item, const std::string& key) {
  static const Json absent;
  auto it = item.find(key);
  return it == item.end() ? absent : *it;
}

long long count_of(const Json& section) {
  auto it = section.find("count");
  return it == section.end() ? 0 : it->get<long long>();
}

std::string host_name() {
  // The buffer starts zeroed and gethostname is told it is one byte shorter, so the result stays
  // terminated even if a long name is cut without a terminator.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace

// Builds one section in a fixed order: copy and check the rows, sort them, write the heading, pick
// the columns that have content, then write the rows. A missing items key is treated as an empty
// list, while a section or row that is not a map throws, which fails the whole page.
std::string table(const std::string& title, const Json& section, const std::vector<Column>& columns,
                  const TableOptions& options) {
  if (!section.is_object()) throw InvalidArgument("a table section must be a map");
  std::vector<Json> items;
  auto listed = section.find(options.items_key);
  if (listed != section.end()) {
    for (const Json& item : *listed) {
      if (!item.is_object()) throw InvalidArgument("a table row must be a map");
      items.push_back(item);
    }
  }
  // With no message set, an empty table disappears together with its heading; with one, the
  // heading stays and the message stands in for the rows.
  if (items.empty() && !options.empty) return "";
  if (!options.sort_key.empty()) items = newest_first(items, options.sort_key);
  auto counted = section.find("count");
  const std::string count =
      counted == section.end() ? std::to_string(items.size()) : text_of(*counted);
  // Only a boolean true adds the plus sign; a missing key or a number 1 does not.
  const std::string suffix = section.value("truncated", Json(false)) == true ? "+" : "";
  const std::string cls = class_attr("wide", options.wide);
  const std::string heading = "<div class='section-head'><h2>" + escape(title) +
                              "</h2><span class='count'>" + count + suffix + "</span></div>";
  if (items.empty()) {
    return "<section" + cls + ">" + heading + "<p class='empty'>" + escape(*options.empty) +
           "</p></section>";
  }
  std::vector<const Column*> shown;
  // A column stays if at least one row has something to show in it. When each failed_count is 0
  // the Failed column is dropped; if one row has 2, the column returns and the others show "0".
  // The break keeps a column from being added once per row.
  for (const Column& column : columns) {
    for (const Json& item : items) {
      if (present(item, column.key)) {
        shown.push_back(&column);
        break;
      }
    }
  }
  std::string out = "<div class='scroll' tabindex='0'><table><thead><tr>";
  for (const Column* column : shown) {
    out +=
        "<th" + class_attr("r", right_aligned(column->key)) + ">" + escape(column->label) + "</th>";
  }
  out += "</tr></thead><tbody>";
  for (std::size_t index = 0; index < items.size(); ++index) {
    out += "<tr" + class_attr("extra", index >= kRowsShown) + ">";
    for (const Column* column : shown) {
      // A row lacking this key hands null to the formatter, so the cell is still written and the
      // columns stay aligned.
      out += "<td" + class_attr("r", right_aligned(column->key)) + ">" +
             column->format(value_at(items[index], column->key)) + "</td>";
    }
    out += "</tr>";
  }
  out += "</tbody></table></div>";
  // With 11 rows the label reads "Show 3 more"; with exactly 8 there is no toggle.
  if (items.size() > kRowsShown) {
    const std::string toggle = "more-" + slug(title);
    // The label finds the checkbox through this id, so table titles on one page must give
    // different slugs. The box is placed before the table and label because CSS sibling selectors
    // reach only elements that follow.
    out = "<input type='checkbox' id='" + toggle +
          "' class='toggle' aria-label='Show all rows in " + escape(title) + "'>" + out +
          "<label for='" + toggle + "' class='more'><span class='open'>Show " +
          std::to_string(items.size() - kRowsShown) +
          " more</span><span class='shut'>Show fewer</span></label>";
  }
  return "<section" + cls + ">" + heading + out + "</section>";
}

// Reads each field through value_at, so an item with missing fields still gives a card: the quota
// reads "usage unknown", the state "Idle" and the name "?".
std::string agent_card(const Json& item, time::TimePoint now) {
  const Json& free = value_at(item, "free_percent");
  // Both conditions are needed: the numeric check is what allows the get<double>() calls below,
  // which run only when known is true.
  const bool known = value_at(item, "usage_known") == true && free.is_number();
  const bool low = known && (value_at(item, "at_threshold") == true ||
                             free.get<double>() < static_cast<double>(kLowFreePercent));
  std::string quota;
  std::string meter;
  if (known) {
    const double figure = free.get<double>();
    // Converting infinity or NaN to an integer is undefined, so such a figure becomes 0. Others
    // lose their fraction: 19.9 is shown as 19%.
    const long long whole = std::isfinite(figure) ? static_cast<long long>(figure) : 0;
    quota =
        "<b>" + std::to_string(whole) + "%</b> free" + reset_in(value_at(item, "reset_at"), now);
    // Only the bar is held to 0..100; a figure of 104 still reads "104%" beside a full bar.
    meter = "<span class='meter'><i style='width:" +
            std::to_string(std::min(100LL, std::max(0LL, whole))) + "%'></i></span>";
  } else {
    const Json& note = value_at(item, "usage_note");
    quota = "<span class='muted'>" +
            (text::truthy(note) ? escape(text_of(note)) : std::string("usage unknown")) + "</span>";
  }
  const Json& running = value_at(item, "running_count");
  const bool busy = text::truthy(running);
  std::string state;
  std::string doing;
  if (busy) {
    // The tone is given explicitly because a text such as "2 running" has no entry in the tone
    // table and would come out mute.
    state = pill(Json(text_of(running) + " running"), "busy");
    const Json& task = value_at(item, "current_task");
    if (text::truthy(task)) {
      // Escaped once and used twice, as tooltip and as visible text.
      const std::string shown = escape(text_of(task));
      doing = "<p class='doing' title='" + shown + "'>" + shown + "</p>";
    }
  } else {
    state = pill(Json("Idle"), "mute");
  }
  const Json& display = value_at(item, "display_name");
  const Json& agent = value_at(item, "agent");
  const std::string name = text::truthy(display) ? escape(text_of(display))
                           : text::truthy(agent) ? escape(text_of(agent))
                                                 : "?";
  return std::string("<div class='agent") + (low ? " low" : "") +
         "'><div class='agent-top'><span class='agent-name'>" + name + "</span>" + state +
         "</div>" + doing + "<div class='quota-wrap'><p class='quota'>" + quota + "</p>" + meter +
         "</div></div>";
}

// More lenient than table: a section that is not a map yields no strip, and entries that are not
// maps are skipped instead of throwing. The heading therefore counts the cards drawn, not the
// section's own count.
std::string agents_strip(const Json& section, time::TimePoint now) {
  if (!section.is_object()) return "";
  std::vector<const Json*> items;
  auto listed = section.find("items");
  if (listed != section.end() && listed->is_array()) {
    for (const Json& item : *listed) {
      if (item.is_object()) items.push_back(&item);
    }
  }
  const std::string suffix = section.value("truncated", Json(false)) == true ? "+" : "";
  const std::string head = "<div class='section-head'><h2>Agents</h2><span class='count'>" +
                           std::to_string(items.size()) + suffix + "</span></div>";
  if (items.empty()) {
    // Tells a failed listing from a machine that simply has no agents, since both arrive with no
    // items.
    const char* note = section.value("unavailable", Json(false)) == true
                           ? "Agent list unavailable."
                           : "No agent CLIs found on this machine.";
    return "<section class='agents'>" + head + "<p class='empty'>" + note + "</p></section>";
  }
  std::string cards;
  for (const Json* item : items) cards += agent_card(*item, now);
  return "<section class='agents'>" + head + "<div class='agent-grid'>" + cards +
         "</div></section>";
}

// The tone colours the tile only for a non-zero value, so a count of 0 stays neutral.
std::string stat(const std::string& label, long long value, const std::string& tone) {
  return "<div class='stat " + (value != 0 ? tone : std::string()) + "'><span>" + escape(label) +
         "</span><b>" + std::to_string(value) + "</b></div>";
}

}  // namespace detail

// Checks the contract, counts for the tiles, builds each block of the page as text, and only then
// joins them in display order. Sections read with at() must exist, or it throws; nothing is
// returned in part.
std::string render_dashboard(const Json& snapshot, std::optional<time::TimePoint> now_arg,
                             const std::optional<std::string>& notice) {
  using namespace detail;
  // The map check comes first because value() throws on other types. The integer check is separate
  // because a JSON 1.0 compares equal to 1 and would otherwise pass as the version.
  if (!snapshot.is_object() || snapshot.value("contract", Json()) != kContract ||
      !snapshot.value("schema_version", Json()).is_number_integer() ||
      snapshot.value("schema_version", Json()) != SCHEMA_VERSION) {
    throw InvalidArgument("unsupported fleet snapshot contract");
  }
  // Read once, so all ages on the page are measured from the same instant.
  const time::TimePoint now = now_arg.value_or(time::now());
  const auto at_now = [now](const Json& v) { return when(v, now); };
  const auto cell_fn = [](const Json& v) { return cell(v); };
  // The lambda lets pill use its default tone; a plain pointer to pill would still require both
  // arguments.
  const auto pill_fn = [](const Json& v) { return pill(v); };
  const auto job_fn = [](const Json& v) { return job(v); };

  const Json& outcomes = snapshot.at("unread_outcomes");
  const Json& holds = snapshot.at("pending_holds");
  const Json& active = snapshot.at("active_jobs");
  // These two tiles count matching entries among the listed items, unlike the other two, which use
  // the section's count.
  long long failing = 0;
  long long opened = 0;
  for (const Json& item : snapshot.at("checks").value("items", Json::array())) {
    if (item.value("status", Json()) == "failed") ++failing;
  }
  for (const Json& item : snapshot.at("pull_requests").value("items", Json::array())) {
    if (item.value("status", Json()) == "opened") ++opened;
  }
  // Drives both the first tile and the choice between the attention tables and the "All clear"
  // panel, so the two cannot disagree.
  const long long needs_you = count_of(outcomes) + count_of(holds);
  const std::string stats =
      stat("need you", needs_you, "warn") + stat("running", count_of(active), "busy") +
      stat("checks failing", failing, "bad") + stat("PRs opened", opened, "good");

  std::string attention;
  // Neither table has an empty message, so with two holds and no outcomes only the decisions table
  // appears.
  if (needs_you != 0) {
    attention = table("Decisions waiting for you", holds,
                      {{"reason_code", "Reason", [](const Json& v) { return pill(v, "wait"); }},
                       {"subject", "About", cell_fn},
                       {"created_at", "Asked", at_now}},
                      {"holds", std::nullopt, "created_at", true}) +
                table("Finished, not yet read", outcomes,
                      {{"event_type", "Result", pill_fn},
                       {"agent", "Agent", cell_fn},
                       {"timestamp", "When", at_now},
                       {"recovery_reason", "Recovery", cell_fn},
                       {"job_id", "Job", job_fn}},
                      {"outcomes", std::nullopt, "timestamp", true});
  } else {
    attention =
        "<section class='wide clear'><h2>All clear</h2><p class='empty'>Nothing needs you right "
        "now. Finished work and decisions will show up here.</p></section>";
  }
  // The empty sort key keeps the jobs in snapshot order, and the message keeps this section on the
  // page when nothing runs.
  const std::string primary = table("Active jobs", active,
                                    {{"agent", "Agent", cell_fn},
                                     {"status", "Status", pill_fn},
                                     {"model", "Model", cell_fn},
                                     {"started_at", "Started", at_now},
                                     {"successor_usage_unknown_reason", "Usage warning", cell_fn},
                                     {"job_id", "Job", job_fn}},
                                    {"items", "No agent is working right now.", "", true});
  // Shared by the three minor tables: no message, so each vanishes when it has no rows, and no
  // sorting.
  const TableOptions quiet{"items", std::nullopt, "", false};
  const std::string secondary = table("Checks", snapshot.at("checks"),
                                      {{"status", "Status", pill_fn},
                                       {"passed_count", "Passed", cell_fn},
                                       {"failed_count", "Failed", cell_fn},
                                       {"job_id", "Job", job_fn}},
                                      quiet) +
                                table("Pull requests", snapshot.at("pull_requests"),
                                      {{"status", "Status", pill_fn},
                                       {"url", "PR", [](const Json& v) { return link(v); }},
                                       {"job_id", "Job", job_fn}},
                                      quiet) +
                                table("Worktrees", snapshot.at("worktrees"),
                                      {{"branch", "Branch", cell_fn},
                                       {"lease_state", "Lease", pill_fn},
                                       {"kept", "Kept", cell_fn},
                                       {"job_id", "Job", job_fn}},
                                      quiet);

  // Host and owner are joined raw and escaped together once at the end. The owner "dispatch",
  // which owner_of also uses as its fallback, is left out as the ordinary case.
  std::string where = host_name();
  if (where.empty()) where = "This machine";
  const std::string owner = text_of(snapshot.at("owner"));
  if (owner != "dispatch") where += " \u00b7 " + owner;
  where = escape(where);
  const Json& generated_at = snapshot.at("generated_at");
  const std::string generated = when(generated_at, now);
  // If the stamp is unreadable the clock shows the render time, while the relative part beside it
  // shows the dash.
  const std::string updated = local_strftime(parse_time(generated_at).value_or(now), "%H:%M:%S");
  const Json limit = snapshot.at("limit");
  // Looked up with find because this section may be absent; agents_strip then receives null and
  // adds nothing.
  auto agents = snapshot.find("agents");

  std::string page;
  page.reserve(16384);
  page += "<!doctype html>\n";
  page +=
      "<html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
      "content=\"width=device-width, initial-scale=1\">\n";
  page +=
      "<meta http-equiv=\"refresh\" content=\"15\"><meta name=\"color-scheme\" content=\"dark "
      "light\"><title>Kestrova \u00b7 Fleet</title>\n";
  page += std::string("<style>\n") + kCss + "</style></head><body>\n";
  // Both where and generated are ready for output here: the first is already escaped and the
  // second is markup, so escaping either again would garble it.
  page += std::string("<header><div class=\"brand\">") + kMark +
          "<div><h1>Fleet overview</h1>\n<p class=\"sub\">" + where + " \u00b7 updated " +
          generated + " (" + updated +
          ")</p></div></div><div class=\"badge\">Read only \u00b7 refreshes every "
          "15s</div></header>\n";
  if (notice && !notice->empty()) page += "<div class=\"notice\">" + escape(*notice) + "</div>";
  // Unlike the agents section's boolean flag, this one carries its reason as text; any other type
  // shows no notice. The rest of the page is still rendered.
  if (const Json problem = holds.value("unavailable", Json()); problem.is_string()) {
    page +=
        "<div class=\"notice\">Decision holds unavailable: " + escape(problem.get<std::string>()) +
        "</div>";
  }
  page += "\n<div class=\"stats\">" + stats + "</div>\n<main>";
  // Display order differs from build order: jobs first, then agents, then what needs attention.
  // The temporary passed to agents_strip lives until the statement ends, so the pointers it keeps
  // into it stay valid.
  page += primary + agents_strip(agents == snapshot.end() ? Json() : *agents, now) + attention;
  page += "<div class=\"secondary\">" + secondary + "</div></main>\n";
  page += "<footer>Local to this machine \u00b7 up to " + text_of(limit) +
          " rows per section \u00b7 hover a time or job for details.</footer>\n</body></html>";
  return page;
}

}  // namespace kestrova::fleet
