/*
 * Hands out named loggers that share one standard error sink, whose formatter escapes message
 * text. A registry behind one mutex holds the loggers, the sink and the filter text. log_target
 * creates a logger on demand with the level filter_level works out for its name. init_logging
 * reads the environment again, rebuilds the sink and updates the existing loggers in place. Before
 * it has run the filter is empty, so new loggers write errors and above.
 */
#include "platform/log.h"

#include "platform/utf8.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>

namespace kesu {
namespace {

// `mu` guards the other three members; log_target and init_logging hold it for their whole run.
struct Registry {
    std::mutex mu;
    // std::less<> allows a lookup by string_view without building a std::string.
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
    std::shared_ptr<spdlog::sinks::stderr_color_sink_mt> sink;
    std::string filter;
};

Registry& registry() {
    // Built on first use, so logging also works from another file's static initialisers.
    static Registry r;
    return r;
}

// Case does not matter, but the whole name must match: "WARN" is a level, "warning" is not.
// filter_level takes a bare item that fails here for a module name.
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

// The casts matter because std::isspace is undefined for negative char values.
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
    // An unset variable and an unknown style both end up here.
    return spdlog::color_mode::automatic;
}

// Length of the UTF-8 sequence a lead byte announces; 0 when it announces none.
std::size_t sequence_length(unsigned char lead) {
    // 0xc0 and 0xc1 could only start overlong forms, and bytes above 0xf4 would pass U+10FFFF.
    // Those and stray continuation bytes get 0.
    if (lead >= 0xc2 && lead <= 0xdf) return 2;
    if (lead >= 0xe0 && lead <= 0xef) return 3;
    if (lead >= 0xf0 && lead <= 0xf4) return 4;
    return 0;
}

// Walks the text once: printable ASCII is copied, other ASCII is escaped, and the rest is checked
// as one UTF-8 sequence at a time.
void append_escaped(std::string_view text, spdlog::memory_buf_t& out) {
    auto put = [&](std::string_view v) { out.append(v.data(), v.data() + v.size()); };
    auto hex_byte = [&](unsigned char c) { fmt::format_to(std::back_inserter(out), "\\x{:02x}", c); };
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7f) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        if (c < 0x80) {
            switch (c) {
                case '\n': put("\\n"); break;
                case '\r': put("\\r"); break;
                case '\t': put("\\t"); break;
                default: hex_byte(c);
            }
            ++i;
            continue;
        }
        const std::size_t n = sequence_length(c);
        // substr shortens the piece at the end of the text, which is how a cut-off sequence shows
        // up in the size check below.
        const std::string_view seq = n ? text.substr(i, n) : std::string_view();
        if (seq.size() != n || n == 0 || !is_valid_utf8(seq)) {
            // Just this one byte is escaped and skipped, so the bytes after it are examined
            // afresh: 0xe2 followed by "A" gives "\xe2A".
            hex_byte(c);
            ++i;
            continue;
        }
        // C1 controls (U+0080..U+009F) and the line / paragraph separators.
        const bool c1 = n == 2 && c == 0xc2 && static_cast<unsigned char>(seq[1]) <= 0x9f;
        const bool separator = seq == "\u2028" || seq == "\u2029";
        if (c1) fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned char>(seq[1]));
        else if (separator) put(seq == "\u2028" ? "\\u2028" : "\\u2029");
        else put(seq);
        i += n;
    }
}

// The message text, escaped.
class EscapedMessage final : public spdlog::custom_flag_formatter {
public:
    // Escapes the payload alone; the level and target name come from the pattern's own flags.
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        append_escaped(std::string_view(msg.payload.data(), msg.payload.size()), dest);
    }
    // spdlog clones a formatter together with its custom flags, so the flag has to be able to copy
    // itself.
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<EscapedMessage>(); }
};

// The caller must hold r.mu. The colour mode is read when the sink is built and stays until the
// sink is reset.
std::shared_ptr<spdlog::sinks::stderr_color_sink_mt> sink_locked(Registry& r) {
    if (!r.sink) {
        r.sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(color_mode_from_env());
        r.sink->set_formatter(log_line_formatter());
    }
    return r.sink;
}

}  // namespace

std::unique_ptr<spdlog::formatter> log_line_formatter() {
    auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    // The flag is registered first because set_pattern compiles the pattern and must already know
    // '*'.
    f->add_flag<EscapedMessage>('*').set_pattern("[%Y-%m-%dT%H:%M:%S.%eZ %^%l%$ %n] %*");
    return f;
}

// With "info,a=warn,a::b=debug" the target "a::b::c" matches "a" (length 1) and then "a::b"
// (length 4), so it gets debug; an unrelated target gets info.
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
        // >= lets the later of two equally long matches win. A directive with an unknown level is
        // dropped.
        if (lvl && module_matches(module, target) && module.size() >= best_len) {
            best = lvl;
            best_len = module.size();
        }
    }
    // A module match beats the default even when it is quieter: "debug,a=off" silences "a".
    if (best) return *best;
    return fallback.value_or(spdlog::level::err);
}

spdlog::logger& log_target(std::string_view target) {
    auto& r = registry();
    std::lock_guard lk(r.mu);
    // Loggers are not removed from the map, so the returned reference stays valid.
    if (auto it = r.loggers.find(target); it != r.loggers.end()) return *it->second;
    auto lg = std::make_shared<spdlog::logger>(std::string(target), sink_locked(r));
    lg->set_level(filter_level(r.filter, target));
    lg->flush_on(spdlog::level::warn);
    // Taken before lg is moved into the map; the logger object itself stays where it is.
    auto& ref = *lg;
    r.loggers.emplace(std::string(target), std::move(lg));
    return ref;
}

void init_logging() {
    auto& r = registry();
    std::lock_guard lk(r.mu);
    const char* f = std::getenv("KESU_OVEL_LOG");
    r.filter = f ? f : "";
    // Dropping the old sink makes sink_locked read the colour style again.
    r.sink.reset();
    auto sink = sink_locked(r);
    for (auto& [name, lg] : r.loggers) {
        // Loggers are changed rather than replaced, because callers may hold references from
        // log_target.
        lg->sinks().assign(1, sink);
        lg->set_level(filter_level(r.filter, name));
    }
}

// Rethrows to recover the type, so it also serves a catch (...) block that passes
// std::current_exception().
std::string exception_text(std::exception_ptr e) {
    try {
        if (e) std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
    }
    // Reached for a null pointer as well as for a foreign exception type.
    return "an exception that is not a std::exception";
}

}  // namespace kesu
