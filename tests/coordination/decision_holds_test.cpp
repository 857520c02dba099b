/*
 * Drives the decision-hold store mostly through the file it keeps: a case writes bytes to the
 * state path or lets create_hold write them, calls the store, then checks the returned Json, the
 * error text or the bytes left on disk. stored_hold supplies one valid record, and the fixture's
 * load_error turns a load into a comparable string. The first cases check what a load accepts and
 * what arguments are refused; the later ones check retries, listing, changes made by another
 * process, and the exact form of a saved file. Expected versions matter throughout, since
 * cancelling and resolving both take one.
 */
#include "kestrova/coordination/decision_holds.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/json.hpp"
#include "kestrova/base/text.hpp"
#include "support/forked.hpp"
#include "support/temp_home.hpp"

namespace kestrova::coordination {
namespace {

namespace detail = holds_detail;
using testing::read_text;
using testing::write_text;

// A valid stored hold under "hold-1"; cases change one member.
Json stored_hold() {
  // The version stands last on purpose: a dumped hold then ends in "version": 1}, which is the
  // text that two cases below replace to insert numbers too long for a C++ integer.
  return Json::parse(R"({
    "correlation_id": null, "created_at": "2026-01-01T00:00:00+00:00", "hold_id": "hold-1",
    "options": ["approve", "reject"], "owner": "orch", "reason_code": "deploy",
    "request_id": "r1", "resolved_at": null, "resolved_by": null, "selection": null,
    "status": "pending", "subject": "svc", "version": 1})");
}

// Adds shorthands for the state file to the home fixture. The path is asked for anew on each call,
// so it follows the home in force at that moment.
class Holds : public testing::HomeTest {
 protected:
  std::string path() { return detail::state_path().string(); }
  // Replaces the state file with the content and loads it. An accepted file gives an empty string;
  // a refused one gives the error text before its first ": ", such as "decision hold state is
  // malformed". Exceptions of another type are not caught and fail the test.
  std::string load_error(const std::string& content) {
    write_text(path(), content);
    try {
      detail::load_state();
      return "";
    } catch (const DecisionHoldStateError& e) {
      // Each names the file and what to do after the kind of its fault.
      const std::string message = e.what();
      // These are EXPECTs, so a message with the wrong ending still yields its kind and the
      // caller's comparison runs as well.
      EXPECT_NE(message.find(": '" + path() + "'"), std::string::npos) << message;
      EXPECT_TRUE(text::ends_with(message,
                                  "; mend the file, or move it aside to start again with no holds"))
          << message;
      return message.substr(0, message.find(": "));
    }
  }
  // Reason, subject and options are fixed, so two calls with the same owner and request are exact
  // retries of each other.
  Json create(const std::string& owner = "orch", const std::string& request = "r1") {
    return create_hold(owner, request, "deploy", "svc", {"approve", "reject"});
  }
};

// Each case pairs a whole file with the kind of fault expected, where an empty string means that
// the load succeeds.
TEST_F(Holds, LoadRefusesEveryStateItCannotTrust) {
  const std::string unreadable = "decision hold state is unreadable";
  const std::string schema = "decision hold state has an unsupported schema";
  const std::string malformed = "decision hold state is malformed";
  const Json hold = stored_hold();
  // Wraps a fresh copy of the valid hold, with one member replaced or removed, in a state of
  // version 1. Since only that member differs, a refusal can be put down to it.
  auto with = [&](const char* key, const Json& value) {
    Json h = hold;
    if (value.is_discarded()) {
      h.erase(key);
    } else {
      h[key] = value;
    }
    return json::dump(Json{{"version", 1}, {"holds", {{"hold-1", h}}}});
  };
  // A discarded value marks removal, because null cannot: it is a legal stored value, as in
  // correlation_id.
  const Json gone(Json::value_t::discarded);
  // The rows run from bytes that do not parse, through the top-level schema, to single holds. The
  // top-level version may be 1.0 or true, yet a hold's version may not be true. A hold's version
  // has no upper bound: thirty digits load, while the same digits with a minus sign do not. An
  // owner of 100 characters loads and one of 101 does not; a tab is refused but \x7f is accepted.
  // That literal is split because the c after it would otherwise be read as another hex digit.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", unreadable},
      {"  \n", unreadable},
      {"{", unreadable},
      {"\xef\xbb\xbf{\"version\": 1, \"holds\": {}}", unreadable},
      {"{\"version\": 1, \"holds\": {\"a\": \"\xff\"}}", unreadable},
      {"[]", schema},
      {"\"x\"", schema},
      {"{\"version\": 1}", schema},
      {"{\"version\": 1, \"holds\": {}, \"extra\": 0}", schema},
      {"{\"version\": 2, \"holds\": {}}", schema},
      {"{\"version\": 0, \"holds\": {}}", schema},
      {"{\"version\": null, \"holds\": {}}", schema},
      {"{\"version\": \"1\", \"holds\": {}}", schema},
      {"{\"version\": 1.0, \"holds\": {}}", ""},
      {"{\"version\": true, \"holds\": {}}", ""},
      {"{\"version\": 1, \"holds\": []}", malformed},
      {"{\"version\": 1, \"holds\": null}", malformed},
      {"{\"version\": 1, \"holds\": {\"hold-1\": 5}}", malformed},
      {json::dump(Json{{"version", 1}, {"holds", {{"hold-2", hold}}}}), malformed},
      {with("extra", 1), malformed},
      {with("correlation_id", gone), malformed},
      {with("version", 0), malformed},
      {with("version", true), malformed},
      {with("version", 1.5), malformed},
      {with("version", "1"), malformed},
      {with("version", 2), ""},
      {with("version", 18446744073709551615ULL), ""},
      {"{\"version\": 1, \"holds\": {\"hold-1\": " +
           text::replace_all(json::dump(hold), "\"version\": 1}",
                             "\"version\": 123456789012345678901234567890}") +
           "}}",
       ""},
      {"{\"version\": 1, \"holds\": {\"hold-1\": " +
           text::replace_all(json::dump(hold), "\"version\": 1}",
                             "\"version\": -123456789012345678901234567890}") +
           "}}",
       malformed},
      {with("selection", "approve"), malformed},
      {with("status", Json::array()), malformed},
      {with("status", Json::object()), malformed},
      {with("options", {"approve"}), malformed},
      {with("options", {"approve", "approve"}), malformed},
      {with("options", {"Approve", "reject"}), malformed},
      {with("options", {" approve", "reject"}), malformed},
      {with("options", {Json::array(), "reject"}), malformed},
      {with("owner", std::string(100, 'o')), ""},
      {with("owner", std::string(101, 'o')), malformed},
      {with("owner", "or\tch"), malformed},
      {with("owner",
            "or\x7f"
            "ch"),
       ""},
      {with("created_at", ""), malformed},
      {with("request_id", "has blank"), malformed},
  };
  for (const auto& [content, expected] : cases) {
    EXPECT_EQ(load_error(content), expected) << content;
  }
}

