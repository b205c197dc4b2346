#pragma once
// Our window shell: GTK 3 windows hosting WebKitGTK web views, the page's
// files served from the embedded asset table on the "kesu" scheme, a command
// channel ({id, cmd, args} in, JSON or an error text out) and events
// broadcast to every web view and to the program's own listeners.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kesu::platform {

inline constexpr const char* kScheme = "kesu";
inline constexpr const char* kOrigin = "kesu://localhost";
// While a page listens for this event, a close request of its window is
// delivered to it instead of closing the window.
inline constexpr const char* kCloseRequestedEvent = "kesu://close-requested";

struct WindowDef {
    std::string label;
    std::string title;
    std::string url;  // a path inside our scheme, e.g. "index.html"
    int width = 800;
    int height = 600;
    int min_width = 0;
    int min_height = 0;
    bool center = false;
};

struct AssetResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

class Shell;

// Answers one command exactly once; any thread. Dropping it unanswered
// rejects the call so that no page promise is left hanging.
class Responder {
public:
    Responder() = default;
    Responder(std::shared_ptr<struct ResponderCore> core) : core_(std::move(core)) {}
    // Answers to `sink` (on the answering thread) instead of a web view.
    static Responder to(std::function<void(bool ok, const nlohmann::ordered_json& value)> sink);
    void resolve(const nlohmann::ordered_json& value);
    void reject(std::string_view error);

private:
    std::shared_ptr<struct ResponderCore> core_;
};

struct CommandMessage {
    std::string cmd;
    nlohmann::json args;  // always an object
    std::string window_label;
    Responder responder;
};

enum class WindowEventKind { CloseRequested, Destroyed };
enum class PageLoadKind { Started, Finished };

struct ShellHooks {
    std::function<std::expected<void, std::string>(Shell&)> setup;
    // false: unknown command (the shell answers "Command {} not found")
    std::function<bool(Shell&, CommandMessage&)> invoke;
    std::function<void(Shell&, std::string_view label, WindowEventKind)> window_event;
    std::function<void(Shell&, std::string_view label, PageLoadKind, std::string_view url)> page_load;
};

struct ShellConfig {
    std::vector<WindowDef> windows;
    std::function<AssetResponse(std::string_view path)> serve_asset;
    // Built-in ("plugin:…") commands: empty string when allowed, else the refusal text.
    std::function<std::string(std::string_view key, std::string_view window_label, bool local)> check_builtin;
    std::vector<std::uint8_t> icon_rgba;  // 32 x 32 RGBA
};

using ListenerId = std::uint64_t;

// The web view's preferred language from the first non-empty of LC_ALL,
// LC_MESSAGES and LANG, as the tray reads them: "de_AT.UTF-8" gives "de-at";
// "C", "POSIX" or nothing gives none (the web view keeps its default).
std::optional<std::string> webview_language_from_env();

class Shell {
public:
    static std::expected<std::unique_ptr<Shell>, std::string> build(ShellConfig config, ShellHooks hooks);
    ~Shell();
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    // Creates the configured windows, runs setup, then the GTK main loop until
    // the last window is gone. Returns the exit status.
    int run();

    // Broadcast to every web view listening for `event` and to the program's
    // own listeners (called on this thread). Never blocks on the main thread.
    std::expected<void, std::string> emit(std::string_view event, const nlohmann::ordered_json& payload);
    ListenerId listen(std::string event, std::function<void(const std::string& payload)> handler);
    void unlisten(ListenerId id);

    // Queue work for the main thread; never waits.
    void run_on_main(std::function<void()> fn);

    // Main thread only.
    bool window_exists(std::string_view label) const;
    // Shows and focuses window `label`, or re-creates it from its definition.
    std::expected<void, std::string> show_or_create_window(std::string_view label);
    // Runs `body` as an async function in the window's page and reports its
    // awaited result as JSON text, or the exception's message.
    void call_js(std::string_view label, std::string body,
                 std::function<void(std::expected<std::string, std::string>)> done);
    // Writes what the window's web view shows as a PNG file.
    void snapshot_png(std::string_view label, std::filesystem::path file,
                      std::function<void(std::expected<void, std::string>)> done);
    // The window's WebKitWebView (for tests that drive it), or null.
    void* web_view(std::string_view label) const;
    void quit();

    const ShellConfig& config() const;

    struct Impl;

private:
    Shell();
    std::shared_ptr<Impl> impl_;
};

}  // namespace kesu::platform
