// Fact field validators and the redaction of remote details from errors.
#include "kestrova/bridge/validate.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kestrova/base/errors.hpp"
#include "kestrova/bridge/remote.hpp"
#include "support/harness.hpp"

namespace kestrova::bridge {
namespace {

using json::Json;
using Validator = std::function<std::string(const Json&)>;

struct Row {
  const char* validator;
  Json value;
  std::string error;  // empty: accepted unchanged
};

Validator by_name(const std::string& name) {
  if (name == "agent") return validate_agent;
  if (name == "attribute") return validate_attribute;
  if (name == "entity") return validate_entity;
  if (name == "source") return validate_source;
  if (name == "fact_id") return validate_fact_id;
  return validate_fact_text;
}

const std::string kAgentRule = ": must be alphanumeric + _ . - (max 128)";
const std::string kEntityRule =
    ": must be alphanumeric + _ . - with an optional 'namespace:' prefix (max 128)";

TEST(FactValidators, Table) {
  std::vector<Row> rows = {
      {"agent", std::string(128, 'a'), ""},
      {"agent", std::string(129, 'a'),
       "Invalid agent name '" + std::string(129, 'a') + "'" + kAgentRule},
      {"agent", "-x", "Invalid agent name '-x'" + kAgentRule},
      {"agent", "_x", "Invalid agent name '_x'" + kAgentRule},
      {"agent", "a-.b", ""},
      {"agent", "con", ""},
      {"agent", "a b", "Invalid agent name 'a b'" + kAgentRule},
      {"agent", "bob\n", "Invalid agent name 'bob\\n'" + kAgentRule},
      {"agent", "", "Invalid agent name ''" + kAgentRule},
      {"agent", "bob's", "Invalid agent name \"bob's\"" + kAgentRule},
      {"agent", "caf\xc3\xa9", "Invalid agent name 'caf\xc3\xa9'" + kAgentRule},
      {"attribute", "nul", "Reserved Windows device name: nul"},
      {"attribute", "Nul.md", "Reserved Windows device name: Nul.md"},
      {"attribute", "status", ""},
      {"attribute", "COM10", ""},
      {"entity", "aux:readme", "Reserved Windows device name: aux"},
      {"entity", "docs:COM1.md", "Reserved Windows device name: COM1.md"},
      {"entity", "proj:api.notes", ""},
      {"entity", "x", ""},
      {"entity", "a.b:c", "Invalid entity name 'a.b:c'" + kEntityRule},
      {"entity", "a:b:c", "Invalid entity name 'a:b:c'" + kEntityRule},
      {"entity", "a:", "Invalid entity name 'a:'" + kEntityRule},
      {"entity", ":a", "Invalid entity name ':a'" + kEntityRule},
      {"entity", std::string(63, 'n') + ":x", ""},
      {"entity", std::string(64, 'n') + ":x",
       "Invalid entity name '" + std::string(64, 'n') + ":x'" + kEntityRule},
      {"entity", std::string(128, 'e'), ""},
      {"entity", std::string(129, 'e'),
       "Invalid entity name '" + std::string(129, 'e') + "'" + kEntityRule},
      {"source", "agent:alice", ""},
      {"source", "file/x", "Invalid source 'file/x': must be alphanumeric + _ . : - (max 128)"},
      {"fact_id", "-abc_", ""},
      {"fact_id", "a.b", "Invalid fact_id 'a.b'"},
      {"fact_id", std::string(129, 'f'), "Invalid fact_id '" + std::string(129, 'f') + "'"},
      {"text", " ", ""},
      {"text", "", "Fact text cannot be empty"},
      {"text", std::string(51200, 'x'), ""},
      {"text", std::string(51201, 'x'), "Fact text exceeds 50KB limit"},
  };
  std::string two_byte;
  for (int i = 0; i < 25601; ++i) two_byte += "\xc3\xa9";
  rows.push_back({"text", two_byte, "Fact text exceeds 50KB limit"});
  rows.push_back({"text", two_byte.substr(2), ""});
  for (const Row& r : rows) {
    Validator v = by_name(r.validator);
    if (r.error.empty()) {
      EXPECT_EQ(v(r.value), r.value.get<std::string>()) << r.validator;
    } else {
      try {
        v(r.value);
        ADD_FAILURE() << r.validator << " accepted " << r.value;
      } catch (const InvalidArgument& e) {
        EXPECT_EQ(e.what(), r.error) << r.validator;
      }
    }
  }
  EXPECT_THROW(validate_agent(Json(nullptr)), InvalidArgument);
  EXPECT_THROW(validate_agent(Json(5)), InvalidArgument);
}

class Redaction : public testing::HomeTest {
 protected:
  Redaction()
      : testing::HomeTest(testing::TempHomeOptions{
            .env = {{"KESTROVA_SSH_HOST", "vps.example"}, {"KESTROVA_REMOTE_ROOT", "/srv/kv"}}}) {}
};

TEST_F(Redaction, RemovesHostRootKeysAndPaths) {
  std::vector<std::pair<std::optional<std::string>, std::string>> rows = {
      {std::nullopt, "unknown error"},
      {"", "unknown error"},
      {"Permission denied for vps.example", "Permission denied for [SSH_HOST]"},
      {"no C:\\Users\\me\\.ssh\\id_ed25519 here", "no [PATH] here"},
      {"read /home/u/.ssh/id_rsa.pub failed", "read [PATH] failed"},
      {"cd /srv/kv/queue: no", "cd [REMOTE_ROOT][PATH] no"},
      {"see .ssh now", "see [SSH_DIR] now"},
      {"key ID_RSA", "key [KEY_FILE]"},
      {"and/or", "and[PATH]"},
      {"~/x 'q'", "[PATH] 'q'"},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(sanitize_error(in), out) << in.value_or("none");
}

TEST(SshHost, RefusesOptionsAndBlanks) {
  for (const char* bad : {"", "-oProxyCommand=x", "a b", "a\tb", "a\nb", "a\x7f"}) {
    EXPECT_FALSE(is_safe_ssh_host(bad)) << bad;
  }
  for (const char* good : {"box", "user@host.example", "10.0.0.1", "h-1"}) {
    EXPECT_TRUE(is_safe_ssh_host(good)) << good;
  }
}

}  // namespace
}  // namespace kestrova::bridge
