#include "platform/tray_icon.h"

#include "platform/log.h"
#include "platform/main_thread.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

namespace kesu {
namespace {

spdlog::logger& lg() { return log_target("kesu_ovel_lib::platform::tray_icon"); }

bool valid_text(std::string_view s) {
    return g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr) == TRUE;
}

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

struct GObjectUnref {
    void operator()(gpointer p) const {
        if (p) g_object_unref(p);
    }
};
using GObjectPtr = std::unique_ptr<void, GObjectUnref>;

struct GErrorFree {
    void operator()(GError* e) const {
        if (e) g_error_free(e);
    }
};

struct ActivateData {
    std::shared_ptr<TrayMenuHandler> handler;
    std::string item_id;
};

void on_item_activate(GtkMenuItem*, gpointer user) {
    auto* d = static_cast<ActivateData*>(user);
    if (d->handler && *d->handler) (*d->handler)(d->item_id);
}

void free_activate_data(gpointer user, GClosure*) { delete static_cast<ActivateData*>(user); }

// Returns a menu we hold one reference to.
GObjectPtr build_gtk_menu(const TrayMenu& menu, const std::shared_ptr<TrayMenuHandler>& handler) {
    GtkWidget* m = gtk_menu_new();
    g_object_ref_sink(m);
    for (const auto& e : menu.entries) {
        GtkWidget* item = nullptr;
        if (e.kind == TrayMenuEntry::Kind::Separator) {
            item = gtk_separator_menu_item_new();
        } else {
            // plain label: no mnemonic, so no accelerator
            item = gtk_menu_item_new_with_label(e.text.c_str());
            gtk_widget_set_name(item, e.id.c_str());
            gtk_widget_set_sensitive(item, e.enabled);
            g_signal_connect_data(item, "activate", G_CALLBACK(on_item_activate),
                                  new ActivateData{handler, e.id}, free_activate_data, GConnectFlags{});
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(m), item);
        gtk_widget_show(item);
    }
    return GObjectPtr(m);
}

TrayMenu describe_gtk_menu(GtkWidget* menu) {
    TrayMenu out;
    if (!menu) return out;
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* l = children; l; l = l->next) {
        auto* w = GTK_WIDGET(l->data);
        TrayMenuEntry e;
        if (GTK_IS_SEPARATOR_MENU_ITEM(w)) {
            e.kind = TrayMenuEntry::Kind::Separator;
            e.enabled = gtk_widget_get_sensitive(w);
        } else {
            e.id = gtk_widget_get_name(w);
            const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(w));
            e.text = label ? label : "";
            e.enabled = gtk_widget_get_sensitive(w);
        }
        out.entries.push_back(std::move(e));
    }
    g_list_free(children);
    return out;
}

// The icon folders are named "kesu-ovel-tray-<pid>-XXXXXX" after the process
// that made them, so a later run can tell which ones nobody owns any more.
constexpr std::string_view kDirPrefix = "kesu-ovel-tray-";

struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, CloseDir>;

// Opens `name` under the directory `parent_fd` refers to, not following a
// symbolic link; empty when it is no directory of ours.
DirHandle open_own_dir(int parent_fd, const char* name) {
    int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return DirHandle();
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
        ::close(fd);
        return DirHandle();
    }
    DirHandle d(::fdopendir(fd));
    if (!d) ::close(fd);
    return d;
}

// The pid in a folder name of ours, when it has one.
std::optional<pid_t> owner_pid(std::string_view name) {
    if (!name.starts_with(kDirPrefix)) return std::nullopt;
    name.remove_prefix(kDirPrefix.size());
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || pid <= 0 || end == name.data() + name.size() || *end != '-') return std::nullopt;
    return pid;
}

