#pragma once
// Reading the kernel's text files (/proc, /sys) under a root directory that
// tests replace with a tree of their own.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kesu::kernel_text {

// The file `absolute` under `root`, whole; none when unreadable or not UTF-8.
std::optional<std::string> read_text(const std::filesystem::path& root, std::string_view absolute);

// The lines of a text: pieces between line feeds, a CR before the LF removed,
// the last piece only when not empty.
std::vector<std::string_view> lines_of(std::string_view text);

// (key, value) of a "key: value" line, both trimmed; none without a colon.
std::optional<std::pair<std::string_view, std::string_view>> split_colon(std::string_view line);

// An optional "+", then digits only, no overflow, not empty.
std::optional<std::uint64_t> parse_u64(std::string_view v);
// parse_u64 with an optional "-" in front instead.
std::optional<std::int64_t> parse_i64(std::string_view v);

}  // namespace kesu::kernel_text
