#pragma once
// The one entry for the pages' application commands.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/config.hpp"
#include "platform/shell.hpp"
#include "runtime/runtime.hpp"

namespace tavrine {

// One call's arguments, decoded by key with the shell's argument errors.
class CallArgs {
 public:
  CallArgs(ShellHandle app, std::string command, Json args)
      : app_(std::move(app)), command_(std::move(command)), args_(std::move(args)) {}

  const ShellHandle& app() const { return app_; }
  const std::string& command() const { return command_; }

  Result<std::string> text(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  Result<int32_t> i32(std::string_view key) const;
  Result<std::optional<std::string>> optional_text(std::string_view key) const;
  Result<Config> config(std::string_view key) const;

  // "invalid args `{key}` for command `{command}`: {reason}"
  Error arg_error(std::string_view key, const std::string& reason) const;

 private:
  const Json* find(std::string_view key) const;

  ShellHandle app_;
  std::string command_;
  Json args_;
};

// The failure of a decoding step or a body, as the call's answer.
template <class T>
Answer error_answer(const Result<T>& r) {
  return make_error(r.error());
}

using SyncBody = std::function<Answer(const CallArgs&)>;
using TaskBody = std::function<rt::Task<Answer>(CallArgs)>;

struct CommandRow {
  std::string_view name;
  SyncBody sync;  // exactly one of the two is set
  TaskBody task;
};

// Core's own rows; app/command_table.cpp joins every area's rows into the one table.
std::span<const CommandRow> core_commands();    // core/commands.cpp
std::span<const CommandRow> update_commands();  // core/update_commands.cpp

// Matches the name exactly; answers the call (now, or from a task) and gives true, or
// gives false and leaves the call untouched when the name is not a command.
bool dispatch_command(std::span<const CommandRow> table, const ShellHandle& app, PageCall& call);

// The shell's rejection of a name that is not a command.
std::string command_not_found_text(std::string_view name);

}  // namespace tavrine