TEST_F(Holds, FinishedHoldsMustCarryTheirResolutionToBeTrusted) {
  // A resolved hold has to agree with itself: the selection is one of its options, resolved_by is
  // its owner, and resolved_at is a string, here even an empty one.
  Json resolved = stored_hold();
  resolved["status"] = "resolved";
  resolved["selection"] = "approve";
  resolved["resolved_at"] = "";
  resolved["resolved_by"] = "orch";
  resolved["version"] = 2;
  EXPECT_TRUE(detail::stored_hold_is_valid("hold-1", resolved));
  // Each variant starts from a new copy of the valid hold, so that faults do not pile up and hide
  // one another.
  Json other = resolved;
  other["selection"] = "maybe";
  EXPECT_FALSE(detail::stored_hold_is_valid("hold-1", other));
  other = resolved;
  other["resolved_by"] = "someone";
  EXPECT_FALSE(detail::stored_hold_is_valid("hold-1", other));
  other = resolved;
  other["resolved_at"] = nullptr;
  EXPECT_FALSE(detail::stored_hold_is_valid("hold-1", other));
  other = resolved;
  other["status"] = "cancelled";
  EXPECT_FALSE(detail::stored_hold_is_valid("hold-1", other));  // a cancelled hold has no selection
  other["selection"] = nullptr;
  EXPECT_TRUE(detail::stored_hold_is_valid("hold-1", other));
  // The record itself is valid here; the key is what fails, as it contains a blank and does not
  // match the hold_id "hold-1".
  EXPECT_FALSE(detail::stored_hold_is_valid("hold 1", stored_hold()));
}

