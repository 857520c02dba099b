#include "kestrova/bus/models.hpp"

#include <gtest/gtest.h>

#include "kestrova/base/errors.hpp"

namespace kestrova::bus {
namespace {

using json::Json;

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

TEST(EventRecord, TypesAreStoredAsTheirValueTexts) {
  EXPECT_EQ(Event(EventType::JOB_FAILED, "a").event_type, "job.failed");
  EXPECT_EQ(Event("custom.kind", "a").event_type, "custom.kind");
  EXPECT_EQ(type_value(EventType::CONFLICT_DETECTED), "conflict.detected");
}

TEST(EventRecord, TheJsonFormHasSevenKeysInItsOwnOrder) {
  Event e1("t", "agent");
  Event e2("t", "agent");
  EXPECT_NE(e1.event_id, e2.event_id);
  EXPECT_EQ(e1.event_id.size(), 32u);
  e1.payload["x"] = 1;
  EXPECT_TRUE(e2.payload.empty());
  Json d = e2.to_dict();
  EXPECT_EQ(keys_of(d), (std::vector<std::string>{"seq", "event_id", "event_type", "agent_name",
                                                  "payload", "timestamp", "correlation_id"}));
  EXPECT_EQ(d["seq"], 0);
  EXPECT_TRUE(d["correlation_id"].is_null());
  Event back = Event::from_dict(e1.to_dict());
  EXPECT_EQ(back, e1);
}

TEST(EventRecord, ReadingIsTolerantAsTheLogReadersNeed) {
  Event empty = Event::from_dict(Json::object());
  EXPECT_EQ(empty.seq, 0);
  EXPECT_EQ(empty.event_id.size(), 32u);
  EXPECT_EQ(empty.event_type, "");
  EXPECT_TRUE(empty.payload.is_object() && empty.payload.empty());
  EXPECT_FALSE(empty.timestamp.empty());
  EXPECT_NE(Event::from_dict(Json{{"event_id", ""}}).event_id,
            Event::from_dict(Json{{"event_id", ""}}).event_id);

  struct SeqCase {
    Json stored;
    std::int64_t expected;
  };
  for (const auto& c : {SeqCase{" 12 ", 12}, SeqCase{"-3", -3}, SeqCase{7.9, 7}, SeqCase{-7.9, -7},
                        SeqCase{true, 1}, SeqCase{false, 0}}) {
    EXPECT_EQ(Event::from_dict(Json{{"seq", c.stored}}).seq, c.expected) << c.stored.dump();
  }
  for (const Json& bad : {Json(nullptr), Json("x"), Json("1.5"), Json::array(), Json::object()}) {
    EXPECT_THROW(Event::from_dict(Json{{"seq", bad}}), InvalidArgument) << bad.dump();
  }
  // Present nulls are not absent: they take their text form.
  Event nulls = Event::from_dict(Json{{"event_type", nullptr}, {"agent_name", 5}});
  EXPECT_EQ(nulls.event_type, "None");
  EXPECT_EQ(nulls.agent_name, "5");
  EXPECT_EQ(Event::from_dict(Json{{"payload", Json{{"k", 1}}}}).payload, (Json{{"k", 1}}));
  EXPECT_EQ(Event::from_dict(Json{{"payload", Json::array({Json{"k", 1}})}}).payload,
            (Json{{"k", 1}}));
  EXPECT_THROW(Event::from_dict(Json{{"payload", 5}}), InvalidArgument);
  EXPECT_EQ(Event::from_dict(Json{{"correlation_id", 9}}).correlation_id, 9);
}

TEST(OtherRecords, HaveTheirJsonFormsAndDefaults) {
  Message m{.sender = "a", .recipient = "b", .content = "hi"};
  EXPECT_EQ(keys_of(m.to_dict()),
            (std::vector<std::string>{"seq", "message_id", "sender", "recipient", "content",
                                      "timestamp", "correlation_id"}));
  EXPECT_EQ(Message::from_dict(m.to_dict()), m);
  EXPECT_EQ(Message::from_dict(Json::object()).content, "");

  Identity i{.agent_name = "codex"};
  EXPECT_EQ(i.to_dict(),
            (Json{{"agent_name", "codex"}, {"role", ""}, {"metadata", Json::object()}}));
  EXPECT_EQ(Identity::from_dict(i.to_dict()), i);

  EXPECT_EQ(PolicyRule::from_dict(Json{{"rule_id", "r"}}).effect, "allow");
  EXPECT_EQ(PolicyRule::from_dict(Json{{"effect", nullptr}}).effect, "None");
  PolicyRule r{.rule_id = "r", .action = "x"};
  EXPECT_EQ(keys_of(r.to_dict()),
            (std::vector<std::string>{"rule_id", "action", "effect", "conditions"}));
}

}  // namespace
}  // namespace kestrova::bus
