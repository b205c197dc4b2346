#pragma once
// What the tray facility's own files share: the indicator library's API, the
// icon folder, menus as GTK widgets, and the GLib ownership helpers.
#include "platform/log.h"
#include "platform/tray_icon.h"

#include <gtk/gtk.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>

namespace kesu::tray_detail {

inline spdlog::logger& lg() { return log_target("kesu_ovel_lib::platform::tray_icon"); }

inline bool valid_text(std::string_view s) {
    return g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr) == TRUE;
}

struct GObjectUnref {
    void operator()(gpointer p) const {
        if (p) g_object_unref(p);
    }
};
using GObjectPtr = std::unique_ptr<void, GObjectUnref>;

// The app-indicator C API, resolved with dlsym. The signatures are the
// library's public ones; the object is an opaque GObject to us.
using IndicatorPtr = void*;
using NewFn = IndicatorPtr (*)(const char* id, const char* icon_name, int category);
using SetStatusFn = void (*)(IndicatorPtr, int status);
using SetStrFn = void (*)(IndicatorPtr, const char*);
using SetIconFullFn = void (*)(IndicatorPtr, const char* icon_name, const char* icon_desc);
using SetMenuFn = void (*)(IndicatorPtr, GtkMenu*);
using GetStrFn = const char* (*)(IndicatorPtr);
using GetMenuFn = GtkMenu* (*)(IndicatorPtr);

constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

struct IndicatorApi {
    std::string library;
    NewFn new_indicator = nullptr;
    SetStatusFn set_status = nullptr;
    SetStrFn set_icon_theme_path = nullptr;
    SetIconFullFn set_icon_full = nullptr;
    SetMenuFn set_menu = nullptr;
    SetStrFn set_title = nullptr;
    // optional read-backs
    GetStrFn get_title = nullptr;
    GetStrFn get_icon = nullptr;
    GetStrFn get_icon_theme_path = nullptr;
    GetMenuFn get_menu = nullptr;
};

// The libraries tried in order; the first that loads is kept for the process.
class IndicatorLibrary {
public:
    explicit IndicatorLibrary(std::vector<std::string> libraries) : libraries_(std::move(libraries)) {}
    std::expected<const IndicatorApi*, TrayError> ensure();
    // The library loaded before; only once ensure() has succeeded.
    const IndicatorApi* loaded();

private:
    std::vector<std::string> libraries_;
    std::mutex mu_;
    std::optional<IndicatorApi> api_;  // set once loaded, then read-only
};

// Returns a menu we hold one reference to; its items call `handler` with their ids.
GObjectPtr build_gtk_menu(const TrayMenu& menu, const std::shared_ptr<TrayMenuHandler>& handler);
// The entries of a GTK menu, read back from its widgets.
TrayMenu describe_gtk_menu(GtkWidget* menu);

// Puts `dir` in the default icon theme's search path unless it is there.
void add_to_icon_search_path(const std::filesystem::path& dir);

// The private folder the icon images are written to, made on first use.
class IconFolder {
public:
    // Writes the image as a PNG of its own (the indicator shows files by
    // name, so every image gets a fresh name). Any thread.
    std::expected<std::filesystem::path, TrayError> write_png(std::string_view id, const TrayImage& image);
    // Removes the icon folder; none is made after this.
    void remove();

private:
    std::expected<std::filesystem::path, TrayError> ensure();

    std::mutex mu_;
    std::filesystem::path dir_;
    bool closed_ = false;  // the facility is gone
    std::atomic<std::uint64_t> file_seq_{0};
};

}  // namespace kesu::tray_detail
