#include "platform/log.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>

namespace kesu {
namespace {

struct Registry {
    std::mutex mu;
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
    std::shared_ptr<spdlog::sinks::stderr_color_sink_mt> sink;
    std::string filter;
};

Registry& registry() {
    static Registry r;
    return r;
}

std::optional<spdlog::level::level_enum> parse_level(std::string_view s) {
    struct Name { std::string_view name; spdlog::level::level_enum level; };
    static constexpr Name names[] = {
        {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug}, {"info", spdlog::level::info},
        {"warn", spdlog::level::warn},   {"error", spdlog::level::err},   {"off", spdlog::level::off},
    };
    std::string lower(s);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (auto& n : names)
        if (lower == n.name) return n.level;
    return std::nullopt;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// "a::b" matches targets "a::b" and "a::b::…", never "a::bc".
bool module_matches(std::string_view module, std::string_view target) {
    if (!target.starts_with(module)) return false;
    return target.size() == module.size() || target.substr(module.size()).starts_with("::");
}

spdlog::color_mode color_mode_from_env() {
    const char* style = std::getenv("KESU_OVEL_LOG_STYLE");
    std::string_view s = style ? style : "auto";
    if (s == "always") return spdlog::color_mode::always;
    if (s == "never") return spdlog::color_mode::never;
    return spdlog::color_mode::automatic;
}

std::shared_ptr<spdlog::sinks::stderr_color_sink_mt> sink_locked(Registry& r) {
    if (!r.sink) {
        r.sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(color_mode_from_env());
        r.sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(
            "[%Y-%m-%dT%H:%M:%S.%eZ %^%l%$ %n] %v", spdlog::pattern_time_type::utc));
    }
    return r.sink;
}

}  // namespace

spdlog::level::level_enum filter_level(std::string_view filter, std::string_view target) {
    std::optional<spdlog::level::level_enum> fallback;
    std::size_t best_len = 0;
    std::optional<spdlog::level::level_enum> best;
    while (!filter.empty()) {
        auto comma = filter.find(',');
        auto item = trim(filter.substr(0, comma));
        filter = comma == std::string_view::npos ? std::string_view{} : filter.substr(comma + 1);
        if (item.empty()) continue;
        auto eq = item.find('=');
        if (eq == std::string_view::npos) {
            // a bare level sets the default; a bare module name enables it fully
            if (auto lvl = parse_level(item)) fallback = lvl;
            else if (module_matches(item, target) && item.size() >= best_len) {
                best = spdlog::level::trace;
                best_len = item.size();
            }
            continue;
        }
        auto module = trim(item.substr(0, eq));
        auto lvl = parse_level(trim(item.substr(eq + 1)));
        if (lvl && module_matches(module, target) && module.size() >= best_len) {
            best = lvl;
            best_len = module.size();
        }
    }
    if (best) return *best;
    return fallback.value_or(spdlog::level::err);
}

spdlog::logger& log_target(std::string_view target) {
    auto& r = registry();
    std::lock_guard lk(r.mu);
    if (auto it = r.loggers.find(target); it != r.loggers.end()) return *it->second;
    auto lg = std::make_shared<spdlog::logger>(std::string(target), sink_locked(r));
    lg->set_level(filter_level(r.filter, target));
    lg->flush_on(spdlog::level::warn);
    auto& ref = *lg;
    r.loggers.emplace(std::string(target), std::move(lg));
    return ref;
}

void init_logging() {
    auto& r = registry();
    std::lock_guard lk(r.mu);
    const char* f = std::getenv("KESU_OVEL_LOG");
    r.filter = f ? f : "";
    r.sink.reset();
    auto sink = sink_locked(r);
    for (auto& [name, lg] : r.loggers) {
        lg->sinks().assign(1, sink);
        lg->set_level(filter_level(r.filter, name));
    }
}

}  // namespace kesu
