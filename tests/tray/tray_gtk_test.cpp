// The real tray facility: GTK 3 and the app-indicator library under Xvfb.
#include "platform/tray_icon.h"
#include "support/log_capture.h"
#include "tray/tray.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

namespace kesu {
namespace {

using namespace std::chrono_literals;

// Installs the tray icon through GtkTrayFacility and checks the result by reading back its
// snapshot, its icon file on disk and its live GTK menu. The expected tooltips, menus and pixels
// come largely from the same drawing and menu-building functions that the tray uses. Changes made
// on the GTK thread show at once, while changes from another thread are queued until the main loop
// runs, so the tests pump that loop before they look. Tests that need a display skip themselves
// when DISPLAY is unset, and the missing-library test runs without one.
TrayImage read_png(const std::string& path) {
    GError* err = nullptr;
    GdkPixbuf* pb = gdk_pixbuf_new_from_file(path.c_str(), &err);
    if (!pb) {
        ADD_FAILURE() << "cannot read " << path << ": " << (err ? err->message : "?");
        if (err) g_error_free(err);
        return {};
    }
    TrayImage img;
    img.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(pb));
    img.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(pb));
    // The copy below takes four bytes per pixel, which fits only an image with an alpha channel.
    EXPECT_TRUE(gdk_pixbuf_get_has_alpha(pb));
    // Rows in a pixbuf may be padded, so the loop steps by the stride but copies only width * 4
    // bytes of each row.
    const int stride = gdk_pixbuf_get_rowstride(pb);
    const guchar* px = gdk_pixbuf_read_pixels(pb);
    for (std::uint32_t y = 0; y < img.height; ++y)
        img.rgba.insert(img.rgba.end(), px + y * stride, px + y * stride + img.width * 4);
    // px points into the pixbuf, so the pixbuf is released only after the last row has been
    // copied.
    g_object_unref(pb);
    return img;
}

// Runs pending main-loop work until `done` holds or a generous deadline passes.
template <typename Pred>
bool pump_until(Pred done) {
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // FALSE keeps the iteration from blocking, so the condition and the deadline are checked
        // again even when no event arrives. The short sleep avoids a busy loop while nothing is
        // pending.
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Looks a menu item up by its widget name, which the tests expect to equal the tray entry's id.
// Returns null when nothing matches, and the widget stays owned by the menu.
GtkWidget* child_named(GtkWidget* menu, std::string_view name) {
    GtkWidget* found = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* l = children; l; l = l->next)
        if (name == gtk_widget_get_name(GTK_WIDGET(l->data))) found = GTK_WIDGET(l->data);
    // The list belongs to the caller, the widgets in it do not, so only the list is freed.
    g_list_free(children);
    return found;
}

TEST(GtkTray, MissingIndicatorLibraryIsAClearError) {
    GtkTrayFacility facility({"libkesu-no-such-indicator.so.1"});
    auto r = install_tray_icon(facility, TrayLanguage::En, nullptr);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().display().find("no app-indicator library could be loaded"), std::string::npos)
        << r.error().display();
    EXPECT_NE(r.error().display().find("libkesu-no-such-indicator.so.1"), std::string::npos);
    // A failed install must not leave the icon registered.
    EXPECT_FALSE(facility.has_icon(kTrayIconId));
}

