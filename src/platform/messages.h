#pragma once
// What crosses the window's command channel: a command's answer (a JSON value
// or the error text the page sees) and the sink that broadcasts an event.
#include <nlohmann/json.hpp>

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace kesu {

using CommandResult = std::expected<nlohmann::ordered_json, std::string>;

// Broadcasts an event to every web view and the program's own listeners;
// the window shell's emit in the program, a recorder in tests.
using EventEmitter =
    std::function<std::expected<void, std::string>(std::string_view name, const nlohmann::ordered_json& payload)>;

// Emits through `emit`; a missing sink is an error, not a crash.
inline std::expected<void, std::string> emit_through(const EventEmitter& emit, std::string_view name,
                                                     const nlohmann::ordered_json& payload) {
    if (!emit) return std::unexpected(std::string("no event sink"));
    return emit(name, payload);
}

}  // namespace kesu
