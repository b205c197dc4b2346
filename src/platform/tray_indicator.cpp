// Loading the app-indicator library at run time: the first of the named
// libraries that has the functions we call.
#include "platform/tray_icon_internal.h"

#include <dlfcn.h>

namespace kesu::tray_detail {
namespace {

template <typename Fn>
Fn sym(void* lib, const char* name) {
    return reinterpret_cast<Fn>(dlsym(lib, name));
}

std::expected<IndicatorApi, std::string> load_api(const std::string& name) {
    void* lib = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        const char* e = dlerror();
        return std::unexpected(e ? std::string(e) : "cannot be loaded");
    }
    IndicatorApi api;
    api.library = name;
    api.new_indicator = sym<NewFn>(lib, "app_indicator_new");
    api.set_status = sym<SetStatusFn>(lib, "app_indicator_set_status");
    api.set_icon_theme_path = sym<SetStrFn>(lib, "app_indicator_set_icon_theme_path");
    api.set_icon_full = sym<SetIconFullFn>(lib, "app_indicator_set_icon_full");
    api.set_menu = sym<SetMenuFn>(lib, "app_indicator_set_menu");
    api.set_title = sym<SetStrFn>(lib, "app_indicator_set_title");
    api.get_title = sym<GetStrFn>(lib, "app_indicator_get_title");
    api.get_icon = sym<GetStrFn>(lib, "app_indicator_get_icon");
    api.get_icon_theme_path = sym<GetStrFn>(lib, "app_indicator_get_icon_theme_path");
    api.get_menu = sym<GetMenuFn>(lib, "app_indicator_get_menu");
    if (!api.new_indicator || !api.set_status || !api.set_icon_theme_path || !api.set_icon_full ||
        !api.set_menu || !api.set_title) {
        dlclose(lib);
        return std::unexpected(std::string("lacks the app_indicator_* functions"));
    }
    // Deliberately never closed: the library registers GObject types, which
    // must not be unloaded while the process runs.
    return api;
}

}  // namespace

std::expected<const IndicatorApi*, TrayError> IndicatorLibrary::ensure() {
    std::lock_guard lock(mu_);
    if (api_) return &*api_;
    std::string tried;
    for (const auto& name : libraries_) {
        auto r = load_api(name);
        if (r) {
            api_ = std::move(*r);
            lg().debug("tray: using {}", name);
            return &*api_;
        }
        if (!tried.empty()) tried += "; ";
        tried += name + ": " + r.error();
    }
    return std::unexpected(TrayError("no app-indicator library could be loaded (" + tried + ")"));
}

const IndicatorApi* IndicatorLibrary::loaded() {
    std::lock_guard lock(mu_);
    return &*api_;
}

// The indicator's fallback (a status icon, where no tray host runs) looks for
// its icon folder in the default theme's search path and, when the folder is
// not there, reads on past the end of that list. With the folder already in
// the path it stops at it; it would append the folder itself otherwise.
void add_to_icon_search_path(const std::filesystem::path& dir) {
    GtkIconTheme* theme = gtk_icon_theme_get_default();
    if (!theme) return;
    gchar** path = nullptr;
    gint n = 0;
    gtk_icon_theme_get_search_path(theme, &path, &n);
    bool present = false;
    for (gint i = 0; i < n && !present; ++i) present = dir == path[i];
    g_strfreev(path);
    if (!present) gtk_icon_theme_append_search_path(theme, dir.c_str());
}

}  // namespace kesu::tray_detail