// Removes the icon folders under `base` whose process is gone: only folders
// (not links to them) owned by this user, holding only files, whose pid names
// no running process. Anything else is left as it is.
void remove_stale_dirs(const std::filesystem::path& base) {
    DirHandle parent(::opendir(base.c_str()));
    if (!parent) return;
    const int parent_fd = ::dirfd(parent.get());
    std::vector<std::string> stale;
    while (const dirent* e = ::readdir(parent.get())) {
        auto pid = owner_pid(e->d_name);
        if (!pid || *pid == ::getpid()) continue;
        if (::kill(*pid, 0) == 0 || errno != ESRCH) continue;  // running, or not ours to judge
        stale.emplace_back(e->d_name);
    }
    for (const auto& name : stale) {
        DirHandle dir = open_own_dir(parent_fd, name.c_str());
        if (!dir) continue;
        const int fd = ::dirfd(dir.get());
        bool emptied = true;
        while (const dirent* e = ::readdir(dir.get())) {
            std::string_view entry = e->d_name;
            if (entry == "." || entry == "..") continue;
            struct stat st {};
            if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode) ||
                ::unlinkat(fd, e->d_name, 0) != 0)
                emptied = false;
        }
        if (emptied && ::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) == 0)
            lg().debug("tray: removed the icon folder {} of an earlier run", (base / name).string());
    }
}

// Where the icon folder goes: the user's runtime directory when usable, else
// the temporary directory.
std::filesystem::path icon_dir_base() {
    const char* rt = std::getenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    if (rt && *rt == '/' && std::filesystem::is_directory(rt, ec) && access(rt, W_OK | X_OK) == 0) return rt;
    return g_get_tmp_dir();
}

std::string file_stem_for(std::string_view id, std::uint64_t seq) {
    std::string s;
    for (char c : id) s += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') ? c : '_';
    return s + "-" + std::to_string(seq);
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

}  // namespace

// ---------------------------------------------------------------------------
// Menu pieces

std::expected<TrayMenuEntry, TrayError> TrayFacility::new_item(std::string id, std::string text, bool enabled) {
    if (id.empty()) return std::unexpected(TrayError("a menu item needs an id"));
    if (!valid_text(id)) return std::unexpected(TrayError("menu item id is not valid UTF-8"));
    if (!valid_text(text)) return std::unexpected(TrayError("text of menu item `" + id + "` is not valid UTF-8"));
    return TrayMenuEntry{TrayMenuEntry::Kind::Item, std::move(id), std::move(text), enabled};
}

std::expected<TrayMenuEntry, TrayError> TrayFacility::new_separator() {
    return TrayMenuEntry{TrayMenuEntry::Kind::Separator, {}, {}, true};
}

std::expected<TrayMenu, TrayError> TrayFacility::new_menu(std::vector<TrayMenuEntry> entries) {
    std::set<std::string_view> seen;
    for (const auto& e : entries) {
        if (e.kind != TrayMenuEntry::Kind::Item) continue;
        if (!seen.insert(e.id).second) return std::unexpected(TrayError("duplicate menu item id `" + e.id + "`"));
    }
    return TrayMenu{std::move(entries)};
}

// ---------------------------------------------------------------------------
// GtkTrayFacility

struct GtkTrayFacility::Impl : std::enable_shared_from_this<Impl> {
    struct Icon {
        GObjectPtr indicator;
        GObjectPtr menu;
        std::shared_ptr<TrayMenuHandler> handler;
        std::filesystem::path icon_file;
        std::string title;
    };

    std::thread::id gtk_thread = std::this_thread::get_id();
    std::vector<std::string> libraries;

    std::mutex lib_mu;
    std::optional<IndicatorApi> api;  // set once loaded, then read-only

    std::mutex dir_mu;
    std::filesystem::path dir;
    bool closed = false;  // the facility is gone
    std::atomic<std::uint64_t> file_seq{0};

    mutable std::mutex ids_mu;
    std::set<std::string, std::less<>> ids;

    // Operations posted to the main thread and not yet run there.
    std::atomic<std::uint64_t> queued{0};
    bool running_op = false;  // GTK thread only
    bool gone = false;        // GTK thread only: the facility went; what is still queued does nothing

    std::map<std::string, Icon, std::less<>> icons;  // GTK thread only

    ~Impl() { icons.clear(); }

    bool on_gtk_thread() const { return std::this_thread::get_id() == gtk_thread; }

