#pragma once
// Leveled logging with one named logger per module target. The filter comes
// from KESU_OVEL_LOG (e.g. "info,kesu_ovel_lib::stt=debug"), the colour from
// KESU_OVEL_LOG_STYLE (auto/always/never); with no filter only errors are written.
#include <spdlog/spdlog.h>

#include <string>
#include <string_view>

namespace kesu {

// The logger for `target`, created on first use; safe from any thread.
spdlog::logger& log_target(std::string_view target);

// Reads the two environment variables and applies them to every logger.
void init_logging();

// The level `filter` gives `target` (exposed for tests): the longest matching
// "module=level" directive wins, then the bare default level, else error.
spdlog::level::level_enum filter_level(std::string_view filter, std::string_view target);

}  // namespace kesu
