// `kestrova update` and `kestrova import-parlowen`: the two commands that
// change the installation or the home by themselves.
#include "kestrova/base/errors.hpp"
#include "kestrova/config.hpp"
#include "kestrova/manage/handlers.hpp"
#include "kestrova/manage/legacy_import.hpp"
#include "kestrova/manage/updates.hpp"

namespace kestrova::manage {

int update_command(const Context& ctx) {
  UpdateHooks hooks = default_update_hooks();
  hooks.is_frozen = ctx.services.is_frozen_binary;
  return run_update(ctx.args["force"].get<bool>(), ctx.args["check"].get<bool>(), ctx.io, hooks);
}

int import_command(const Context& ctx) {
  std::optional<stdfs::path> source;
  const Json& from = ctx.args["source"];
  if (from.is_string() && !from.get<std::string>().empty()) source = from.get<std::string>();
  ImportResult result;
  try {
    result = import_parlowen(config::settings().home, source, ctx.args["force"].get<bool>());
  } catch (const ImportRefused& e) {
    ctx.io.err(std::string("Import failed: ") + e.what() + "\n");
    return 1;
  } catch (const OsError& e) {
    ctx.io.err(std::string("Import failed: ") + e.what() + "\n");
    return 1;
  }
  ctx.io.out(format_result(result) + "\n");
  return 0;
}

}  // namespace kestrova::manage