    std::expected<const IndicatorApi*, TrayError> ensure_api() {
        std::lock_guard lock(lib_mu);
        if (api) return &*api;
        std::string tried;
        for (const auto& name : libraries) {
            auto r = load_api(name);
            if (r) {
                api = std::move(*r);
                lg().debug("tray: using {}", name);
                return &*api;
            }
            if (!tried.empty()) tried += "; ";
            tried += name + ": " + r.error();
        }
        return std::unexpected(TrayError("no app-indicator library could be loaded (" + tried + ")"));
    }

    std::expected<std::filesystem::path, TrayError> ensure_dir() {
        std::lock_guard lock(dir_mu);
        if (!dir.empty()) return dir;
        if (closed) return std::unexpected(TrayError("the tray is closed"));
        const std::filesystem::path base = icon_dir_base();
        // Folders of earlier runs that ended without removing theirs.
        remove_stale_dirs(base);
        if (base != g_get_tmp_dir()) remove_stale_dirs(g_get_tmp_dir());
        std::string tmpl = (base / (std::string(kDirPrefix) + std::to_string(::getpid()) + "-XXXXXX")).string();
        if (!mkdtemp(tmpl.data()))  // mode 0700
            return std::unexpected(TrayError("could not create a private directory in " + base.string() +
                                             ": " + std::strerror(errno)));
        dir = tmpl;
        return dir;
    }

    // Removes the icon folder; none is made after this.
    void remove_dir() {
        std::lock_guard lock(dir_mu);
        closed = true;
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
        if (ec) lg().warn("tray: could not remove the icon folder {}: {}", dir.string(), ec.message());
    }

    // Writes the image as a PNG of its own (the indicator shows files by
    // name, so every image gets a fresh name). Any thread.
    std::expected<std::filesystem::path, TrayError> write_png(std::string_view id, const TrayImage& image) {
        if (image.width == 0 || image.height == 0 || image.width > 1024 || image.height > 1024 ||
            image.rgba.size() != std::size_t{image.width} * image.height * 4)
            return std::unexpected(TrayError("tray image must be RGBA with width x height x 4 bytes (got " +
                                             std::to_string(image.width) + "x" + std::to_string(image.height) +
                                             ", " + std::to_string(image.rgba.size()) + " bytes)"));
        auto d = ensure_dir();
        if (!d) return std::unexpected(d.error());
        auto path = *d / (file_stem_for(id, file_seq.fetch_add(1)) + ".png");
        GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
        GObjectPtr pixbuf(gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8,
                                                    static_cast<int>(image.width), static_cast<int>(image.height),
                                                    static_cast<int>(image.width * 4)));
        g_bytes_unref(bytes);
        GError* raw = nullptr;
        gboolean ok = gdk_pixbuf_save(GDK_PIXBUF(pixbuf.get()), path.c_str(), "png", &raw, nullptr);
        std::unique_ptr<GError, GErrorFree> err(raw);
        if (!ok)
            return std::unexpected(TrayError("could not write the tray image " + path.string() + ": " +
                                             (err ? err->message : "unknown error")));
        return path;
    }

    // Runs `op` on the GTK thread after everything posted before it: at once
    // when called there with nothing of ours queued, else through the main
    // thread's dispatcher.
    void post(std::function<void()> op) {
        if (on_gtk_thread() && queued.load() == 0 && !running_op) {
            run(op);
            return;
        }
        queued.fetch_add(1);
        platform::run_on_main([self = shared_from_this(), op = std::move(op)] {
            self->queued.fetch_sub(1);
            if (!self->gone) self->run(op);
        });
    }

    void run(const std::function<void()>& op) {
        running_op = true;  // an op posted from inside an op queues behind it
        op();
        running_op = false;
    }

    Icon* find(std::string_view id) {
        auto it = icons.find(id);
        return it == icons.end() ? nullptr : &it->second;
    }

    static void drop_file(const std::filesystem::path& p) {
        std::error_code ec;
        if (!p.empty()) std::filesystem::remove(p, ec);
    }

    // --- GTK-thread halves of the operations -------------------------------

    void apply_create(const IndicatorApi* a, std::string id, std::filesystem::path file, std::string tooltip,
                      TrayMenu menu, std::shared_ptr<TrayMenuHandler> handler) {
        auto stem = file.stem().string();
        GObjectPtr ind(a->new_indicator(id.c_str(), stem.c_str(), kCategoryApplicationStatus));
        if (!ind) {
            lg().warn("tray: the indicator `{}` could not be created", id);
            drop_file(file);
            std::lock_guard lock(ids_mu);
            ids.erase(id);
            return;
        }
        add_to_icon_search_path(file.parent_path());
        a->set_icon_theme_path(ind.get(), file.parent_path().c_str());
        a->set_icon_full(ind.get(), stem.c_str(), tooltip.c_str());
        a->set_title(ind.get(), tooltip.c_str());
        auto m = build_gtk_menu(menu, handler);
        a->set_menu(ind.get(), GTK_MENU(m.get()));
        a->set_status(ind.get(), kStatusActive);
        icons[id] = Icon{std::move(ind), std::move(m), std::move(handler), std::move(file), std::move(tooltip)};
    }

    void apply_image(const IndicatorApi* a, const std::string& id, std::filesystem::path file) {
        Icon* icon = find(id);
        if (!icon) {
            drop_file(file);
            return;
        }
        auto stem = file.stem().string();
        a->set_icon_full(icon->indicator.get(), stem.c_str(), icon->title.c_str());
        drop_file(icon->icon_file);
        icon->icon_file = std::move(file);
    }

    void apply_tooltip(const IndicatorApi* a, const std::string& id, const std::string& text) {
        Icon* icon = find(id);
        if (!icon) return;
        a->set_title(icon->indicator.get(), text.c_str());
        a->set_icon_full(icon->indicator.get(), icon->icon_file.stem().c_str(), text.c_str());
        icon->title = text;
    }

    void apply_menu(const IndicatorApi* a, const std::string& id, const TrayMenu& menu) {
        Icon* icon = find(id);
        if (!icon) return;
        auto m = build_gtk_menu(menu, icon->handler);
        a->set_menu(icon->indicator.get(), GTK_MENU(m.get()));
        if (icon->menu) gtk_widget_destroy(GTK_WIDGET(icon->menu.get()));
        icon->menu = std::move(m);
    }

    void destroy_all() {
        for (auto& [id, icon] : icons) {
            if (icon.menu) gtk_widget_destroy(GTK_WIDGET(icon.menu.get()));
            drop_file(icon.icon_file);
        }
        icons.clear();
    }
};

