// The shell's close interception and context menu on the real window: a page
// that listens for the close request keeps its window open and hears the
// request; without it, and after unlisten, a reload or the end of the web
// process, the window closes as before.
#include "driver.h"

#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;
using kesu::test::WindowDriver;

namespace {

// Polls for the bridge every 20 ms, as the script may run before the page has set it up. The count
// and the unlisten function are kept on window so that later scripts can reach them. The final
// true is what the tests compare with: a script that throws yields a jsError object instead, which
// is not equal to true.
const std::string kListen =
    "while (!window.__KESU_BRIDGE__) await new Promise((r) => setTimeout(r, 20));"
    "window.__closes = 0;"
    "window.__unlistenClose = await window.__KESU_BRIDGE__.listen('kesu://close-requested', () => window.__closes++);"
    "return true;";

// Gives every test an empty home directory of its own, so settings or data from one run cannot
// affect the next.
class CloseRequestTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping returns from SetUp at once and leaves home_ empty, but TearDown still runs.
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display: run under xvfb-run";
        // A writable array, because mkdtemp replaces the six X characters in place.
        char tmpl[] = "/tmp/kesu-close-XXXXXX";
        home_ = mkdtemp(tmpl);
        // These must be set before a WindowDriver is made, as its constructor already builds the
        // program's context. The XDG variables are set too, since they take precedence over HOME
        // where they are present.
        setenv("HOME", home_.c_str(), 1);
        setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
    }
    void TearDown() override {
        // Without this test, a skipped run would hand an empty path to remove_all.
        if (!home_.empty()) fs::remove_all(home_);
    }
    fs::path home_;
};

TEST_F(CloseRequestTest, HeldByTheListeningPageUntilItUnlistens) {
    WindowDriver d;
    bool stayed = false, closed = false;
    d.run([&](WindowDriver& w) {
        // A failed ASSERT leaves only the script, not the test. The driver then ends the loop, and
        // `closed` keeps its false, so the check after run fails as well.
        ASSERT_EQ(w.js(kListen), true);
        w.request_close();
        // Waits until the page has counted the request before looking at the window; a look
        // straight after the request could come before it was handled.
        ASSERT_TRUE(w.wait_js("window.__closes === 1"));
        stayed = w.window_open();
        // A second request shows that the hold lasts beyond the first one.
        w.request_close();
        ASSERT_TRUE(w.wait_js("window.__closes === 2"));
        ASSERT_TRUE(w.window_open());
        // Awaited, so the listener is gone before the next close request goes out.
        w.js("await window.__unlistenClose(); return true;");
        w.request_close();
        closed = w.wait_until([&] { return w.loop_done(); });
    });
    EXPECT_TRUE(stayed);
    EXPECT_TRUE(closed) << "the window stayed after the page let go of its close request";
}

TEST_F(CloseRequestTest, DroppedByAReload) {
    WindowDriver d;
    bool closed = false;
    d.run([&](WindowDriver& w) {
        ASSERT_EQ(w.js(kListen), true);
        // Read before the reload starts, so that its finished load is sure to raise the count
        // above this value.
        int loads = w.loads();
        // The timer puts the reload off until the script has returned; reloading directly could
        // tear the page down before its result is delivered.
        w.js("setTimeout(() => location.reload(), 0); return true;");
        ASSERT_TRUE(w.wait_until([&] { return w.loads() > loads; }));
        w.request_close();
        closed = w.wait_until([&] { return w.loop_done(); });
    });
    EXPECT_TRUE(closed) << "a reloaded page still held the close request";
}

TEST_F(CloseRequestTest, DroppedWhenTheWebProcessEnds) {
    WindowDriver d;
    bool closed = false;
    d.run([&](WindowDriver& w) {
        ASSERT_EQ(w.js(kListen), true);
        // GTK and WebKit calls belong on the main thread. on_main waits for the termination call,
        // so the close request below is always posted after it.
        w.on_main([] {
            auto* win = WindowDriver::main_window();
            webkit_web_view_terminate_web_process(WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(win))));
        });
        w.request_close();
        closed = w.wait_until([&] { return w.loop_done(); });
    });
    EXPECT_TRUE(closed) << "a crashed page still held the close request";
}

// The menu keeps Copy and Select All only; a menu left empty is not shown.
TEST_F(CloseRequestTest, ContextMenuKeepsOnlyCopyAndSelectAll) {
    WindowDriver d;
    std::vector<WebKitContextMenuAction> kept;
    // Both begin as the opposite of what is expected, so a signal that was never emitted fails the
    // test.
    gboolean suppressed_full = TRUE, suppressed_empty = FALSE;
    d.run([&](WindowDriver& w) {
        w.on_main([&] {
            auto* view = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(WindowDriver::main_window())));
            GdkEvent* ev = gdk_event_new(GDK_BUTTON_PRESS);
            // Emits the view's signal by hand with a menu built here, so no real pointer click or
            // popup is needed.
            auto emit = [&](std::initializer_list<WebKitContextMenuAction> actions) {
                WebKitContextMenu* menu = webkit_context_menu_new();
                for (auto a : actions) webkit_context_menu_append(menu, webkit_context_menu_item_new_from_stock_action(a));
                // The separator has to go as well: the checks allow exactly two items in the first
                // menu and none in the second.
                webkit_context_menu_append(menu, webkit_context_menu_item_new_separator());
                gboolean handled = FALSE;
                // A handler that returns TRUE tells WebKit not to show the menu.
                g_signal_emit_by_name(view, "context-menu", menu, ev, nullptr, &handled);
                return std::make_pair(menu, handled);
            };
            auto [full, h1] = emit({WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, WEBKIT_CONTEXT_MENU_ACTION_COPY,
                                    WEBKIT_CONTEXT_MENU_ACTION_RELOAD, WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL,
                                    WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD, WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT});
            suppressed_full = h1;
            // Collected in menu order, so the comparison also proves that Copy still stands before
            // Select All.
            for (GList* l = webkit_context_menu_get_items(full); l; l = l->next)
                kept.push_back(webkit_context_menu_item_get_stock_action(WEBKIT_CONTEXT_MENU_ITEM(l->data)));
            g_object_unref(full);
            auto [empty, h2] = emit({WEBKIT_CONTEXT_MENU_ACTION_RELOAD, WEBKIT_CONTEXT_MENU_ACTION_STOP});
            suppressed_empty = h2;
            // Counted before the reference is dropped, while the menu is still alive.
            EXPECT_EQ(webkit_context_menu_get_n_items(empty), 0u);
            g_object_unref(empty);
            gdk_event_free(ev);
        });
    });
    EXPECT_EQ(kept, (std::vector<WebKitContextMenuAction>{WEBKIT_CONTEXT_MENU_ACTION_COPY,
                                                          WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL}));
    EXPECT_FALSE(suppressed_full);
    EXPECT_TRUE(suppressed_empty);
}

}  // namespace
