// One factory per built-in reader: the registry's named arguments become the
// reader's options, as a constructor given those names would take them.
#include "kestrova/dispatch/usage/readers/registration.hpp"

#include <memory>

#include "kestrova/dispatch/usage/readers/antigravity.hpp"
#include "kestrova/dispatch/usage/readers/claude.hpp"
#include "kestrova/dispatch/usage/readers/codex.hpp"
#include "kestrova/dispatch/usage/readers/cursor.hpp"
#include "kestrova/dispatch/usage/readers/grok.hpp"
#include "kestrova/dispatch/usage/readers/opencode_go.hpp"
#include "kestrova/dispatch/usage/registry.hpp"

namespace kestrova::dispatch::usage::readers {

namespace {

template <class Reader, class Options>
ReaderFactory factory_of(std::vector<std::string_view> extra_names = {}) {
  return [extra_names](const ReaderArgs& args) -> std::unique_ptr<UsageReader> {
    Options options;
    static_cast<CommonOptions&>(options) = common_from_args(args, extra_names);
    if constexpr (std::is_same_v<Options, ClaudeOptions>) {
      const Json& budget = member(args, "budget_seconds");
      if (budget.is_number()) options.budget_seconds = budget.get<double>();
    }
    return std::make_unique<Reader>(std::move(options));
  };
}

}  // namespace

std::vector<std::string_view> built_in_reader_names() {
  return {antigravity::READER_NAME, claude::READER_NAME, codex::READER_NAME,
          cursor::READER_NAME,      grok::READER_NAME,   opencode_go::READER_NAME};
}

void install_readers() {
  register_reader(std::string(antigravity::READER_NAME),
                  factory_of<AntigravityOAuthUsageReader, AntigravityOptions>());
  register_reader(std::string(claude::READER_NAME),
                  factory_of<ClaudeOAuthUsageReader, ClaudeOptions>({"budget_seconds"}));
  register_reader(std::string(codex::READER_NAME),
                  factory_of<CodexOAuthUsageReader, CodexOptions>());
  register_reader(std::string(cursor::READER_NAME),
                  factory_of<CursorOAuthUsageReader, CursorOptions>());
  register_reader(std::string(grok::READER_NAME), factory_of<GrokOAuthUsageReader, GrokOptions>());
  register_reader(std::string(opencode_go::READER_NAME),
                  factory_of<OpenCodeGoUsageReader, OpenCodeGoOptions>());
}

}  // namespace kestrova::dispatch::usage::readers