std::vector<std::string> GtkTrayFacility::default_libraries() {
    return {"libayatana-appindicator3.so.1", "libappindicator3.so.1"};
}

GtkTrayFacility::GtkTrayFacility(std::vector<std::string> libraries) : impl_(std::make_shared<Impl>()) {
    impl_->libraries = std::move(libraries);
}

GtkTrayFacility::~GtkTrayFacility() {
    if (impl_->on_gtk_thread()) {
        // What is still queued has nothing left to do, and the loop may never
        // run it (the program is ending).
        impl_->gone = true;
        impl_->destroy_all();
    } else {
        // The teardown runs after the work still queued for the icons.
        impl_->post([impl = impl_.get()] { impl->destroy_all(); });
    }
    // The folder goes now, also when the teardown above is left queued.
    impl_->remove_dir();
}

std::expected<void, TrayError> GtkTrayFacility::create_icon(TrayIconSpec spec) {
    if (spec.id.empty()) return std::unexpected(TrayError("a tray icon needs an id"));
    if (!valid_text(spec.tooltip)) return std::unexpected(TrayError("tray tooltip is not valid UTF-8"));
    auto api = impl_->ensure_api();
    if (!api) return std::unexpected(api.error());
    if (impl_->on_gtk_thread() && gdk_display_get_default() == nullptr)
        return std::unexpected(TrayError("GTK has no display: cannot show a tray icon"));
    {
        std::lock_guard lock(impl_->ids_mu);
        if (impl_->ids.contains(spec.id))
            return std::unexpected(TrayError("tray icon `" + spec.id + "` already exists"));
    }
    auto file = impl_->write_png(spec.id, spec.image);
    if (!file) return std::unexpected(file.error());
    {
        std::lock_guard lock(impl_->ids_mu);
        if (!impl_->ids.insert(spec.id).second) {
            Impl::drop_file(*file);
            return std::unexpected(TrayError("tray icon `" + spec.id + "` already exists"));
        }
    }
    auto handler = std::make_shared<TrayMenuHandler>(std::move(spec.on_menu_event));
    impl_->post([impl = impl_.get(), a = *api, id = std::move(spec.id), f = std::move(*file),
                 tip = std::move(spec.tooltip), menu = std::move(spec.menu), handler]() mutable {
        impl->apply_create(a, std::move(id), std::move(f), std::move(tip), std::move(menu), std::move(handler));
    });
    return {};
}

