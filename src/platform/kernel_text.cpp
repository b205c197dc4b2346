/*
 * Reads small text files whole and cuts them into lines, key/value pairs and integers. Bad input
 * gives an empty optional instead of an error. The lines and pairs are views into the text passed
 * in, so that text must outlive them.
 */
#include "platform/kernel_text.h"

#include "platform/utf8.h"

#include <charconv>
#include <fstream>
#include <limits>
#include <sstream>

namespace kesu::kernel_text {

std::optional<std::string> read_text(const std::filesystem::path& root, std::string_view absolute) {
    // relative_path drops the leading slash; joining an absolute path would discard `root`.
    std::ifstream in(root / std::filesystem::path(absolute).relative_path(), std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    // An empty file is not a failure here and gives an empty string.
    if (in.bad()) return std::nullopt;
    std::string text = std::move(ss).str();
    if (!is_valid_utf8(text)) return std::nullopt;
    return text;
}

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto nl = text.find('\n', pos);
        if (nl == std::string_view::npos) {
            out.push_back(text.substr(pos));
            break;
        }
        std::string_view line = text.substr(pos, nl - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        // After a final line feed pos equals the size and the loop ends, so no empty last line
        // appears.
        pos = nl + 1;
    }
    return out;
}

std::optional<std::pair<std::string_view, std::string_view>> split_colon(std::string_view line) {
    // The first colon splits: "a: b:c" gives "a" and "b:c".
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return std::pair{trim_unicode_space(line.substr(0, colon)), trim_unicode_space(line.substr(colon + 1))};
}

std::optional<std::uint64_t> parse_u64(std::string_view v) {
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    // Rules out a minus sign and blanks, leaving overflow for from_chars to detect.
    for (char c : v)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t out = 0;
    auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
    if (ec != std::errc{} || ptr != v.data() + v.size()) return std::nullopt;
    return out;
}

std::optional<std::int64_t> parse_i64(std::string_view v) {
    const bool negative = !v.empty() && v.front() == '-';
    if (negative) v.remove_prefix(1);
    auto u = parse_u64(v);
    // The magnitude must fit in int64_t before the cast and the negation.
    if (!u || *u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return negative ? -static_cast<std::int64_t>(*u) : static_cast<std::int64_t>(*u);
}

}  // namespace kesu::kernel_text
