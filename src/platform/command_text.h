#pragma once
// Reading one command message from the page ({id, cmd, args} as JSON text)
// under fixed limits, before anything copies, prints or walks it whole: the
// JSON library's copy and printing recurse once per nesting level.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kesu::platform {

// Far above what the interface sends (well under a kilobyte, three levels).
inline constexpr std::size_t kMaxCommandMessageBytes = 1024 * 1024;  // UTF-8 bytes of the text
inline constexpr std::size_t kMaxCommandNesting = 64;                // objects and arrays, the message's own included
// Of a message over the size limit only this much is read, for its id.
inline constexpr std::size_t kCommandIdScanBytes = 4096;

struct CommandEnvelope {
    nlohmann::json id;       // an integer or a text
    nlohmann::json message;  // an object, nested at most kMaxCommandNesting deep
};

struct CommandFault {
    // The message's id when it could be read: the fault is answered to it.
    // Without one the message is dropped and `text` is only logged.
    std::optional<nlohmann::json> id;
    std::string text;
};

// `text` is the whole message, or only its head when `whole` is false (the
// page's text was longer than the limit). Escaped lone UTF-16 surrogates
// (JSON.stringify writes them as \ud800) are read as U+FFFD. Neither reading
// nor refusing recurses with the message's depth.
std::expected<CommandEnvelope, CommandFault> read_command_text(std::string_view text, bool whole = true);

// `json_text` with every escaped lone surrogate inside its strings replaced by \ufffd.
std::string replace_lone_surrogates(std::string_view json_text);

}  // namespace kesu::platform
