/*
 * Checks the fleet dashboard's HTML by comparing literal fragments of it with what
 * render_dashboard, table, agent_card and agents_strip return. Snapshots are built in memory by
 * empty_snapshot and section, then changed field by field before rendering, so no home or running
 * agent is read. Relative and absolute times in the expected text depend on two fixed inputs:
 * kNow, passed in as the current time, and TZ set to UTC with tzset called before rendering. The
 * fragments hold exact quotes, spaces and entity forms, so a change to the markup must be made
 * here as well.
 */
#include "kestrova/fleet/page.hpp"

#include <unistd.h>

#include <climits>
#include <string>

#include <gtest/gtest.h>

#include "kestrova/base/json.hpp"
#include "kestrova/fleet/format.hpp"
#include "support/temp_home.hpp"

namespace kestrova::fleet {
namespace {

using detail::Column;
using detail::TableOptions;

// Wraps items in the common section shape. count is taken from items at the time of the call, so
// rows pushed in later leave it as it was. The extra keys are written last and replace the
// defaults: passing truncated true for 50 rows keeps count at 50 and changes only truncated.
Json section(Json items, Json extra = Json::object()) {
  Json s = {{"items", items}, {"count", items.size()}, {"truncated", false}};
  for (auto& [k, v] : extra.items()) s[k] = v;
  return s;
}

// A snapshot as the contract shapes it, with every section empty.
Json empty_snapshot() {
  // Outcomes and holds are spelled out because their lists sit under their own keys, not under
  // items, and they carry further fields. generated_at is 30 seconds before kNow, which is what
  // makes the header say "just now".
  return {{"contract", "kestrova.fleet.snapshot"},
          {"schema_version", 1},
          {"owner", "dispatch"},
          {"generated_at", "2026-12-19T11:59:30+00:00"},
          {"limit", 50},
          {"active_jobs", section(Json::array())},
          {"agents", section(Json::array())},
          {"unread_outcomes",
           {{"consumer", "dispatch"},
            {"acked_through_seq", 0},
            {"outcomes", Json::array()},
            {"count", 0},
            {"truncated", false},
            {"next_ack_seq", nullptr}}},
          {"pending_holds",
           {{"owner", "dispatch"},
            {"status", "pending"},
            {"holds", Json::array()},
            {"count", 0},
            {"truncated", false}}},
          {"worktrees", section(Json::array())},
          {"checks", section(Json::array())},
          {"pull_requests", section(Json::array())}};
}

// The search resumes one character after each match, so overlapping matches would count too. The
// tags counted here cannot overlap themselves, so each rendered tag adds exactly one.
std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::string host() {
  // Zero-filled, and gethostname is told one byte less than the size, so the last byte stays a
  // terminator even if the name is cut short.
  char buf[HOST_NAME_MAX + 1] = {};
  ::gethostname(buf, sizeof buf - 1);
  return buf;
}

// The end of every interval in the expected text: a reset at 15:05 is 3 h 5 min away from here.
const time::TimePoint kNow = time::parse_iso("2026-12-19T12:00:00+00:00").instant;

class Page : public ::testing::Test {
 protected:
  // tzset must follow the change of TZ, as the C library keeps the zone it last read.
  Page() {
    env_.set("TZ", "UTC");
    ::tzset();
  }
  // This body runs before env_ is destroyed, so TZ is already gone when tzset reads it, and the
  // zone set for this test does not stay behind in the process.
  ~Page() override {
    env_.unset("TZ");
    ::tzset();
  }
  testing::ScopedEnv env_;
};

TEST_F(Page, SkeletonStripAndAllClear) {
  const std::string page = render_dashboard(empty_snapshot(), kNow);
  // rfind with position 0 can match only at the start, so a result of 0 means the page begins with
  // this text.
  EXPECT_EQ(page.rfind("<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><meta "
                       "name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<meta "
                       "http-equiv=\"refresh\" content=\"15\"><meta name=\"color-scheme\" "
                       "content=\"dark light\"><title>Kestrova \u00b7 Fleet</title>\n<style>\n",
                       0),
            0u);
  EXPECT_NE(page.find("</style></head><body>\n<header><div class=\"brand\"><svg class='mark'"),
            std::string::npos);
  // Nothing stands between the host and "updated" although the snapshot has the owner "dispatch";
  // the next test uses another owner and expects it in that place.
  EXPECT_NE(page.find("<div><h1>Fleet overview</h1>\n<p class=\"sub\">" + detail::escape(host()) +
                      " \u00b7 updated <span title='Sat 19 Dec 2026, 11:59:30 UTC'>just "
                      "now</span> (11:59:30)</p></div></div><div class=\"badge\">Read only "
                      "\u00b7 refreshes every 15s</div></header>\n\n<div class=\"stats\">"),
            std::string::npos);
  // A tile with a zero count gets no tone word, which leaves the space after "stat" in the class.
  // With counts above zero the next test expects warn, bad and good there.
  EXPECT_NE(page.find("<div class='stat '><span>need you</span><b>0</b></div>"
                      "<div class='stat '><span>running</span><b>0</b></div>"
                      "<div class='stat '><span>checks failing</span><b>0</b></div>"
                      "<div class='stat '><span>PRs opened</span><b>0</b></div></div>\n<main>"),
            std::string::npos);
  EXPECT_NE(page.find("<h2>Active jobs</h2><span class='count'>0</span></div><p "
                      "class='empty'>No agent is working right now.</p></section>"),
            std::string::npos);
  EXPECT_NE(page.find("<p class='empty'>No agent CLIs found on this machine.</p>"),
            std::string::npos);
  EXPECT_NE(page.find("<section class='wide clear'><h2>All clear</h2>"), std::string::npos);
  EXPECT_NE(page.find("<div class=\"secondary\"></div></main>\n<footer>Local to this machine "
                      "\u00b7 up to 50 rows per section \u00b7 hover a time or job for "
                      "details.</footer>\n</body></html>"),
            std::string::npos);
  EXPECT_EQ(page.substr(page.size() - 7), "</html>");
  EXPECT_EQ(page.find("<div class=\"notice\">"), std::string::npos);
  // The page works without scripts: the refresh is a meta tag, and the tables' "Show more" is a
  // checkbox with labels.
  EXPECT_EQ(page.find("<script"), std::string::npos);
}

TEST_F(Page, SectionsNoticeOwnerAndRefusals) {
  Json snap = empty_snapshot();
  snap["owner"] = "<orch>";
  // The older hold comes first on purpose, so the newest-first order checked below can only come
  // from the renderer.
  snap["pending_holds"]["holds"] = {{{"hold_id", "h1"},
                                     {"reason_code", "approve_deploy"},
                                     {"subject", "svc's"},
                                     {"created_at", "2026-12-19T10:00:00+00:00"}},
                                    {{"hold_id", "h2"},
                                     {"reason_code", "x"},
                                     {"subject", "newer"},
                                     {"created_at", "2026-12-19T11:00:00+00:00"}}};
  // The holds were assigned directly, so their count has to be kept in step by hand.
  snap["pending_holds"]["count"] = 2;
  snap["checks"] = section(
      {{{"job_id", "a-1"}, {"status", "failed"}, {"passed_count", 0}, {"failed_count", 2}},
       {{"job_id", "a-2"}, {"status", "passed"}, {"passed_count", 1}, {"failed_count", 0}}});
  snap["pull_requests"] =
      section({{{"job_id", "a-1"}, {"status", "opened"}, {"url", nullptr}, {"existing", false}}});
  // The agents section may be missing: the page still renders, without its heading. The keys tried
  // in the loop further down are required.
  snap.erase("agents");
  const std::string page = render_dashboard(snap, kNow, std::string("Kestrova <9> is out"));
  EXPECT_NE(page.find(" \u00b7 &lt;orch&gt; \u00b7 updated"), std::string::npos);
  EXPECT_NE(page.find("<div class=\"notice\">Kestrova &lt;9&gt; is out</div>\n<div "),
            std::string::npos);
  EXPECT_NE(page.find("<div class='stat warn'><span>need you</span><b>2</b></div>"),
            std::string::npos);
  // One job failed with two failed checks, and the tile reads 1: it does not add up failed_count.
  EXPECT_NE(page.find("<div class='stat bad'><span>checks failing</span><b>1</b></div>"),
            std::string::npos);
  EXPECT_NE(page.find("<div class='stat good'><span>PRs opened</span><b>1</b></div>"),
            std::string::npos);
  // Holds newest first, reason pills in the wait tone; no outcomes table.
  EXPECT_LT(page.find("newer"), page.find("svc&#x27;s"));
  EXPECT_NE(page.find("<span class='pill wait'>Approve deploy</span>"), std::string::npos);
  EXPECT_EQ(page.find("Finished, not yet read"), std::string::npos);
  EXPECT_EQ(page.find("All clear"), std::string::npos);
  EXPECT_EQ(page.find("<h2>Agents</h2>"), std::string::npos);
  // The checks show Failed (one non-zero value) and right-align it; the PR
  // column has no value at all and is left out.
  EXPECT_NE(page.find("<th>Status</th><th class='r'>Passed</th><th class='r'>Failed</th><th "
                      "class='r'>Job</th>"),
            std::string::npos);
  EXPECT_NE(page.find("<thead><tr><th>Status</th><th class='r'>Job</th></tr></thead>"),
            std::string::npos);
  // Each round starts from a fresh snapshot, so just one thing is wrong at a time. For "contract"
  // the key stays and the schema version becomes 2; the other keys are removed.
  for (const char* key : {"contract", "unread_outcomes", "owner", "limit"}) {
    Json broken = empty_snapshot();
    if (std::string(key) == "contract") {
      broken["schema_version"] = 2;
    } else {
      broken.erase(key);
    }
    EXPECT_ANY_THROW(render_dashboard(broken, kNow)) << key;
  }
  try {
    Json other = empty_snapshot();
    other["contract"] = "other";
    render_dashboard(other, kNow);
    // Reached only when rendering did not throw; without it a missing refusal would pass
    // unnoticed.
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "unsupported fleet snapshot contract");
  }
}

TEST(Table, RowsColumnsAndTheShowMoreSwitch) {
  const std::vector<Column> columns = {
      {"job_id", "Job", [](const Json& v) { return detail::job(v); }},
      {"kept", "Kept", [](const Json& v) { return detail::cell(v); }},
      {"note", "<Note>", [](const Json& v) { return detail::cell(v); }}};
  // Each row has kept set to false and no note, so of the three columns only Job has something to
  // show.
  auto rows = [](int n) {
    Json items = Json::array();
    for (int i = 0; i < n; ++i)
      items.push_back({{"job_id", "j-" + std::to_string(i)}, {"kept", false}});
    return items;
  };
  // With no empty text (nullopt) an empty table vanishes entirely; the default options below keep
  // the heading and a sentence instead.
  EXPECT_EQ(detail::table("Worktrees", section(Json::array()), columns, {"items", std::nullopt}),
            "");
  EXPECT_EQ(
      detail::table("A & B", {{"items", Json::array()}}, columns),
      "<section><div class='section-head'><h2>A &amp; B</h2><span "
      "class='count'>0</span></div><p class='empty'>Nothing to show right now.</p></section>");
  // Eight rows are the most shown without a switch. Nine give 1 extra row, and fifty give 50 - 8 =
  // 42.
  const std::string eight = detail::table("Worktrees", section(rows(8)), columns);
  EXPECT_EQ(eight.find("toggle"), std::string::npos);
  EXPECT_EQ(eight.find("extra"), std::string::npos);
  EXPECT_EQ(eight.find("Kept"), std::string::npos);  // every value false
  const std::string nine = detail::table("Worktrees", section(rows(9)), columns);
  EXPECT_EQ(occurrences(nine, "<tr class='extra'>"), 1u);
  EXPECT_NE(nine.find("<input type='checkbox' id='more-worktrees' class='toggle' "
                      "aria-label='Show all rows in Worktrees'><div class='scroll' "
                      "tabindex='0'><table>"),
            std::string::npos);
  EXPECT_NE(nine.find("</table></div><label for='more-worktrees' class='more'><span "
                      "class='open'>Show 1 more</span><span class='shut'>Show "
                      "fewer</span></label></section>"),
            std::string::npos);
  Json fifty = section(rows(50), {{"truncated", true}});
  // A single value is enough to keep the Note column; the other 49 rows then show a dash.
  fifty["items"][3]["note"] = "<x>";
  const std::string big = detail::table("<Pull> requests", fifty, columns, {"items", "", "", true});
  EXPECT_EQ(big.rfind("<section class='wide'><div class='section-head'><h2>&lt;Pull&gt; "
                      "requests</h2><span class='count'>50+</span>",
                      0),
            0u);
  EXPECT_EQ(occurrences(big, "<tr class='extra'>"), 42u);
  EXPECT_NE(big.find("Show 42 more"), std::string::npos);
  // The id is the title in lower case, with one dash each for ">" and the space, and none for the
  // leading "<".
  EXPECT_NE(big.find("id='more-pull--requests'"), std::string::npos);
  EXPECT_NE(big.find("aria-label='Show all rows in &lt;Pull&gt; requests'"), std::string::npos);
  EXPECT_NE(big.find("<th>&lt;Note&gt;</th>"), std::string::npos);
  EXPECT_EQ(occurrences(big, "<span class='muted'>\u2014</span>"), 49u);
  EXPECT_NE(big.find("<td>&lt;x&gt;</td>"), std::string::npos);
  // No qualifying column: the structure stays, with empty rows.
  const std::string bare = detail::table("T", section({Json::object(), Json::object()}), columns);
  EXPECT_NE(bare.find("<thead><tr></tr></thead><tbody><tr></tr><tr></tr></tbody>"),
            std::string::npos);
}

TEST(AgentCards, QuotaStateAndEscaping) {
  testing::ScopedEnv env;
  env.set("TZ", "UTC");
  ::tzset();
  struct Case {
    Json item;
    std::string expected;
  };
  // The first card covers a busy agent with a known quota. The second shows that an empty display
  // name falls back to the agent key, and that a current task is left out when nothing is running.
  // The third has neither name, giving "?", and a null percentage, which reads as unknown even
  // though usage_known is true.
  const std::vector<Case> cases = {
      {{{"agent", "codex"},
        {"display_name", "Codex"},
        {"running_count", 2},
        {"current_task", "<fix> 'it'"},
        {"usage_known", true},
        {"free_percent", 42},
        {"reset_at", "2026-12-19T15:05:00+00:00"},
        {"at_threshold", false}},
       "<div class='agent'><div class='agent-top'><span class='agent-name'>Codex</span><span "
       "class='pill busy'>2 running</span></div><p class='doing' title='&lt;fix&gt; "
       "&#x27;it&#x27;'>&lt;fix&gt; &#x27;it&#x27;</p><div class='quota-wrap'><p "
       "class='quota'><b>42%</b> free \u00b7 <span title='Sat 19 Dec 2026, 15:05 UTC'>resets in "
       "3 h 5 min</span></p><span class='meter'><i style='width:42%'></i></span></div></div>"},
      {{{"agent", "claude"},
        {"display_name", ""},
        {"running_count", 0},
        {"current_task", "hidden"},
        {"usage_known", false},
        {"usage_note", "checking\u2026"}},
       "<div class='agent'><div class='agent-top'><span class='agent-name'>claude</span><span "
       "class='pill mute'>Idle</span></div><div class='quota-wrap'><p class='quota'><span "
       "class='muted'>checking\u2026</span></p></div></div>"},
      {{{"usage_known", true}, {"free_percent", nullptr}},
       "<div class='agent'><div class='agent-top'><span class='agent-name'>?</span><span "
       "class='pill mute'>Idle</span></div><div class='quota-wrap'><p class='quota'><span "
       "class='muted'>usage unknown</span></p></div></div>"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::agent_card(c.item, kNow), c.expected);
  auto low = [](Json item) {
    item["usage_known"] = true;
    return detail::agent_card(item, kNow).rfind("<div class='agent low'>", 0) == 0;
  };
  // The limit is strict: 20 percent free is not low, 19 is. at_threshold makes a card low even at
  // 80 percent, but not when the percentage is null.
  EXPECT_FALSE(low({{"free_percent", 20}}));
  EXPECT_TRUE(low({{"free_percent", 19}}));
  EXPECT_TRUE(low({{"free_percent", 80}, {"at_threshold", true}}));
  EXPECT_FALSE(low({{"free_percent", nullptr}, {"at_threshold", true}}));
  // Zero is a real value, not a missing one, so the meter is still drawn.
  EXPECT_NE(detail::agent_card({{"usage_known", true}, {"free_percent", 0}}, kNow).find("width:0%"),
            std::string::npos);
  EXPECT_NE(
      detail::agent_card({{"usage_known", true}, {"free_percent", 100}}, kNow).find("width:100%"),
      std::string::npos);
  EXPECT_EQ(detail::agents_strip(nullptr, kNow), "");
  EXPECT_EQ(detail::agents_strip(section(Json::array(), {{"unavailable", true}}), kNow),
            "<section class='agents'><div class='section-head'><h2>Agents</h2><span "
            "class='count'>0</span></div><p class='empty'>Agent list unavailable.</p></section>");
  Json many = section(Json::array(), {{"truncated", true}});
  // Pushed after section ran, so count is still 0. The expected "50+" therefore comes from the
  // entries themselves, with the string added below not counted.
  for (int i = 0; i < 50; ++i) many["items"].push_back({{"agent", "a"}});
  many["items"].push_back("not a map");
  EXPECT_NE(detail::agents_strip(many, kNow).find("<span class='count'>50+</span>"),
            std::string::npos);
  // This test has no fixture, so it undoes the zone itself while env is still alive.
  env.unset("TZ");
  ::tzset();
}

}  // namespace
}  // namespace kestrova::fleet
