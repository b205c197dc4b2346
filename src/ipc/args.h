#pragma once
// The one argument decoder: every command's arguments are read here, and a
// refusal reads as the dispatcher's ("command {} missing required key {}",
// "invalid args `{}` for command `{}`: {}").
#include "session/session.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace kesu {

// How a refusal names a value: "string \"x\"", "integer `7`", "map", ...
std::string type_desc(const nlohmann::json& v);

// The value of `key`, decoded by `decode` (whose error is the detail text).
template <class Decode>
auto arg_value(const nlohmann::json& args, std::string_view cmd, std::string_view key, Decode decode)
    -> decltype(decode(args)) {
    auto it = args.find(key);
    if (it == args.end()) return std::unexpected(fmt::format("command {} missing required key {}", cmd, key));
    auto v = decode(*it);
    if (!v) return std::unexpected(fmt::format("invalid args `{}` for command `{}`: {}", key, cmd, v.error()));
    return v;
}

std::expected<std::string, std::string> arg_string(const nlohmann::json& args, std::string_view cmd,
                                                   std::string_view key);

// The start's "args" value, with the decoder's messages ("missing field `{}`", ...).
std::expected<StartSessionArgs, std::string> decode_start_args(const nlohmann::json& v);
std::expected<StartSessionArgs, std::string> arg_start_session(const nlohmann::json& args, std::string_view cmd);

}  // namespace kesu
