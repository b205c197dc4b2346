/*
 * Reflects the state of a recording session in a tray icon, its tooltip and its menu, and turns
 * clicks in that menu into callbacks. install_tray_icon puts up the first icon; after that,
 * session-state payloads and language changes update TrayRuntime and go through refresh_locked,
 * which redraws all three parts from an indicator and a language. One mutex covers both the
 * decision and the redraw, so a second event cannot slip in between them. Pictures and texts
 * depend only on their arguments, which lets the first icon and later redraws share them.
 */
#include "platform/utf8.h"
#include "tray/tray.h"

#include "platform/log.h"

#include <glib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace kesu {
namespace {

spdlog::logger& lg() { return log_target("kesu_ovel_lib::tray"); }

// The arrays are indexed by the numeric value of TrayIndicator: 0 not recording, 1 finishing, 2
// recording. Renumbering that enum without reordering both tables would show the wrong text, for
// instance "Not recording" during a recording. The views point at string literals, so they stay
// valid for the whole run.
struct TrayTexts {
    std::string_view tooltip[3];
    std::string_view status[3];
    std::string_view show;
    std::string_view object;
};

constexpr TrayTexts kEnglish{
    {"Kesu Meetings — not recording", "Kesu Meetings — not recording, finishing the transcript",
     "Kesu Meetings — RECORDING"},
    {"Not recording", "Not recording — still transcribing this meeting", "RECORDING — audio is being captured"},
    "Show Kesu Meetings",
    "Object — end the session and discard the transcript",
};

constexpr TrayTexts kGerman{
    {"Kesu Meetings — keine Aufnahme", "Kesu Meetings — keine Aufnahme, Transkript wird fertiggestellt",
     "Kesu Meetings — AUFNAHME"},
    {"Keine Aufnahme", "Keine Aufnahme — Transkript wird noch fertiggestellt", "AUFNAHME — Audio wird aufgenommen"},
    "Kesu Meetings anzeigen",
    "Einspruch — Sitzung beenden und Transkript verwerfen",
};

const TrayTexts& texts(TrayLanguage lang) { return lang == TrayLanguage::De ? kGerman : kEnglish; }

}  // namespace

std::string_view to_string(TrayLanguage lang) { return lang == TrayLanguage::De ? "De" : "En"; }

// --- TrayRuntime -------------------------------------------------------------

std::optional<std::string> TrayRuntime::depicted_session_id() const {
    std::lock_guard lock(mu_);
    return depicted_session_id_;
}

// Changes only the id that later events are compared with; nothing is redrawn and the drawn state
// stays as it was.
void TrayRuntime::set_depicted_session_id(std::optional<std::string> id) {
    std::lock_guard lock(mu_);
    depicted_session_id_ = std::move(id);
}

std::pair<TrayLanguage, TrayIndicator> TrayRuntime::drawn_state() const {
    std::lock_guard lock(mu_);
    return drawn_state_;
}

TrayLanguage TrayRuntime::preferred_language() const {
    std::lock_guard lock(mu_);
    return preferred_language_;
}

// --- language ----------------------------------------------------------------

std::optional<TrayLanguage> parse_tray_language(std::string_view text) {
    auto t = trim_unicode_space(text);
    if (t.empty()) return std::nullopt;
    std::string lower(t);
    for (auto& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower.size() == 1) return std::nullopt;
    // A prefix is enough, so a locale name such as `de_DE.UTF-8`, folded to `de_de.utf-8`, gives
    // De; so does any other word that starts with `de`.
    if (lower.starts_with("de")) return TrayLanguage::De;
    if (lower.starts_with("en")) return TrayLanguage::En;
    return std::nullopt;
}

TrayLanguage choose_start_language() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* raw = std::getenv(name);
        if (!raw) continue;
        std::string_view value(raw);
        if (value.empty() || !is_valid_utf8(value)) continue;
        // The first usable variable settles it even when it names another language: LC_ALL=fr_FR
        // with LANG=de_DE gives English, since LANG is not reached.
        return parse_tray_language(value) == TrayLanguage::De ? TrayLanguage::De : TrayLanguage::En;
    }
    return TrayLanguage::En;
}

// --- drawing -----------------------------------------------------------------

