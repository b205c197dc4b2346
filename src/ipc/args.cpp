/*
 * Turns the JSON arguments of a command into typed values, or into a one-line refusal. The
 * decoders here produce only the detail text; arg_value finds the key and wraps that text with the
 * key and the command name. A start request is first brought into object form, then checked for
 * missing fields, then read field by field, and its consent part goes through the same steps. The
 * first failure ends the decoding, so a refusal names one problem even when there are several.
 */
#include "ipc/args.h"

#include <fmt/format.h>

namespace kesu {
namespace {

// The JSON parser stores a non-negative integer as unsigned, so parsed input normally passes on
// the first test. A whole number written as 5.0 is a float and is refused, not rounded.
std::expected<std::uint64_t, std::string> decode_ms(const nlohmann::json& v, std::string_view) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    // A value built in code may hold a non-negative number as signed.
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    // Only negative integers are left here: -5 gives "invalid value: integer `-5`, expected u64".
    if (v.is_number_integer())
        return std::unexpected(fmt::format("invalid value: integer `{}`, expected u64", v.get<std::int64_t>()));
    if (v.is_number_float()) return std::unexpected(fmt::format("invalid type: floating point `{}`, expected u64", v.dump()));
    return std::unexpected(fmt::format("invalid type: {}, expected u64", type_desc(v)));
}

}  // namespace

std::string type_desc(const nlohmann::json& v) {
    if (v.is_string()) return fmt::format("string \"{}\"", v.get<std::string>());
    if (v.is_boolean()) return fmt::format("boolean `{}`", v.get<bool>());
    if (v.is_null()) return "null";
    if (v.is_array()) return "sequence";
    if (v.is_object()) return "map";
    return fmt::format("{} `{}`", v.is_number_float() ? "floating point" : "integer", v.dump());
}

std::expected<std::string, std::string> arg_string(const nlohmann::json& args, std::string_view cmd,
                                                   std::string_view key) {
    // The type is checked before get, which would throw on a mismatch. An empty string passes;
    // null does not. A 7 under modelId reads "invalid args `modelId` for command `...`: invalid
    // type: integer `7`, expected a string".
    return arg_value(args, cmd, key, [](const nlohmann::json& v) -> std::expected<std::string, std::string> {
        if (!v.is_string()) return std::unexpected(fmt::format("invalid type: {}, expected a string", type_desc(v)));
        return v.get<std::string>();
    });
}

std::expected<StartSessionArgs, std::string> decode_start_args(const nlohmann::json& v) {
    // Accepts a struct as an object or as an array of its values in field order. The order of
    // `keys` is therefore part of the format: swapping two names would swap the values of array
    // input.
    auto expect_obj = [](const nlohmann::json& j, std::string_view what, std::initializer_list<const char*> keys,
                         nlohmann::json& out) -> std::expected<void, std::string> {
        if (j.is_array()) {
            // An array has to carry its optional fields too, as null. Four values for the start
            // give "invalid length 4, expected struct StartSessionArgs with 5 elements".
            if (j.size() != keys.size())
                return std::unexpected(fmt::format("invalid length {}, expected {} with {} elements", j.size(), what, keys.size()));
            out = nlohmann::json::object();
            std::size_t i = 0;
            for (auto k : keys) out[k] = j[i++];
            return {};
        }
        if (!j.is_object()) return std::unexpected(fmt::format("invalid type: {}, expected {}", type_desc(j), what));
        // Unknown keys are copied along and never looked at, so extra fields do not cause a
        // refusal.
        out = j;
        return {};
    };
    nlohmann::json o;
    if (auto r = expect_obj(v, "struct StartSessionArgs", {"microphone", "systemAudio", "modelId", "language", "consent"}, o); !r)
        return std::unexpected(r.error());
    // microphone and language are optional and so not listed. This has to come before the reads
    // below: operator[] on a missing key would insert null, and the refusal would speak of a wrong
    // type instead of a missing field.
    for (auto key : {"systemAudio", "modelId", "consent"})
        if (!o.contains(key)) return std::unexpected(fmt::format("missing field `{}`", key));
    StartSessionArgs a;
    // A missing key and an explicit null mean the same: the field keeps its default.
    if (o.contains("microphone") && !o["microphone"].is_null()) {
        if (!o["microphone"].is_string())
            return std::unexpected(fmt::format("invalid type: {}, expected a string", type_desc(o["microphone"])));
        a.microphone = o["microphone"].get<std::string>();
    }
    if (!o["systemAudio"].is_boolean())
        return std::unexpected(fmt::format("invalid type: {}, expected a boolean", type_desc(o["systemAudio"])));
    a.system_audio = o["systemAudio"].get<bool>();
    if (!o["modelId"].is_string())
        return std::unexpected(fmt::format("invalid type: {}, expected a string", type_desc(o["modelId"])));
    a.model_id = o["modelId"].get<std::string>();
    if (o.contains("language") && !o["language"].is_null()) {
        if (!o["language"].is_string())
            return std::unexpected(fmt::format("invalid type: {}, expected a string", type_desc(o["language"])));
        a.language = o["language"].get<std::string>();
    }
    nlohmann::json c;
    // The consent may be an array even when the outer value is an object, and the other way round,
    // since each level is normalized separately.
    if (auto r = expect_obj(o["consent"], "struct ConsentAck", {"announceVersion", "announceShownAtMs", "acknowledgedAtMs"}, c); !r)
        return std::unexpected(r.error());
    for (auto key : {"announceVersion", "announceShownAtMs", "acknowledgedAtMs"})
        if (!c.contains(key)) return std::unexpected(fmt::format("missing field `{}`", key));
    if (!c["announceVersion"].is_string())
        return std::unexpected(fmt::format("invalid type: {}, expected a string", type_desc(c["announceVersion"])));
    a.consent.announce_version = c["announceVersion"].get<std::string>();
    auto shown = decode_ms(c["announceShownAtMs"], "announceShownAtMs");
    if (!shown) return std::unexpected(shown.error());
    auto ack = decode_ms(c["acknowledgedAtMs"], "acknowledgedAtMs");
    if (!ack) return std::unexpected(ack.error());
    a.consent.announce_shown_at_ms = *shown;
    a.consent.acknowledged_at_ms = *ack;
    return a;
}

std::expected<StartSessionArgs, std::string> arg_start_session(const nlohmann::json& args, std::string_view cmd) {
    return arg_value(args, cmd, "args", decode_start_args);
}

}  // namespace kesu
