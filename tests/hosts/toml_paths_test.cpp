// Setting and removing one TOML value in the form the user wrote its table.
#include "kestrova/hosts/toml_paths.hpp"

#include <gtest/gtest.h>

#include "kestrova/hosts/host_config.hpp"

namespace kestrova::hosts {
namespace {

const TomlKeyPath kCommand{"mcp_servers", "kestrova", "command"};
const TomlKeyPath kEnvHome{"mcp_servers", "kestrova", "env", "KESTROVA_HOME"};
const TomlKeyPath kApproval{"mcp_servers", "kestrova", "tools", "session", "approval_mode"};

TEST(TomlPaths, SetsAValueWhereAndHowItsTableIsWritten) {
  struct Case {
    const char* name;
    const char* text;
    TomlKeyPath path;
    const char* literal;
    const char* want;  // null: refused
  } cases[] = {
      {"top-level dotted value", "a = 1\nmcp_servers.kestrova.command = \"/old\" # moved\nb = 2\n",
       kCommand, "\"/new\"", "a = 1\nmcp_servers.kestrova.command = \"/new\" # moved\nb = 2\n"},
      {"added after the table's last dotted line, with its line end",
       "mcp_servers.kestrova.command = \"/k\"\r\nmcp_servers.kestrova.args = [\r\n  "
       "\"-m\",\r\n]\r\n"
       "z = 1\r\n",
       kApproval, "\"approve\"",
       "mcp_servers.kestrova.command = \"/k\"\r\nmcp_servers.kestrova.args = [\r\n  "
       "\"-m\",\r\n]\r\n"
       "mcp_servers.kestrova.tools.session.approval_mode = \"approve\"\r\nz = 1\r\n"},
      {"a member of an inline table",
       "[mcp_servers]\nkestrova = { command = \"/old\", note = \"a } b # c\" }\n", kCommand,
       "\"/new\"", "[mcp_servers]\nkestrova = { command = \"/new\", note = \"a } b # c\" }\n"},
      {"a member added to an inline table, nested tables inline",
       "[mcp_servers]\nkestrova = { command = \"/k\" }  # mine\n", kApproval, "\"approve\"",
       "[mcp_servers]\nkestrova = { command = \"/k\", tools = { session = { approval_mode = "
       "\"approve\" } } }  # mine\n"},
      {"an empty inline table", "[mcp_servers.kestrova]\nenv = {}\n", kEnvHome, "\"/h\"",
       "[mcp_servers.kestrova]\nenv = { KESTROVA_HOME = \"/h\" }\n"},
      {"dotted keys inside a header table keep their indentation",
       "[mcp_servers.kestrova]\n  env.A = 'x'\n  env.\"B C\" = \"y\"\n[next]\n", kEnvHome, "\"/h\"",
       "[mcp_servers.kestrova]\n  env.A = 'x'\n  env.\"B C\" = \"y\"\n  env.KESTROVA_HOME = "
       "\"/h\"\n"
       "[next]\n"},
      {"a last line without a line end", "mcp_servers.kestrova.command = \"/k\"", kEnvHome,
       "\"/h\"",
       "mcp_servers.kestrova.command = \"/k\"\nmcp_servers.kestrova.env.KESTROVA_HOME = \"/h\"\n"},
      {"multi-line strings and dates are skipped whole",
       "when = 1979-05-27 07:32:00Z\ns = \"\"\"\nkestrova = {\n\"\"\"\n"
       "mcp_servers.kestrova.command = '''/old'''\n",
       kCommand, "\"/new\"",
       "when = 1979-05-27 07:32:00Z\ns = \"\"\"\nkestrova = {\n\"\"\"\n"
       "mcp_servers.kestrova.command = \"/new\"\n"},
      {"a value that is no table", "[mcp_servers]\nkestrova = \"x\"\n", kCommand, "\"/new\"",
       nullptr},
      {"an array of tables", "[[mcp_servers.kestrova]]\nargs = []\n", kCommand, "\"/new\"",
       nullptr},
      {"text that does not scan", "[mcp_servers.kestrova\ncommand = \"/k\"\n", kCommand, "\"/new\"",
       nullptr},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> got = set_toml_path(c.text, c.path, c.literal);
    if (!c.want) {
      EXPECT_FALSE(got) << c.name << ": " << got.value_or("");
      continue;
    }
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
    EXPECT_FALSE(parse_toml_object(*got).error) << c.name << ": " << *got;
  }
}

TEST(TomlPaths, RemovesAKeyWhereItIsWritten) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"[mcp_servers.kestrova]\nenv = { A = \"1\", KESTROVA_HOME = \"/h\" }\n",
       "[mcp_servers.kestrova]\nenv = { A = \"1\" }\n"},
      {"[mcp_servers.kestrova]\nenv = { KESTROVA_HOME = \"/h\" , A = \"1\" }\n",
       "[mcp_servers.kestrova]\nenv = { A = \"1\" }\n"},
      {"[mcp_servers.kestrova]\r\nenv.A = 1\r\nenv.KESTROVA_HOME = \"/h\" # old\r\nx = 2\r\n",
       "[mcp_servers.kestrova]\r\nenv.A = 1\r\nx = 2\r\n"},
      {"mcp_servers.kestrova.env.KESTROVA_HOME = \"/h\"\n", ""},
      {"[mcp_servers.kestrova.env]\nA = 1\n", "[mcp_servers.kestrova.env]\nA = 1\n"},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> got = remove_toml_path(c.text, kEnvHome);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(TomlPaths, KeysAndForms) {
  EXPECT_EQ(split_toml_key("projects.\"/a b\".trust_level"),
            (TomlKeyPath{"projects", "/a b", "trust_level"}));
  EXPECT_FALSE(split_toml_key("a..b"));
  const TomlKeyPath env{"mcp_servers", "kestrova", "env"};
  EXPECT_EQ(toml_table_form("[mcp_servers.kestrova.env]\nA = 1\n", env), TomlTableForm::header);
  EXPECT_EQ(toml_table_form("[mcp_servers.kestrova]\nenv.A = 1\n", env), TomlTableForm::dotted);
  EXPECT_EQ(toml_table_form("mcp_servers.kestrova.env = {}\n", env), TomlTableForm::inlined);
  EXPECT_EQ(toml_table_form("[mcp_servers.kestrova]\n", env), TomlTableForm::none);
  EXPECT_EQ(written_table_form("[mcp_servers]\nkestrova = { command = \"k\" }\n", env),
            TomlTableForm::inlined);
}

}  // namespace
}  // namespace kestrova::hosts