TEST_F(Holds, ArgumentChecksNameTheFirstFailingRule) {
  const Json two = {"approve", "reject"};
  // Returns the message of the refusal, or an empty string if the create went through. The reason
  // and subject are always valid, so the message can only concern the four arguments passed in.
  auto create_error = [&](const Json& owner, const Json& request, const Json& options,
                          const Json& correlation) {
    try {
      create_hold(owner, request, "deploy", "svc", options, correlation);
      return std::string();
    } catch (const InvalidArgument& e) {
      return std::string(e.what());
    }
  };
  const std::string token_tail = " characters using letters, numbers, and . _ : / # @ -";
  struct Case {
    Json owner, request, options, correlation;
    std::string message;
  };
  // Several rows pin an order or a limit. 129 characters is one past the limit for request_id.
  // Nine integers fail on their count before their type is looked at. " ok " is trimmed first and
  // so collides with "ok". An empty correlation_id is refused, whereas null stands for none.
  const std::vector<Case> cases = {
      {"  ", "r", two, nullptr, "agent_name must be 1-100 printable characters"},
      {"orch", nullptr, two, nullptr, "request_id must be a string"},
      {"orch", std::string(129, 'r'), two, nullptr, "request_id must be 1-128" + token_tail},
      {"orch", "r x", two, nullptr, "request_id must be 1-128" + token_tail},
      {"orch", "r", Json::array({1, 2, 3, 4, 5, 6, 7, 8, 9}), nullptr,
       "options must contain 2-8 values"},
      {"orch", "r", {"ok", 3}, nullptr, "each option must be a string"},
      {"orch",
       "r",
       {"ok", "Yes"},
       nullptr,
       "each option must be 1-64 lowercase characters using letters, numbers, _ or -"},
      {"orch", "r", {"ok", " ok "}, nullptr, "options must be unique"},
      {"orch", "r", two, "", "correlation_id must be 1-200" + token_tail},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(create_error(c.owner, c.request, c.options, c.correlation), c.message);
  }
  // The checks come before any write, so a refused create must not even leave an empty state file
  // behind.
  EXPECT_FALSE(std::filesystem::exists(path()));
  // Only a positive integer counts as an expected version; true and 1.0 are refused although they
  // compare equal to 1 in many languages.
  for (const Json& bad : {Json(0), Json(-3), Json(true), Json(1.0), Json("1")}) {
    EXPECT_THROW(cancel_hold("orch", "hold-x", bad), InvalidArgument) << bad.dump();
  }
  // A malformed selection fails before any hold is looked up.
  try {
    resolve_hold("orch", "hold-missing", 1, "APPROVE");
    FAIL();
  } catch (const InvalidArgument& e) {
    EXPECT_EQ(std::string(e.what()),
              "each option must be 1-64 lowercase characters using letters, numbers, _ or -");
  }
}

TEST_F(Holds, RetriedCreatesAreIdempotentPerOwnerAndRequest) {
  // The owner is trimmed before it is compared, so the retry under "orch" below finds the hold
  // made under " orch ".
  Json first = create(" orch ");
  EXPECT_EQ(first["changed"], true);
  const std::string bytes = read_text(path());
  Json again = create("orch");
  EXPECT_EQ(again["changed"], false);
  EXPECT_EQ(again["hold"], first["hold"]);
  EXPECT_EQ(read_text(path()), bytes);  // not rewritten
  EXPECT_EQ(create("other")["changed"], true);
  // The same owner and request with other contents is an error, not a retry. Even the order of the
  // options counts, and so does a correlation_id that the first call did not give.
  EXPECT_THROW(create_hold("orch", "r1", "deploy", "svc", {"reject", "approve"}), InvalidArgument);
  EXPECT_THROW(create_hold("orch", "r1", "deploy", "svc", {"approve", "reject"}, "c-1"),
               InvalidArgument);
  const std::string id = first["hold"]["hold_id"].get<std::string>();
  // A new hold starts at version 1, which is why 1 is the expected version here.
  cancel_hold("orch", id, 1);
  // A retry after the hold has ended returns the ended hold; it does not open a new one for the
  // same request.
  Json after = create("orch");
  EXPECT_EQ(after["changed"], false);
  EXPECT_EQ(after["hold"]["status"], "cancelled");
  EXPECT_EQ(after["hold"].contains("request_id"), false);
}