TrayImage draw_tray_icon(TrayIndicator indicator) {
    constexpr int kSize = 32;
    TrayImage img{kSize, kSize, std::vector<std::uint8_t>(kSize * kSize * 4, 0)};
    // All arithmetic in float, in this order, so edge alphas are reproducible.
    const float outer_radius = 11.52f;
    const float centre = 15.5f;
    struct Style {
        float inner_radius;  // < 0: a filled disc
        std::uint8_t r, g, b;
    };
    Style style{};
    switch (indicator) {
        // Subtracting from the outer radius sets the thickness of the ring: 3.2 pixels leave a
        // hole of radius 8.32, and 6.4 leave one of 5.12.
        case TrayIndicator::NotRecording: style = {outer_radius - 3.2f, 0, 0, 0}; break;
        case TrayIndicator::Finishing: style = {outer_radius - 6.4f, 217, 119, 6}; break;
        case TrayIndicator::Recording: style = {-1.0f, 225, 29, 72}; break;
    }
    for (int y = 0; y < kSize; ++y) {
        for (int x = 0; x < kSize; ++x) {
            const float dy = static_cast<float>(y) - centre;
            const float dx = static_cast<float>(x) - centre;
            const float dx2 = dx * dx;
            const float dy2 = dy * dy;
            const float d = std::sqrt(dx2 + dy2);
            // Coverage falls from 1 to 0 over one pixel around the edge, which smooths it. At x=4,
            // y=15 the distance is about 11.51, so coverage is 11.52 - 11.51 + 0.5, about 0.51,
            // and the alpha becomes 130.
            const float outer = std::min(1.0f, std::max(0.0f, (outer_radius - d) + 0.5f));
            float c = outer;
            if (style.inner_radius >= 0.0f) {
                const float inner = std::min(1.0f, std::max(0.0f, (d - style.inner_radius) + 0.5f));
                // A ring pixel has to be inside the outer edge and outside the hole, so the
                // smaller coverage wins.
                c = std::min(outer, inner);
            }
            if (c <= 0.0f) continue;
            const float a = std::min(255.0f, std::max(0.0f, std::round(c * 255.0f)));
            auto* px = &img.rgba[(static_cast<std::size_t>(y) * kSize + x) * 4];
            // The colour is stored at full strength and only alpha carries the coverage, so the
            // pixels are not premultiplied.
            px[0] = style.r;
            px[1] = style.g;
            px[2] = style.b;
            px[3] = static_cast<std::uint8_t>(a);
        }
    }
    return img;
}

// --- texts and menu ----------------------------------------------------------

std::string_view tray_tooltip(TrayLanguage lang, TrayIndicator indicator) {
    return texts(lang).tooltip[static_cast<int>(indicator)];
}

std::string_view tray_status_text(TrayLanguage lang, TrayIndicator indicator) {
    return texts(lang).status[static_cast<int>(indicator)];
}

std::expected<TrayMenu, TrayError> build_tray_menu(TrayFacility& facility, TrayIndicator indicator,
                                                   TrayLanguage lang) {
    const auto& t = texts(lang);
    // Building stops at the first failure, so a menu is made only from four complete items. The
    // status line is created disabled because it only informs.
    auto status = facility.new_item(std::string(kTrayItemStatus), std::string(t.status[static_cast<int>(indicator)]),
                                    false);
    if (!status) return std::unexpected(status.error());
    auto separator = facility.new_separator();
    if (!separator) return std::unexpected(separator.error());
    auto show = facility.new_item(std::string(kTrayItemShow), std::string(t.show), true);
    if (!show) return std::unexpected(show.error());
    auto object = facility.new_item(std::string(kTrayItemObject), std::string(t.object),
                                    indicator != TrayIndicator::NotRecording);
    if (!object) return std::unexpected(object.error());
    return facility.new_menu({std::move(*status), std::move(*separator), std::move(*show), std::move(*object)});
}

// --- redraw and listener -----------------------------------------------------

void refresh_tray(TrayRuntime& tray, TrayFacility& facility, TrayIndicator indicator, TrayLanguage lang) {
    std::lock_guard lock(tray.mu_);
    tray.refresh_locked(facility, indicator, lang);
}

// The mutex is not recursive and is held through the facility calls here, so neither this function
// nor anything it calls synchronously may use the locking members of TrayRuntime.
void TrayRuntime::refresh_locked(TrayFacility& facility, TrayIndicator indicator, TrayLanguage lang) {
    // Recorded before any drawing, so the state is remembered even if the icon is missing or a
    // step fails, and a later language change redraws with the current indicator.
    drawn_state_ = {lang, indicator};
    if (!facility.has_icon(kTrayIconId)) {
        lg().warn("tray: indicator missing — cannot reflect session state");
        return;
    }
    if (auto r = facility.set_icon_image(kTrayIconId, draw_tray_icon(indicator)); !r)
        lg().warn("tray: failed to set icon: {}", r.error().display());
    if (auto r = facility.set_tooltip(kTrayIconId, tray_tooltip(lang, indicator)); !r)
        lg().warn("tray: failed to set tooltip: {}", r.error().display());
    auto menu = build_tray_menu(facility, indicator, lang);
    if (!menu) {
        lg().warn("tray: failed to build menu: {}", menu.error().display());
        return;
    }
    if (auto r = facility.set_menu(kTrayIconId, std::move(*menu)); !r)
        lg().warn("tray: failed to set menu: {}", r.error().display());
}

std::optional<std::string> depicted_session(const TrayRuntime& tray) { return tray.depicted_session_id(); }

