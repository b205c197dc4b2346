#pragma once
// The real program in-process for the window tests of the session road and
// the close request: the script runs on the main thread once the page has
// loaded for the first time, through the window driver; closing the window
// from the script ends the program's loop as it would for a user.
#include "ipc/commands.h"
#include "config/app_context.h"
#include "app/startup.h"
#include "platform/shell.h"
#include "support/program_window.h"
#include "support/step.h"
#include "support/temp_dir.h"
#include "support/window_driver.h"

#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

namespace kesu::test {

// The program's home, data and configuration under `dir`, in English.
inline void use_home(const std::filesystem::path& dir) {
    setenv("HOME", dir.c_str(), 1);
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    setenv("LC_ALL", "en_US.UTF-8", 1);
}

// A window test of the real program in a home of its own.
class ProgramWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display: run under xvfb-run";
        use_home(dir_.path());
    }
    TempDir dir_;
    AppHandle app_;
};

using ProgramScript = std::function<void(WindowDriver&, platform::Shell&)>;

inline void run_program(AppHandle& app, const ProgramScript& script,
                        const std::function<void(platform::ShellHooks&)>& tweak = {}) {
    auto r = run_program_window(app, script, tweak);
    EXPECT_TRUE(r) << r.error();
}

// A close request of the main window, as a window manager sends it.
inline void request_close(platform::Shell& shell) {
    if (auto* view = static_cast<GtkWidget*>(shell.web_view("main")))
        gtk_window_close(GTK_WINDOW(gtk_widget_get_toplevel(view)));
}

// Runs the loop until the page of a program built without the test's page
// helpers (App::create) has loaded with its bridge.
inline bool page_loaded(WindowDriver& d, std::chrono::seconds limit = std::chrono::seconds(120)) {
    return d.wait_for("!!window.__KESU_BRIDGE__ && document.readyState === 'complete'", limit).has_value();
}

// Runs the loop until the main window is gone.
inline bool window_closes(WindowDriver& d, platform::Shell& shell, std::chrono::seconds limit = std::chrono::seconds(120)) {
    return d.spin_until([&] { return !shell.window_exists("main"); }, limit);
}

}  // namespace kesu::test