TEST_F(Holds, ListingSortsCutsAndKeepsToTheOwner) {
  for (int i = 0; i < 4; ++i) create("orch", "r" + std::to_string(i));
  create("other", "r9");
  // Four pending holds belong to this owner, so a limit of 3 cuts the list, while a limit of
  // exactly 4 below does not count as truncated.
  Json page = list_holds("orch", "pending", 3);
  EXPECT_EQ(page["count"], 3);
  EXPECT_EQ(page["truncated"], true);
  EXPECT_EQ(list_holds("orch", "pending", 4)["truncated"], false);
  EXPECT_EQ(list_holds("nobody")["holds"], Json::array());
  EXPECT_EQ(list_holds("orch", "all")["count"], 4);
  Json listed = list_holds("orch", "all", 200)["holds"];
  for (std::size_t i = 1; i < listed.size(); ++i) {
    // Holds made at the same instant are ordered by hold_id. Joining the two strings compares them
    // in that order as long as the timestamps have equal length.
    const auto key = [](const Json& h) {
      return h["created_at"].get<std::string>() + h["hold_id"].get<std::string>();
    };
    EXPECT_LE(key(listed[i - 1]), key(listed[i]));
  }
  // Unlike the owner, the status is not trimmed, and null does not stand for the default.
  EXPECT_THROW(list_holds("orch", " pending"), InvalidArgument);
  EXPECT_THROW(list_holds("orch", nullptr), InvalidArgument);
}

// A reader keeps what it parsed only for the very bytes it parsed: another
// process's change, a damaged file and the good bytes put back are each seen
// by the next listing.
TEST_F(Holds, AListingSeesEveryChangeOfTheFileAtOnce) {
  create("orch", "r1");
  EXPECT_EQ(list_holds("orch")["count"], 1);
  // The second hold is created in a child process, so this process can learn of it only from the
  // file.
  testing::Forked other([&] {
    create("orch", "r2");
    return 0;
  });
  ASSERT_EQ(other.wait(), 0);
  const Json both = list_holds("orch");
  EXPECT_EQ(both["count"], 2);
  const std::string good = read_text(path());
  write_text(path(), "{");
  EXPECT_THROW(list_holds("orch"), DecisionHoldStateError);
  // These bytes were parsed before the damage, so the listing must recover from the failed read
  // and give the same answer as then.
  write_text(path(), good);
  EXPECT_EQ(list_holds("orch"), both);
  // The listing supplies both the id and the expected version. The default listing shows pending
  // holds only, so the count drops from 2 to 1.
  cancel_hold("orch", both["holds"][0]["hold_id"], both["holds"][0]["version"]);
  EXPECT_EQ(list_holds("orch")["count"], 1);
}

TEST_F(Holds, AVersionBeyondSixtyFourBitsIsKeptExactly) {
  Json hold = stored_hold();
  hold["status"] = "cancelled";
  hold["resolved_at"] = "2026-01-02T00:00:00+00:00";
  hold["resolved_by"] = "orch";
  const std::string big = "123456789012345678901234567890";
  // The digits go in as text because no C++ integer literal can hold them. Only the hold's version
  // is followed by a closing brace, so the state's own version, followed by a comma, stays as it
  // is.
  write_text(path(),
             text::replace_all(json::dump(Json{{"version", 1}, {"holds", {{"hold-1", hold}}}}),
                               "\"version\": 1}", "\"version\": " + big + "}"));
  create("orch", "r2");  // saving the whole state writes the big counter back as it was
  EXPECT_NE(read_text(path()).find("\"version\": " + big + "\n"), std::string::npos);
  // The hold is already cancelled, so cancelling it again reports no change, even though the
  // expected version 1 is not its version.
  EXPECT_EQ(cancel_hold("orch", "hold-1", 1)["changed"], false);
  EXPECT_EQ(json::dump(list_holds("orch", "cancelled")["holds"][0]["version"]), big);
}

TEST_F(Holds, SavedStatesReadBackAndKeepTheirBytes) {
  Json hold = stored_hold();
  hold["owner"] = "Zo\u00eb";
  // This file is valid but not in the form the store writes: it sits on one line, its version is
  // true, and the version comes before the holds.
  write_text(path(), json::dump(Json{{"version", true}, {"holds", {{"hold-1", hold}}}}));
  Json state = detail::load_state();
  EXPECT_EQ(list_holds("Zo\u00eb")["count"], 1);
  // A change saves the whole file in its one form; the owner comes back as it was.
  resolve_hold("Zo\u00eb", "hold-1", 1, "reject");
  const std::string text = read_text(path());
  EXPECT_NE(text.find("\"owner\": \"Zo\\u00eb\""), std::string::npos);
  // The version that was read as true is written back as 1, and the file ends with a line feed.
  EXPECT_NE(text.find("\"version\": 1\n}\n"), std::string::npos);
  // The fourteen characters are the opening brace, the line feed, two blanks and the start of the
  // holds member, which now comes before the version because keys are sorted.
  EXPECT_EQ(text.substr(0, 14), "{\n  \"holds\": {");
  EXPECT_EQ(list_holds("Zo\u00eb", "resolved")["holds"][0]["owner"], "Zo\u00eb");
}

}  // namespace
}  // namespace kestrova::coordination