namespace {

struct SessionStateEvent {
    std::string session_id;
    std::string state;
};

// Both members exactly once and both strings; a duplicated key would let the
// parser keep whichever came last, so keys of the top level are counted.
std::optional<SessionStateEvent> parse_session_state(std::string_view payload) {
    using json = nlohmann::json;
    int session_keys = 0;
    int state_keys = 0;
    json::parser_callback_t count_keys = [&](int depth, json::parse_event_t event, json& parsed) {
        // Depth 1 is the top-level object, so in
        // {"x":{"state":"a"},"sessionId":"s","state":"running"} the nested `state` is not counted
        // and both totals are 1.
        if (event == json::parse_event_t::key && depth == 1 && parsed.is_string()) {
            const auto& k = parsed.get_ref<const std::string&>();
            if (k == "sessionId") ++session_keys;
            if (k == "state") ++state_keys;
        }
        return true;
    };
    json v = json::parse(payload.begin(), payload.end(), count_keys, /*allow_exceptions=*/false);
    if (v.is_discarded()) return std::nullopt;
    if (v.is_object()) {
        // This also guarantees that both members exist, which matters because operator[] on a
        // non-const object would insert a null for a missing key.
        if (session_keys != 1 || state_keys != 1) return std::nullopt;
        const auto& id = v["sessionId"];
        const auto& state = v["state"];
        if (!id.is_string() || !state.is_string()) return std::nullopt;
        return SessionStateEvent{id.get<std::string>(), state.get<std::string>()};
    }
    if (v.is_array()) {
        if (v.size() != 2 || !v[0].is_string() || !v[1].is_string()) return std::nullopt;
        return SessionStateEvent{v[0].get<std::string>(), v[1].get<std::string>()};
    }
    return std::nullopt;
}

}  // namespace

void on_session_state_for_tray(TrayRuntime& tray, TrayFacility& facility, std::string_view payload) {
    auto event = parse_session_state(payload);
    if (!event) {
        lg().warn("tray: unparseable session-state payload ignored");
        return;
    }
    std::lock_guard lock(tray.mu_);
    const auto& depicted = tray.depicted_session_id_;
    // False when no session is depicted, so an event for a session that was not seen running is
    // still accepted.
    const bool others = depicted && *depicted != event->session_id;

    std::optional<std::string> new_depicted;
    TrayIndicator indicator;
    // A running session takes over even from another one. If A is depicted and B starts running, B
    // is depicted, and a later `stopped` for A returns early and leaves the recording icon of B in
    // place.
    if (event->state == "running") {
        new_depicted = event->session_id;
        indicator = TrayIndicator::Recording;
    } else if (event->state == "finishing") {
        if (others) return;
        new_depicted = event->session_id;
        indicator = TrayIndicator::Finishing;
    } else if (event->state == "stopped" || event->state == "stalled" || event->state == "failed") {
        if (others) return;
        // new_depicted stays empty here, so the assignment below clears the depicted session.
        indicator = TrayIndicator::NotRecording;
    } else {
        return;
    }
    tray.depicted_session_id_ = std::move(new_depicted);
    tray.refresh_locked(facility, indicator, tray.preferred_language_);
}

std::expected<void, std::string> set_tray_language(TrayRuntime& tray, TrayFacility& facility, std::string_view lang) {
    auto parsed = parse_tray_language(lang);
    if (!parsed) return std::unexpected(fmt::format("unsupported tray language `{}`", lang));
    {
        std::lock_guard lock(tray.mu_);
        // The comparison is with the preferred language, not the drawn one; a repeated choice
        // succeeds without a redraw or a log line.
        const auto old = std::exchange(tray.preferred_language_, *parsed);
        if (old == *parsed) return {};
        tray.refresh_locked(facility, tray.drawn_state_.second, *parsed);
    }
    lg().info("tray: language set to {} by the window", to_string(*parsed));
    return {};
}

std::expected<void, TrayError> install_tray_icon(TrayFacility& facility, TrayLanguage lang,
                                                 TrayMenuHandler on_menu_event) {
    // TrayRuntime is not touched here. Its constructor starts with the same NotRecording state, so
    // the two agree when both are given the same language. A refresh that finds no icon records
    // the state and warns, but does not create one.
    auto menu = build_tray_menu(facility, TrayIndicator::NotRecording, lang);
    if (!menu) return std::unexpected(menu.error());
    return facility.create_icon(TrayIconSpec{
        std::string(kTrayIconId),
        draw_tray_icon(TrayIndicator::NotRecording),
        std::string(tray_tooltip(lang, TrayIndicator::NotRecording)),
        std::move(*menu),
        std::move(on_menu_event),
    });
}

void on_tray_menu_event(std::string_view item_id, const TrayMenuCallbacks& callbacks) {
    if (item_id == kTrayItemShow) {
        // Calling an empty std::function throws, so with an unset callback the click does nothing.
        if (callbacks.show_main_window) callbacks.show_main_window();
    } else if (item_id == kTrayItemObject) {
        if (callbacks.request_objection) callbacks.request_objection();
    }
}

}  // namespace kesu