bool GtkTrayFacility::has_icon(std::string_view id) const {
    std::lock_guard lock(impl_->ids_mu);
    return impl_->ids.contains(id);
}

namespace {
TrayError unknown_icon(std::string_view id) { return TrayError("no tray icon `" + std::string(id) + "`"); }
}  // namespace

std::expected<void, TrayError> GtkTrayFacility::set_icon_image(std::string_view id, const TrayImage& image) {
    if (!has_icon(id)) return std::unexpected(unknown_icon(id));
    auto api = impl_->ensure_api();
    if (!api) return std::unexpected(api.error());
    auto file = impl_->write_png(id, image);
    if (!file) return std::unexpected(file.error());
    impl_->post([impl = impl_.get(), a = *api, id = std::string(id), f = std::move(*file)]() mutable {
        impl->apply_image(a, id, std::move(f));
    });
    return {};
}

std::expected<void, TrayError> GtkTrayFacility::set_tooltip(std::string_view id, std::string_view text) {
    if (!has_icon(id)) return std::unexpected(unknown_icon(id));
    if (!valid_text(text)) return std::unexpected(TrayError("tray tooltip is not valid UTF-8"));
    auto api = impl_->ensure_api();
    if (!api) return std::unexpected(api.error());
    impl_->post([impl = impl_.get(), a = *api, id = std::string(id), t = std::string(text)] {
        impl->apply_tooltip(a, id, t);
    });
    return {};
}

std::expected<void, TrayError> GtkTrayFacility::set_menu(std::string_view id, TrayMenu menu) {
    if (!has_icon(id)) return std::unexpected(unknown_icon(id));
    auto api = impl_->ensure_api();
    if (!api) return std::unexpected(api.error());
    impl_->post([impl = impl_.get(), a = *api, id = std::string(id), m = std::move(menu)] {
        impl->apply_menu(a, id, m);
    });
    return {};
}

std::optional<TrayIconSnapshot> GtkTrayFacility::snapshot(std::string_view id) const {
    if (!impl_->on_gtk_thread()) return std::nullopt;
    auto* icon = impl_->find(id);
    if (!icon) return std::nullopt;
    const IndicatorApi* a = nullptr;
    {
        std::lock_guard lock(impl_->lib_mu);
        a = &*impl_->api;
    }
    void* ind = icon->indicator.get();
    TrayIconSnapshot s;
    const char* title = a->get_title ? a->get_title(ind) : icon->title.c_str();
    s.title = title ? title : "";
    if (a->get_icon && a->get_icon_theme_path) {
        const char* name = a->get_icon(ind);
        const char* path = a->get_icon_theme_path(ind);
        if (name && path) s.icon_file = (std::filesystem::path(path) / (std::string(name) + ".png")).string();
    } else {
        s.icon_file = icon->icon_file.string();
    }
    GtkWidget* menu = a->get_menu ? GTK_WIDGET(a->get_menu(ind)) : GTK_WIDGET(icon->menu.get());
    s.menu = describe_gtk_menu(menu);
    return s;
}

GtkWidget* GtkTrayFacility::native_menu(std::string_view id) const {
    if (!impl_->on_gtk_thread()) return nullptr;
    auto* icon = impl_->find(id);
    return icon ? GTK_WIDGET(icon->menu.get()) : nullptr;
}

}  // namespace kesu
