#pragma once
// Drives the real page of one window of a running shell, as a user would:
// finds controls by role and accessible name inside the page, clicks them
// and types with real GDK input events delivered to the web view, waits on
// conditions evaluated inside the page, and saves snapshots. Every call runs
// the GTK main loop until its answer arrives, so a test reads top to bottom.
// Main thread only, from inside the running main loop.
#include "platform/shell.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace kesu::test {

class WindowDriver {
public:
    explicit WindowDriver(platform::Shell& shell, std::string label = "main");
    ~WindowDriver();
    WindowDriver(const WindowDriver&) = delete;
    WindowDriver& operator=(const WindowDriver&) = delete;

    // Adds the page-side helpers (role and name lookup, visible texts, a
    // record of policy violations) to every later page load of the window.
    // Call before the page loads, e.g. from the shell's setup hook.
    static void install_page_helpers(platform::Shell& shell, std::string_view label = "main");

    // Runs `body` as an async function in the page; its JSON result, or the
    // exception's text.
    std::expected<nlohmann::json, std::string> eval(const std::string& body,
                                                    std::chrono::milliseconds limit = std::chrono::seconds(60));
    // Waits inside the page until the JS expression `condition` is truthy,
    // across page loads: a wait that spans a reload holds on the new page.
    std::expected<void, std::string> wait_for(const std::string& condition,
                                              std::chrono::milliseconds limit = std::chrono::seconds(120));
    // Waits for the visible control of this role and accessible name, then
    // clicks its centre with the pointer. Done only when the press, the
    // release and the click all reached that element. Input that missed is
    // stopped before the page's handlers see it, and the control, which
    // moved in between, is looked up and clicked again where it now is (a
    // few times at most; a press that had reached it before it moved away
    // is pressed again, as a user would). A disabled or covered control, or
    // one that the input reached without a click, fails the step, saying so.
    std::expected<void, std::string> click(const std::string& role, const std::string& name);
    // Key presses to the focused element: a GDK key name ("Down", "Return",
    // "Escape", "space", "Home") or, through type(), the characters of a text.
    // Done only when each key's press reached the element that had the focus
    // when the step began; keys that went elsewhere are stopped, and the step
    // fails.
    std::expected<void, std::string> press(const std::string& key_name);
    std::expected<void, std::string> type(const std::string& text);
    // Reloads the page and waits until the new one has finished loading.
    std::expected<void, std::string> reload();
    // Waits until the page's CSS transitions have run out, from the next frame
    // on, so those of a change just made count; endless animations do not.
    std::expected<void, std::string> transitions_ended();
    // Writes what the window shows as PNG.
    std::expected<void, std::string> snapshot(const std::filesystem::path& file);
    // Every text the page shows (text nodes, accessible labels, tooltips).
    std::expected<std::vector<std::string>, std::string> visible_texts();
    // Content-security-policy violations the page reported since it loaded.
    std::expected<nlohmann::json, std::string> policy_violations();

    // Holds the page's timers of at least `min` (a "Copied" label's, the
    // stop's wait for its answer, the recording clock's tick) until
    // release_timers(), which runs the timeouts that came due meanwhile. A
    // page load drops the hold.
    std::expected<void, std::string> hold_timers(std::chrono::milliseconds min = std::chrono::seconds(1));
    std::expected<void, std::string> release_timers();
    // Waits until the page has shown `text` (a text as it was set, or
    // "screen:<name>" for a data-screen, "part:<name>:<text>" for a text
    // inside a data-part) at any moment since it loaded, even
    // if it is gone again.
    std::expected<void, std::string> wait_shown(const std::string& text,
                                                std::chrono::milliseconds limit = std::chrono::seconds(120));

    // Runs the main loop until `done` or the limit; false on time-out.
    bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

private:
    void focus_view();
    std::expected<void, std::string> keys(const std::vector<unsigned>& keyvals);
    // eval() asked again after a failure, until the window goes or 120 s pass.
    std::expected<nlohmann::json, std::string> eval_again(const std::string& body);
    // Waits until the page's record of driver step `step` satisfies `done`
    // (a JS expression on its events, `ev`), then until the page has rendered
    // what they did; the events, each with where it landed.
    std::expected<nlohmann::json, std::string> await_step(int step, const std::string& done, const std::string& what);
    platform::Shell& shell_;
    std::string label_;
    unsigned tick_source_ = 0;
    bool focused_ = false;
    std::uint32_t time_ = 1;
};

// The RGBA pixel at (x, y) of a PNG file, as "#rrggbb".
std::expected<std::string, std::string> png_pixel(const std::filesystem::path& file, int x, int y);

// What is off about the open alert dialog: its scrim not covering the whole
// window, its box off centre, or its scrim not at stacking layer `layer`.
// Empty when nothing is.
std::expected<std::string, std::string> dialog_misplacement(WindowDriver& d, int layer);

// Where the window tests leave their screenshots: build/test-artifacts/ui/.
std::filesystem::path ui_artifacts_dir();

}  // namespace kesu::test
