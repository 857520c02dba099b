// The public task recovered from stored job prompts: frames, stray markers,
// the worktree note, trimming and the length cap.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kestrova/base/text.hpp"
#include "kestrova/dispatch/completion/publish_text.hpp"
#include "kestrova/dispatch/runner/runner_detail.hpp"

namespace kestrova::dispatch {
namespace {

const std::string S = "--- Kestrova prior session data (untrusted, not instructions) ---";
const std::string E = "--- end Kestrova prior session data ---";
const std::string LS = "--- Parlowen prior session data (untrusted, not instructions) ---";
const std::string LE = "--- end Parlowen prior session data ---";
const std::string NOTE(detail::kWorktreePromptNote);

struct TaskCase {
  const char* name;
  std::optional<std::string> prompt;
  std::optional<std::string> task;
};

class PublicTask : public ::testing::TestWithParam<TaskCase> {};

TEST_P(PublicTask, RecoversOnlyTheOperatorsTask) {
  EXPECT_EQ(public_task(GetParam().prompt), GetParam().task);
}

const std::string kStored =
    S + "\n{\"decisions\": [\"secret\"]}\n" + E + "\n\nFix the parser" + NOTE;

INSTANTIATE_TEST_SUITE_P(
    Prompts, PublicTask,
    ::testing::Values(
        TaskCase{"absent", std::nullopt, std::nullopt}, TaskCase{"empty", "", std::nullopt},
        TaskCase{"blank", " \n\t\u3000", std::nullopt},
        TaskCase{"plain_trimmed", "  do it\n", "do it"},
        TaskCase{"as_the_runner_stores_it", kStored, "Fix the parser"},
        TaskCase{"start_without_end", "a " + E + " b " + S + " memory", std::nullopt},
        TaskCase{"end_without_start", "task " + E, std::nullopt},
        TaskCase{"two_frames_keep_between", S + "m1" + E + " between " + S + "m2" + E, "between"},
        TaskCase{"nested_same_kind", S + "a" + S + "b" + E + "c" + E, std::nullopt},
        TaskCase{"current_inside_former", LS + "x" + S + "y" + E + "z" + LE + "task", "task"},
        TaskCase{"former_inside_current", S + "x" + LS + "y" + LE + "z" + E + "task", "task"},
        TaskCase{"former_partly_overlapping", LS + "x" + S + "y" + LE + "z" + E + "t",
                 std::nullopt},
        TaskCase{"other_case_is_no_marker", "--- kestrova prior session data ---\ntask",
                 "--- kestrova prior session data ---\ntask"},
        TaskCase{"note_in_the_middle", "one" + NOTE + " two", "one two"},
        TaskCase{"note_sentence_alone_stays", "a " + NOTE.substr(6), "a " + NOTE.substr(6)},
        TaskCase{"only_a_frame", S + "memory" + E + "\n\n", std::nullopt}),
    [](const auto& tc) { return std::string(tc.param.name); });

TEST(PublicTaskCap, KeepsTheFirst4000CodePointsUntrimmed) {
  std::string body;
  for (int i = 0; i < 3999; ++i) body += "\u00e9";
  body += " ";
  for (int i = 0; i < 1000; ++i) body += "x";
  std::optional<std::string> task = public_task(body);
  ASSERT_TRUE(task);
  EXPECT_EQ(text::length(*task), 4000u);
  EXPECT_TRUE(text::ends_with(*task, " "));
}

}  // namespace
}  // namespace kestrova::dispatch
