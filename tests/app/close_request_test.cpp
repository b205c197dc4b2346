// The shell's close interception and context menu on the real window: a page
// that listens for the close request keeps its window open and hears the
// request; without it, and after unlisten, a reload or the end of the web
// process, the window closes as before.
#include "program.h"
#include "support/alsa_fixture.h"
#include "support/log_capture.h"

#include <stdexcept>

#include <cstdlib>

using kesu::test::request_close;
using kesu::test::window_closes;
using kesu::test::WindowDriver;

namespace {

// Waits for the bridge first, since the script may run before the page has set it up. The counter
// and the unlisten function live on window so that later evals can reach them, and awaiting listen
// completes the registration before a test sends its close request.
const std::string kListen =
    "while (!window.__KESU_BRIDGE__) await new Promise((r) => setTimeout(r, 20));"
    "window.__closes = 0;"
    "window.__unlistenClose = await window.__KESU_BRIDGE__.listen('kesu://close-requested', () => window.__closes++);"
    "return true;";

class CloseRequest : public kesu::test::ProgramWindowTest {};

// Two requests are sent while the page listens, to show that the hold is not used up by the first
// one.
TEST_F(CloseRequest, HeldByTheListeningPageUntilItUnlistens) {
    kesu::test::run_program(app_, [&](WindowDriver& d, kesu::platform::Shell& shell) {
        STEP(d.eval(kListen));
        request_close(shell);
        // Waiting for the page's count first proves the request was delivered; checking the window
        // straight away could pass merely because nothing had been handled yet.
        STEP(d.wait_for("window.__closes === 1"));
        EXPECT_TRUE(shell.window_exists("main"));
        request_close(shell);
        STEP(d.wait_for("window.__closes === 2"));
        // The unlisten is awaited so that the next close request cannot overtake it.
        STEP(d.eval("await window.__unlistenClose(); return true;"));
        request_close(shell);
        EXPECT_TRUE(window_closes(d, shell)) << "the window stayed after the page let go of its close request";
    });
}

TEST_F(CloseRequest, DroppedByAReload) {
    kesu::test::run_program(app_, [&](WindowDriver& d, kesu::platform::Shell& shell) {
        STEP(d.eval(kListen));
        // The reload discards the page's script state without calling unlisten, and kListen is not
        // run again, so a hold that survived could only come from the program's side.
        STEP(d.reload());
        request_close(shell);
        EXPECT_TRUE(window_closes(d, shell)) << "a reloaded page still held the close request";
    });
}

TEST_F(CloseRequest, DroppedWhenTheWebProcessEnds) {
    kesu::test::run_program(app_, [&](WindowDriver& d, kesu::platform::Shell& shell) {
        STEP(d.eval(kListen));
        // With its process gone the page can neither unlisten nor react to the request, so the
        // close must go through without its help.
        webkit_web_view_terminate_web_process(static_cast<WebKitWebView*>(shell.web_view("main")));
        request_close(shell);
        EXPECT_TRUE(window_closes(d, shell)) << "a crashed page still held the close request";
    });
}

// A close request whose handling throws keeps the window: the throw is
// logged at GTK's edge and the window is not closed unasked.
TEST_F(CloseRequest, AThrowWhileHandlingTheCloseKeepsTheWindow) {
    kesu::test::LogCapture log("kesu_ovel_lib::platform::shell", spdlog::level::err);
    int requests = 0;
    auto tweak = [&](kesu::platform::ShellHooks& hooks) {
        // The init-capture copies the installed hook before the assignment replaces it; capturing
        // hooks.window_event by reference would make the lambda call itself.
        hooks.window_event = [&, inner = hooks.window_event](kesu::platform::Shell& shell, std::string_view label,
                                                             kesu::platform::WindowEventKind kind) {
            // Other event kinds short-circuit before the counter, so only the first close request
            // throws. The second raises the count to 2 and passes on to the real hook.
            if (kind == kesu::platform::WindowEventKind::CloseRequested && ++requests == 1)
                throw std::runtime_error("session slot unreadable");
            inner(shell, label, kind);
        };
    };
    kesu::test::run_program(
        app_,
        [&](WindowDriver& d, kesu::platform::Shell& shell) {
            request_close(shell);
            // The counter rises just before the throw, so reaching 1 shows that the failing
            // callback was entered.
            ASSERT_TRUE(d.spin_until([&] { return requests == 1; }, std::chrono::seconds(60)));
            EXPECT_TRUE(shell.window_exists("main"));
            EXPECT_EQ(log.matching("shell: a window callback failed: session slot unreadable").size(), 1u);
            // Handled without a throw, the next request closes it as usual.
            request_close(shell);
            EXPECT_TRUE(window_closes(d, shell));
        },
        tweak);
}

// The menu keeps Copy and Select All only; a menu left empty is not shown.
TEST_F(CloseRequest, ContextMenuKeepsOnlyCopyAndSelectAll) {
    kesu::test::run_program(app_, [&](WindowDriver&, kesu::platform::Shell& shell) {
        auto* view = static_cast<WebKitWebView*>(shell.web_view("main"));
        // The signal needs an event argument, and a blank button press serves for both emissions.
        GdkEvent* ev = gdk_event_new(GDK_BUTTON_PRESS);
        // Builds a menu by hand and emits the signal WebKit raises before showing one, so the
        // program's handler edits it without a real click. The caller gets the menu's reference
        // along with the handler's result and must release it.
        auto emit = [&](std::initializer_list<WebKitContextMenuAction> actions) {
            WebKitContextMenu* menu = webkit_context_menu_new();
            for (auto a : actions) webkit_context_menu_append(menu, webkit_context_menu_item_new_from_stock_action(a));
            // Every menu ends with a separator, so the test also covers its removal: one left
            // behind would add an entry to the first list and make the second menu's count 1
            // instead of 0.
            webkit_context_menu_append(menu, webkit_context_menu_item_new_separator());
            gboolean handled = FALSE;
            g_signal_emit_by_name(view, "context-menu", menu, ev, nullptr, &handled);
            return std::make_pair(menu, handled);
        };
        auto [full, shown_full] = emit({WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, WEBKIT_CONTEXT_MENU_ACTION_COPY,
                                        WEBKIT_CONTEXT_MENU_ACTION_RELOAD, WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL,
                                        WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD,
                                        WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT});
        std::vector<WebKitContextMenuAction> kept;
        // The list belongs to the menu, so it is only walked here and not freed.
        for (GList* l = webkit_context_menu_get_items(full); l; l = l->next)
            kept.push_back(webkit_context_menu_item_get_stock_action(WEBKIT_CONTEXT_MENU_ITEM(l->data)));
        EXPECT_EQ(kept, (std::vector<WebKitContextMenuAction>{WEBKIT_CONTEXT_MENU_ACTION_COPY,
                                                              WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL}));
        // FALSE from this signal lets WebKit show the menu, and TRUE suppresses it, which is why
        // the emptied menu below expects TRUE.
        EXPECT_FALSE(shown_full);
        g_object_unref(full);
        auto [empty, suppressed] = emit({WEBKIT_CONTEXT_MENU_ACTION_RELOAD, WEBKIT_CONTEXT_MENU_ACTION_STOP});
        EXPECT_EQ(webkit_context_menu_get_n_items(empty), 0u);
        EXPECT_TRUE(suppressed);
        g_object_unref(empty);
        gdk_event_free(ev);
    });
}

}  // namespace
