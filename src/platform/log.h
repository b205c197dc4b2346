#pragma once
// Leveled logging with one named logger per module target. The filter comes
// from KESU_OVEL_LOG (e.g. "info,kesu_ovel_lib::stt=debug"), the colour from
// KESU_OVEL_LOG_STYLE (auto/always/never); with no filter only errors are written.
// Each message is written on one line: control characters (CR, LF, NUL, ESC,
// C1 controls, the Unicode line and paragraph separators) and bytes that are
// not UTF-8 appear as escapes (\n, \r, \t, \x00, \u2028), so no text a
// message carries can start a line of its own.
#include <spdlog/spdlog.h>

#include <exception>
#include <memory>
#include <string>
#include <string_view>

namespace kesu {

// The logger for `target`, created on first use; safe from any thread.
spdlog::logger& log_target(std::string_view target);

// Reads the two environment variables and applies them to every logger.
void init_logging();

// The line layout of standard error: "[<UTC time> <level> <target>] <escaped message>".
std::unique_ptr<spdlog::formatter> log_line_formatter();

// The level `filter` gives `target` (exposed for tests): the longest matching
// "module=level" directive wins, then the bare default level, else error.
spdlog::level::level_enum filter_level(std::string_view filter, std::string_view target);

// What a caught exception says, for a log line: its what(), or a fixed text
// for one that is not a std::exception.
std::string exception_text(std::exception_ptr e);

}  // namespace kesu
