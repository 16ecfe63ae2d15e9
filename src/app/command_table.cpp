/*
 * Joins the command rows of four modules into one table and dispatches page calls against it.
 */
#include "app/command_table.hpp"

#include <vector>

#include "pipeline/commands.hpp"

namespace tavrine {

std::span<const CommandRow> command_table() {
  // Built on the first call and kept until exit, so the returned span stays valid.
  static const std::vector<CommandRow> all = [] {
    std::vector<CommandRow> rows;
    for (auto part : {core_commands(), update_commands(), pipeline_commands(), hotkey_commands()}) {
      rows.insert(rows.end(), part.begin(), part.end());
    }
    return rows;
  }();
  return all;
}

bool dispatch_command(const ShellHandle& app, PageCall& call) {
  return dispatch_command(command_table(), app, call);
}

}  // namespace tavrine
