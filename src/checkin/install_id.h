#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kesu {

// The installation id kept in "install-id" under `config_dir`, created on
// first use as a random version 4 UUID. None on any failure.
std::optional<std::string> read_or_create_install_id(const std::filesystem::path& config_dir);

bool is_valid_install_id(std::string_view s);

}  // namespace kesu
