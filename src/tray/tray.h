#pragma once
// The tray recording indicator: what it shows for each session state, in
// English or German, and the routing of its menu events.
#include "platform/tray_icon.h"

#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kesu {

enum class TrayLanguage { En = 0, De = 1 };
enum class TrayIndicator { NotRecording = 0, Finishing = 1, Recording = 2 };

// "En" / "De", as logs write it.
std::string_view to_string(TrayLanguage lang);

inline constexpr std::string_view kTrayIconId = "ovel-recording-indicator";
inline constexpr std::string_view kTrayItemStatus = "ovel_tray_status";
inline constexpr std::string_view kTrayItemShow = "ovel_tray_show";
inline constexpr std::string_view kTrayItemObject = "ovel_tray_object";

// The tray's state under one lock. A session's state change, a language change
// and their redraw happen as one step under it, so the redraws reach the
// facility's queue in the order the state changed.
class TrayRuntime {
public:
    explicit TrayRuntime(TrayLanguage start_language)
        : drawn_state_{start_language, TrayIndicator::NotRecording}, preferred_language_(start_language) {}

    std::optional<std::string> depicted_session_id() const;
    void set_depicted_session_id(std::optional<std::string> id);

    std::pair<TrayLanguage, TrayIndicator> drawn_state() const;
    TrayLanguage preferred_language() const;

private:
    friend void refresh_tray(TrayRuntime&, TrayFacility&, TrayIndicator, TrayLanguage);
    friend void on_session_state_for_tray(TrayRuntime&, TrayFacility&, std::string_view);
    friend std::expected<void, std::string> set_tray_language(TrayRuntime&, TrayFacility&, std::string_view);
    // Records and redraws; the lock is held.
    void refresh_locked(TrayFacility& facility, TrayIndicator indicator, TrayLanguage lang);

    mutable std::mutex mu_;
    std::optional<std::string> depicted_session_id_;
    std::pair<TrayLanguage, TrayIndicator> drawn_state_;
    TrayLanguage preferred_language_;
};

// Trims, lower-cases ASCII and looks at the first two bytes: "de" or "en".
std::optional<TrayLanguage> parse_tray_language(std::string_view text);

// The start-up language from LC_ALL, LC_MESSAGES, LANG: the first that is
// set, valid UTF-8 and non-empty decides; German only when it parses as De.
TrayLanguage choose_start_language();

// 32x32 RGBA: black ring, amber ring or red disc.
TrayImage draw_tray_icon(TrayIndicator indicator);

std::string_view tray_tooltip(TrayLanguage lang, TrayIndicator indicator);
std::string_view tray_status_text(TrayLanguage lang, TrayIndicator indicator);

// Status line, separator, "show", "object" (enabled unless NotRecording).
std::expected<TrayMenu, TrayError> build_tray_menu(TrayFacility& facility, TrayIndicator indicator,
                                                   TrayLanguage lang);

// Records what is drawn, then redraws icon, tooltip and menu. Failures are
// logged; a missing icon stops the redraw.
void refresh_tray(TrayRuntime& tray, TrayFacility& facility, TrayIndicator indicator, TrayLanguage lang);

// The program's listener of "ovel://session-state": reads `sessionId` and
// `state` from the payload text (an object, or an array of the two) and
// redraws. "running" depicts the session; "finishing" depicts it unless
// another session is depicted; "stopped", "stalled" and "failed" end the
// depiction of that session only. A payload that does not parse is logged
// and changes nothing.
void on_session_state_for_tray(TrayRuntime& tray, TrayFacility& facility, std::string_view payload);

std::optional<std::string> depicted_session(const TrayRuntime& tray);

// Body of the set-tray-language command (after argument decoding). The error
// is the text the caller answers with.
std::expected<void, std::string> set_tray_language(TrayRuntime& tray, TrayFacility& facility, std::string_view lang);

// Builds the first icon: NotRecording in `lang`, with `on_menu_event` as the
// menu handler. An error here is fatal for setup.
std::expected<void, TrayError> install_tray_icon(TrayFacility& facility, TrayLanguage lang,
                                                 TrayMenuHandler on_menu_event);

struct TrayMenuCallbacks {
    std::function<void()> show_main_window;
    std::function<void()> request_objection;
};

// Routes a clicked item: "show" and "object" reach their callbacks; any
// other id does nothing.
void on_tray_menu_event(std::string_view item_id, const TrayMenuCallbacks& callbacks);

}  // namespace kesu
