#pragma once
// The command table: one row per command (its name, where it runs, its
// handler), and the dispatcher the window shell calls.
#include "ipc/state.h"
#include "platform/shell.h"

#include <nlohmann/json.hpp>

#include <span>
#include <string_view>

namespace kesu {

// Inline commands answer at once on the calling (main) thread; the others
// run as runtime tasks, those that may wait for minutes on a thread of their
// own (they answer from there).
enum class RunsOn { Inline, Task, LongTask };

using CommandHandler = CommandResult (*)(AppHandle& app, std::string_view cmd, const nlohmann::json& args);

struct CommandRow {
    std::string_view name;
    RunsOn runs_on;
    CommandHandler handler;
};

std::span<const CommandRow> command_table();
const CommandRow* find_command(std::string_view cmd);

// Runs one command body to completion on the calling thread (tests use this
// to drive commands without a window). Unknown: "Command {} not found".
CommandResult run_command(AppHandle& app, std::string_view cmd, const nlohmann::json& args);

// The shell's command hook. False for an unknown name.
bool invoke_handler(AppHandle& app, platform::CommandMessage& message);

}  // namespace kesu
