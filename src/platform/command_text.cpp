/*
 * Turns a command message's text into a parsed object plus its id, or into a fault that carries
 * the id if one was found. Text goes through surrogate repair, then a SAX scan that measures
 * nesting and notes the id; the tree is built after the limits hold. Oversized or cut-off text
 * leaves that path early, and its head alone is scanned for an id. The repair comes first because
 * the parser rejects lone surrogates.
 */
#include "platform/command_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

namespace kesu::platform {
namespace {

using nlohmann::json;

std::optional<std::uint16_t> hex4(std::string_view s, std::size_t at) {
    if (at + 4 > s.size()) return std::nullopt;
    std::uint16_t v = 0;
    for (std::size_t k = at; k < at + 4; ++k) {
        char c = s[k];
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) return std::nullopt;
        v = static_cast<std::uint16_t>(v * 16 + d);
    }
    return v;
}

bool is_high(std::optional<std::uint16_t> u) { return u && *u >= 0xD800 && *u <= 0xDBFF; }
bool is_low(std::optional<std::uint16_t> u) { return u && *u >= 0xDC00 && *u <= 0xDFFF; }

// The escape "\uXXXX" at `at`, as a code unit.
std::optional<std::uint16_t> unit_escape(std::string_view s, std::size_t at) {
    if (at + 1 >= s.size() || s[at] != '\\' || s[at + 1] != 'u') return std::nullopt;
    return hex4(s, at + 2);
}

// SAX pass over the text: no tree is built, the parser keeps its own nesting
// on the heap. Notes the deepest nesting and the top level's "id" when it
// is an integer or a text.
struct EnvelopeScan {
    bool stop_at_id = false;
    std::size_t depth = 0;
    std::size_t deepest = 0;
    // True between the top-level key "id" and its value. An "id" inside args sits at depth 2 or
    // more and is ignored.
    bool id_next = false;
    std::optional<json> id;

    bool value(json* v) {
        const bool is_id = id_next && depth == 1;
        id_next = false;
        if (!is_id) return true;
        // A null pointer stands for a value that cannot be an id. It clears an earlier one, so in
        // a full scan with duplicate keys the last decides, as in the parsed tree.
        if (v) id = std::move(*v);
        else id.reset();
        return !(stop_at_id && id);
    }
    bool open() {
        // Runs before the depth grows, so an object or array given as the id is still seen at
        // depth 1.
        value(nullptr);
        deepest = std::max(deepest, ++depth);
        return true;
    }
    bool close() {
        --depth;
        return true;
    }

    bool null() { return value(nullptr); }
    bool boolean(bool) { return value(nullptr); }
    bool number_integer(json::number_integer_t n) {
        json v(n);
        return value(&v);
    }
    bool number_unsigned(json::number_unsigned_t n) {
        json v(n);
        return value(&v);
    }
    // Integers too large for 64 bits also arrive here, so they are not taken as ids.
    bool number_float(json::number_float_t, const json::string_t&) { return value(nullptr); }
    bool string(json::string_t& s) {
        if (!(id_next && depth == 1)) return value(nullptr);
        json v(std::move(s));
        return value(&v);
    }
    bool binary(json::binary_t&) { return value(nullptr); }
    bool start_object(std::size_t) { return open(); }
    bool key(json::string_t& k) {
        id_next = depth == 1 && k == "id";
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
};

// The parse result is ignored: cut-off text normally ends in an error, and an id noted before that
// is still of use.
std::optional<json> id_in_head(std::string_view text) {
    std::string head = replace_lone_surrogates(text.substr(0, kCommandIdScanBytes));
    EnvelopeScan scan;
    scan.stop_at_id = true;
    (void)json::sax_parse(head, &scan);
    return scan.id;
}

}  // namespace

std::string replace_lone_surrogates(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    bool in_string = false;
    for (std::size_t i = 0; i < s.size();) {
        const char c = s[i];
        if (!in_string || c != '\\') {
            if (c == '"') in_string = !in_string;
            out += c;
            ++i;
            continue;
        }
        auto unit = unit_escape(s, i);
        if (is_high(unit) && is_low(unit_escape(s, i + 6))) {
            out.append(s.substr(i, 12));
            i += 12;
        } else if (is_high(unit) || is_low(unit)) {
            out += "\\ufffd";
            i += 6;
        } else {
            // any other escape, a malformed one included, is the parser's to judge
            std::size_t n = std::min<std::size_t>(2, s.size() - i);
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::expected<CommandEnvelope, CommandFault> read_command_text(std::string_view text, bool whole) {
    if (!whole || text.size() > kMaxCommandMessageBytes)
        return std::unexpected(CommandFault{
            id_in_head(text), fmt::format("command message too large: the limit is {} bytes", kMaxCommandMessageBytes)});

    std::string repaired = replace_lone_surrogates(text);
    EnvelopeScan scan;
    if (!json::sax_parse(repaired, &scan))
        return std::unexpected(CommandFault{std::move(scan.id), "malformed command message: not valid JSON"});
    // The scan does not recurse, so deep input is refused here before a tree exists.
    // {"args":{"a":[1]}} counts as 3 levels.
    if (scan.deepest > kMaxCommandNesting)
        return std::unexpected(CommandFault{
            std::move(scan.id), fmt::format("command message nested too deeply: the limit is {} levels", kMaxCommandNesting)});

    // Within the limits: the tree may be built, copied and printed.
    json msg = json::parse(repaired, nullptr, false);
    if (msg.is_discarded() || !msg.is_object()) return std::unexpected(CommandFault{std::nullopt, "not an object"});
    auto id = msg.find("id");
    if (id == msg.end() || !(id->is_number_integer() || id->is_string()))
        return std::unexpected(CommandFault{std::nullopt, "no readable id"});
    // Copied first, because the iterator points into msg, which is moved from next.
    json id_value = *id;
    return CommandEnvelope{std::move(id_value), std::move(msg)};
}

}  // namespace kesu::platform