TEST(GtkTray, IconCreatedThenChangedFromAnotherThread) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "DISPLAY is not set: run under xvfb-run -a dbus-run-session";
    // gtk_init_check reports failure instead of ending the process, so the test can fail with a
    // message.
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "GTK cannot open the display";

    // a library that is not there is passed over for the next one
    GtkTrayFacility facility({"libkesu-no-such-indicator.so.1", GtkTrayFacility::default_libraries().front()});
    std::vector<std::string> clicked;
    int objections = 0;
    // Only the objection callback is set; the test never activates the entry that would need the
    // other one.
    TrayMenuCallbacks callbacks{nullptr, [&] { ++objections; }};
    auto installed = install_tray_icon(facility, TrayLanguage::En, [&](std::string_view id) {
        clicked.emplace_back(id);
        // The raw id is recorded before it is dispatched, so delivery and routing are checked
        // separately below.
        on_tray_menu_event(id, callbacks);
    });
    ASSERT_TRUE(installed) << installed.error().display();
    ASSERT_TRUE(facility.has_icon(kTrayIconId));

    // Created on this (the GTK) thread: in place at once.
    auto first = facility.snapshot(kTrayIconId);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->title, "Kesu Meetings — not recording");
    TrayFacility& plain = facility;
    EXPECT_EQ(first->menu, *build_tray_menu(plain, TrayIndicator::NotRecording, TrayLanguage::En));
    // Decoding the file and comparing pixels proves that the drawing survived the trip through PNG
    // unchanged.
    EXPECT_EQ(read_png(first->icon_file), draw_tray_icon(TrayIndicator::NotRecording));
    struct stat st {};
    ASSERT_EQ(stat(std::filesystem::path(first->icon_file).parent_path().c_str(), &st), 0);
    // The mask drops the file-type bits; 0700 leaves access to the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "the icon directory is private";

    // A runtime thread redraws the tray; it must return without the main loop running.
    TrayRuntime tray{TrayLanguage::En};
    auto worker = std::async(std::launch::async, [&] {
        // The running session turns the indicator to Recording and "de" then switches the
        // language, so the final title must be the German recording one.
        on_session_state_for_tray(tray, facility, R"({"sessionId":"ovel-1-0","state":"running"})");
        return set_tray_language(tray, facility, "de");
    });
    // The main loop is not run meanwhile: a call that waited for it would never return.
    ASSERT_EQ(worker.wait_for(120s), std::future_status::ready) << "a tray call waited for the main thread";
    ASSERT_TRUE(worker.get());
    // The worker has finished, yet the old title stands because this thread has not run the main
    // loop since.
    EXPECT_EQ(facility.snapshot(kTrayIconId)->title, first->title) << "applied only by the main loop";

    const std::string want_title = "Kesu Meetings — AUFNAHME";
    // The title is the signal to go on: the checks that follow expect the menu and the icon to
    // have changed by then too.
    ASSERT_TRUE(pump_until([&] { return facility.snapshot(kTrayIconId)->title == want_title; }));
    auto after = facility.snapshot(kTrayIconId);
    EXPECT_EQ(after->menu, *build_tray_menu(plain, TrayIndicator::Recording, TrayLanguage::De));
    EXPECT_NE(after->icon_file, first->icon_file);
    EXPECT_EQ(read_png(after->icon_file), draw_tray_icon(TrayIndicator::Recording));
    EXPECT_FALSE(std::filesystem::exists(first->icon_file)) << "replaced images are removed";

    // Clicking the enabled objection item reaches the handler with its id.
    GtkWidget* menu = facility.native_menu(kTrayIconId);
    ASSERT_NE(menu, nullptr);
    GtkWidget* object_item = child_named(menu, "ovel_tray_object");
    ASSERT_NE(object_item, nullptr);
    EXPECT_TRUE(gtk_widget_get_sensitive(object_item));
    // Activation emits the signal synchronously, so the handler has run when this returns and no
    // pumping is needed.
    gtk_menu_item_activate(GTK_MENU_ITEM(object_item));
    EXPECT_EQ(clicked, std::vector<std::string>{"ovel_tray_object"});
    EXPECT_EQ(objections, 1);

    // Unknown ids are refused without touching GTK.
    EXPECT_FALSE(facility.set_tooltip("nope", "x"));
    EXPECT_FALSE(facility.set_menu("nope", {}));
}

// A menu handler that throws is stopped at GTK's edge: logged, and the
// process and the tray go on (a second click reaches the handler again).
TEST(GtkTray, AThrowingMenuHandlerIsLoggedAndTheTrayGoesOn) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "DISPLAY is not set: run under xvfb-run -a dbus-run-session";
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "GTK cannot open the display";
    GtkTrayFacility facility;
    int clicks = 0;
    auto installed = install_tray_icon(facility, TrayLanguage::En, [&](std::string_view) {
        // Counted before the throw, so a click that fails still shows that it reached the handler.
        ++clicks;
        throw std::runtime_error("window gone");
    });
    ASSERT_TRUE(installed) << installed.error().display();
    // Created after the install, so that the count below concerns the two clicks only.
    test::LogCapture log("kesu_ovel_lib::platform::tray_icon", spdlog::level::err);
    GtkWidget* show = child_named(facility.native_menu(kTrayIconId), "ovel_tray_show");
    ASSERT_NE(show, nullptr);
    gtk_menu_item_activate(GTK_MENU_ITEM(show));
    gtk_menu_item_activate(GTK_MENU_ITEM(show));
    EXPECT_EQ(clicks, 2);
    const auto records = log.records();
    // An ASSERT, because the next line indexes into the records.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].text, "tray: the menu item `ovel_tray_show` failed: window gone");
    EXPECT_TRUE(facility.has_icon(kTrayIconId));
}

}  // namespace
}  // namespace kesu
