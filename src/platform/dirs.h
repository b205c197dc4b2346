#pragma once
// Per-user directories of the application identifier (XDG rules).
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

namespace kesu {

// XDG_DATA_HOME when it holds an absolute path, else ~/.local/share.
std::optional<std::filesystem::path> user_data_dir();
// XDG_CONFIG_HOME when it holds an absolute path, else ~/.config.
std::optional<std::filesystem::path> user_config_dir();

std::optional<std::filesystem::path> app_data_dir(std::string_view identifier);
std::optional<std::filesystem::path> app_config_dir(std::string_view identifier);

// Creates `dir` and its missing parents; the directories it creates get 0700.
bool create_private_dirs(const std::filesystem::path& dir);
// The same, answering the operating system's error.
std::expected<void, std::error_code> create_private_dirs_checked(const std::filesystem::path& dir);

}  // namespace kesu
