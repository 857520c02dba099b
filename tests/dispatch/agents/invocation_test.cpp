// Invocations of every shipped preset, effort resolution and model listing.
#include "dispatch/agents/agents_fixture.hpp"
#include "support/fake_cli.hpp"

namespace {

using namespace kestrova::dispatch;
using kestrova::testing::AgentsTest;
using Args = std::vector<std::string>;

// Checks how an adapter, a prompt, a model and an effort become a command line, and how the list
// of models is obtained. build_invocation() fills the argument templates and places the prompt
// either in the arguments or in the input; resolve_effort() decides what happens to the effort. An
// unusable model is an error, whereas an effort the adapter lacks is dropped with a warning. The
// expected arguments are written out in full, so a change to a shipped preset has to be repeated
// here.
TEST_F(AgentsTest, InvocationPerShippedPreset) {
  struct Case {
    const char* agent;
    Args args;
    bool on_stdin;
  } cases[] = {
      {"claude",
       {"-p", "--output-format", "text", "--permission-mode", "acceptEdits", "--model", "opus",
        "--effort", "high"},
       true},
      {"codex",
       {"exec", "--skip-git-repo-check", "--sandbox", "workspace-write", "--model", "opus", "-c",
        "model_reasoning_effort=high"},
       true},
      {"cursor-agent",
       {"-p", "--output-format", "text", "do it", "--force", "--model", "opus"},
       false},
      {"grok",
       {"--no-auto-update", "--output-format", "plain", "-p", "do it", "--always-approve", "-m",
        "opus"},
       false},
      {"opencode", {"run", "do it", "--model", "opus"}, false},
  };
  for (const auto& c : cases) {
    // The effort is given in upper case on purpose: claude and codex must receive "high", and the
    // other three rows must show no effort argument.
    Invocation inv = build_invocation(resolve_adapter(c.agent), "do it", "opus", "HIGH", true);
    EXPECT_EQ(inv.args, c.args) << c.agent;
    EXPECT_EQ(inv.input.has_value(), c.on_stdin) << c.agent;
    EXPECT_EQ(inv.bin, c.agent);
    EXPECT_EQ(inv.timeoutMs, 600000);
  }
  // A prompt with a leading dash gets a newline in front, so the argument no longer starts like an
  // option.
  Invocation agy =
      build_invocation(resolve_adapter("agy"), "-v please", std::nullopt, std::nullopt, false);
  EXPECT_EQ(agy.args, Args({"-p", "\n-v please"}));
  EXPECT_FALSE(agy.input);
  EXPECT_EQ(
      failure([] { build_invocation(resolve_adapter("agy"), "x", "m"); }),
      "Adapter 'agy' does not support models (modelArgs is empty) but model 'm' was requested. "
      "Fix this in " +
          agents_json().string());
}

TEST_F(AgentsTest, EffortIsMatchedIgnoringCaseOrDroppedWithAWarning) {
  AdapterConfig a = AdapterConfig::from_json({{"name", "e"},
                                              {"bin", "e"},
                                              {"efforts", {"low", "medium", "high"}},
                                              {"effortArgs", {"--effort", "{effort}"}},
                                              {"modelArgs", {"--m"}},
                                              {"input", "arg"},
                                              {"runArgs", {"--prompt={prompt}"}}});
  // The prompt is itself a placeholder and must arrive literally, which shows that inserted text
  // is not expanded again.
  Invocation hi = build_invocation(a, "{model}", std::nullopt, "HIGH");
  EXPECT_EQ(hi.effectiveEffort, "high");
  EXPECT_EQ(hi.requestedEffort, "HIGH");
  EXPECT_EQ(hi.args, Args({"--prompt={model}", "--effort", "high"}));
  // Well formed but not in the list, so the effort is left out and explained in a warning that
  // names the supported values.
  Invocation max = build_invocation(a, "x", std::nullopt, "max");
  EXPECT_FALSE(max.effectiveEffort);
  EXPECT_EQ(max.warnings,
            Args({"Requested effort 'max' was not passed to adapter 'e' because it "
                  "supports only: low, medium, high; using the CLI's default effort."}));
  // These modelArgs contain no {model}, so they are passed as they stand and "plain" does not
  // appear.
  EXPECT_EQ(build_invocation(a, "x", "plain").args, Args({"--prompt=x", "--m"}));
  // An empty effort is recorded as an empty string, distinct from no effort.
  EXPECT_EQ(build_invocation(a, "x", std::nullopt, "").requestedEffort, "");
  AdapterConfig none =
      AdapterConfig::from_json({{"name", "n"}, {"bin", "n"}, {"modelArgs", {"-m", "{model}"}}});
  EXPECT_EQ(resolve_effort(none, "high").second,
            "Requested effort 'high' was not passed to adapter 'n' because it does not support "
            "reasoning effort; using the CLI's default effort.");
  // Malformed text throws even though this adapter would drop any effort, so the syntax check
  // comes before the support check.
  EXPECT_EQ(failure([&] { resolve_effort(none, "high;rm"); }),
            "Invalid effort 'high;rm': use letters, digits, and . _ / : - only");
  // Both values are malformed; the model is the one reported.
  EXPECT_EQ(failure([&] { build_invocation(none, "x", "a b", "high;rm"); }),
            "Invalid model 'a b': use letters, digits, and . _ / : - only");
}

TEST_F(AgentsTest, ModelsFromTheCliListingWithTheConfiguredListAsFallback) {
  kestrova::testing::FakeCli cli;
  // One leading marker is removed per line, which turns "**delta" into "*delta". A lower-case
  // "(default)" is cut off, but "(Default)" is not, so that line still has two words and is
  // skipped like "two words".
  cli.print("lister",
            "models:\n* alpha-1 (default)\n- beta-2\n> gamma/3\ntwo words\n**delta\nx (Default)\n");
  // Prints a usable name but exits with 1, so its output must be ignored.
  cli.print("failing", "alpha\n", 1);
  cli.sleeper("hanging", 5);
  auto adapter = [](const char* bin) {
    return AdapterConfig::from_json(
        {{"name", bin}, {"bin", bin}, {"modelsArgs", {"models"}}, {"models", {"fallback"}}});
  };
  EXPECT_EQ(list_models(adapter("lister")), Args({"alpha-1", "beta-2", "gamma/3", "*delta"}));
  EXPECT_EQ(list_models(adapter("failing")), Args({"fallback"}));
  EXPECT_EQ(list_models(adapter("missing-cli")), Args({"fallback"}));
  // The 200 ms limit ends the wait long before the five-second sleep does.
  EXPECT_EQ(list_models(adapter("hanging"), std::chrono::milliseconds(200)), Args({"fallback"}));
  // Without modelsArgs the program is not asked: lister would have returned four other names.
  EXPECT_EQ(
      list_models(AdapterConfig::from_json({{"name", "q"}, {"bin", "lister"}, {"models", {"m"}}})),
      Args({"m"}));
}

}  // namespace
