// The GTK tray facility: icons shown through the indicator library, every GTK
// call made on the main thread in the order the calls came.
#include "platform/tray_icon.h"

#include "platform/main_thread.h"
#include "platform/tray_icon_internal.h"

#include <map>
#include <set>
#include <thread>
#include <utility>

namespace kesu {
using namespace tray_detail;

// State shared by the facility and its posted operations. Callers on any thread reserve an id and
// write the image file, then post the GTK half, which fills or changes the icons map. An id can
// therefore be in ids before its icon exists in icons.
struct GtkTrayFacility::Impl : std::enable_shared_from_this<Impl> {
    struct Icon {
        GObjectPtr indicator;
        GObjectPtr menu;
        // Shared by successive menus: apply_menu() builds the new menu with the handler given at
        // creation.
        std::shared_ptr<TrayMenuHandler> handler;
        std::filesystem::path icon_file;
        std::string title;
    };

    explicit Impl(std::vector<std::string> libraries) : library(std::move(libraries)) {}

    // The thread that constructs the facility counts as the GTK thread, so construct it on the one
    // that runs the main loop.
    std::thread::id gtk_thread = std::this_thread::get_id();
    IndicatorLibrary library;
    IconFolder folder;

    // Guards ids, which callers read and change from their own threads; icons has no lock because
    // only the GTK thread touches it.
    mutable std::mutex ids_mu;
    std::set<std::string, std::less<>> ids;

    // Operations posted to the main thread and not yet run there.
    std::atomic<std::uint64_t> queued{0};
    bool running_op = false;  // GTK thread only
    bool gone = false;        // GTK thread only: the facility went; what is still queued does nothing

    std::map<std::string, Icon, std::less<>> icons;  // GTK thread only

    ~Impl() { icons.clear(); }

    bool on_gtk_thread() const { return std::this_thread::get_id() == gtk_thread; }

    // Runs `op` on the GTK thread after everything posted before it: at once
    // when called there with nothing of ours queued, else through the main
    // thread's dispatcher.
    void post(std::function<void()> op) {
        // All three conditions keep the order. If another thread has posted a tooltip and the GTK
        // thread then sets a menu, queued is 1 and the menu waits its turn.
        if (on_gtk_thread() && queued.load() == 0 && !running_op) {
            run(op);
            return;
        }
        // Counted before the hand-over, so a call on the GTK thread can't overtake this operation.
        // The captured shared pointer keeps Impl alive until the operation has run, even after the
        // facility is destroyed.
        queued.fetch_add(1);
        platform::run_on_main([self = shared_from_this(), op = std::move(op)] {
            // Lowered before the operation runs, so queued may be 0 during it; running_op then
            // stops a nested post from running at once.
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

    // Best effort: an empty path is skipped and a failed removal is ignored.
    static void drop_file(const std::filesystem::path& p) {
        std::error_code ec;
        if (!p.empty()) std::filesystem::remove(p, ec);
    }

    // --- GTK-thread halves of the operations -------------------------------

    void apply_create(const IndicatorApi* a, std::string id, std::filesystem::path file, std::string tooltip,
                      TrayMenu menu, std::shared_ptr<TrayMenuHandler> handler) {
        // The indicator takes an icon name and a folder instead of a file path: /d/a.png becomes
        // name "a" in folder /d.
        auto stem = file.stem().string();
        GObjectPtr ind(a->new_indicator(id.c_str(), stem.c_str(), kCategoryApplicationStatus));
        if (!ind) {
            lg().warn("tray: the indicator `{}` could not be created", id);
            drop_file(file);
            std::lock_guard lock(ids_mu);
            // create_icon() has already reserved the id and may have returned success. Giving it
            // back lets the same id be created again.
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
        // The moves come last because the calls above still use the file, the tooltip and the
        // handler.
        icons[id] = Icon{std::move(ind), std::move(m), std::move(handler), std::move(file), std::move(tooltip)};
    }

    void apply_image(const IndicatorApi* a, const std::string& id, std::filesystem::path file) {
        Icon* icon = find(id);
        // has_icon() may have seen an id whose queued creation then failed, so the icon can be
        // missing here. The new file would have no owner and is removed.
        if (!icon) {
            drop_file(file);
            return;
        }
        auto stem = file.stem().string();
        a->set_icon_full(icon->indicator.get(), stem.c_str(), icon->title.c_str());
        // The old file goes only after the indicator has been given the new name.
        drop_file(icon->icon_file);
        icon->icon_file = std::move(file);
    }

    void apply_tooltip(const IndicatorApi* a, const std::string& id, const std::string& text) {
        Icon* icon = find(id);
        if (!icon) return;
        a->set_title(icon->indicator.get(), text.c_str());
        // The tooltip is also the icon's description, so the same icon is set again with the new
        // text. The stored title lets a later apply_image() pass it on.
        a->set_icon_full(icon->indicator.get(), icon->icon_file.stem().c_str(), text.c_str());
        icon->title = text;
    }

    void apply_menu(const IndicatorApi* a, const std::string& id, const TrayMenu& menu) {
        Icon* icon = find(id);
        if (!icon) return;
        auto m = build_gtk_menu(menu, icon->handler);
        a->set_menu(icon->indicator.get(), GTK_MENU(m.get()));
        // The indicator already has the new menu, so the old one is no longer in use there when it
        // is destroyed.
        if (icon->menu) gtk_widget_destroy(GTK_WIDGET(icon->menu.get()));
        icon->menu = std::move(m);
    }

    // Menus are destroyed explicitly while the map still holds its references; clearing the map
    // then releases menus and indicators.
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

GtkTrayFacility::GtkTrayFacility(std::vector<std::string> libraries)
    : impl_(std::make_shared<Impl>(std::move(libraries))) {}

// On the GTK thread the icons go at once, and queued operations that run later find gone set and
// do nothing. From another thread the teardown is queued like any other operation, and its shared
// pointer keeps Impl alive for it.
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
    impl_->folder.remove();
}

// Success means the request was accepted: from another thread the icon appears later, and a
// failure to create the indicator is then only logged.
std::expected<void, TrayError> GtkTrayFacility::create_icon(TrayIconSpec spec) {
    if (spec.id.empty()) return std::unexpected(TrayError("a tray icon needs an id"));
    if (!valid_text(spec.tooltip)) return std::unexpected(TrayError("tray tooltip is not valid UTF-8"));
    auto api = impl_->library.ensure();
    if (!api) return std::unexpected(api.error());
    // GDK is asked only on the GTK thread; other threads skip this check.
    if (impl_->on_gtk_thread() && gdk_display_get_default() == nullptr)
        return std::unexpected(TrayError("GTK has no display: cannot show a tray icon"));
    {
        // This early look avoids writing a file for a known duplicate. The lock isn't held while
        // the PNG is written.
        std::lock_guard lock(impl_->ids_mu);
        if (impl_->ids.contains(spec.id))
            return std::unexpected(TrayError("tray icon `" + spec.id + "` already exists"));
    }
    auto file = impl_->folder.write_png(spec.id, spec.image);
    if (!file) return std::unexpected(file.error());
    {
        std::lock_guard lock(impl_->ids_mu);
        // The insertion decides. Two threads creating the same id can both pass the first look;
        // the one whose insert fails removes its own file and reports the duplicate.
        if (!impl_->ids.insert(spec.id).second) {
            Impl::drop_file(*file);
            return std::unexpected(TrayError("tray icon `" + spec.id + "` already exists"));
        }
    }
    auto handler = std::make_shared<TrayMenuHandler>(std::move(spec.on_menu_event));
    // The raw pointer is enough: a queued operation runs inside post()'s wrapper, which holds a
    // shared pointer.
    impl_->post([impl = impl_.get(), a = *api, id = std::move(spec.id), f = std::move(*file),
                 tip = std::move(spec.tooltip), menu = std::move(spec.menu), handler]() mutable {
        impl->apply_create(a, std::move(id), std::move(f), std::move(tip), std::move(menu), std::move(handler));
    });
    return {};
}

// Tells whether the id is reserved, which is true from create_icon() on, even while the icon is
// still queued.
bool GtkTrayFacility::has_icon(std::string_view id) const {
    std::lock_guard lock(impl_->ids_mu);
    return impl_->ids.contains(id);
}

namespace {
TrayError unknown_icon(std::string_view id) { return TrayError("no tray icon `" + std::string(id) + "`"); }
}  // namespace

std::expected<void, TrayError> GtkTrayFacility::set_icon_image(std::string_view id, const TrayImage& image) {
    if (!has_icon(id)) return std::unexpected(unknown_icon(id));
    auto api = impl_->library.ensure();
    if (!api) return std::unexpected(api.error());
    // The file is written on the caller's thread, so a write error is returned directly; only the
    // switch to the new image is posted.
    auto file = impl_->folder.write_png(id, image);
    if (!file) return std::unexpected(file.error());
    impl_->post([impl = impl_.get(), a = *api, id = std::string(id), f = std::move(*file)]() mutable {
        impl->apply_image(a, id, std::move(f));
    });
    return {};
}

std::expected<void, TrayError> GtkTrayFacility::set_tooltip(std::string_view id, std::string_view text) {
    if (!has_icon(id)) return std::unexpected(unknown_icon(id));
    if (!valid_text(text)) return std::unexpected(TrayError("tray tooltip is not valid UTF-8"));
    auto api = impl_->library.ensure();
    if (!api) return std::unexpected(api.error());
    impl_->post([impl = impl_.get(), a = *api, id = std::string(id), t = std::string(text)] {
        impl->apply_tooltip(a, id, t);
    });
    return {};
}

std::expected<void, TrayError> GtkTrayFacility::set_menu(std::string_view id, TrayMenu menu) {
    if (!has_icon(id)) return std::unexpected(unknown_icon(id));
    auto api = impl_->library.ensure();
    if (!api) return std::unexpected(api.error());
    impl_->post([impl = impl_.get(), a = *api, id = std::string(id), m = std::move(menu)] {
        impl->apply_menu(a, id, m);
    });
    return {};
}

// Reads back what the indicator holds, falling back to our own record where the library lacks a
// getter. Gives nothing off the GTK thread or while the icon isn't made yet.
std::optional<TrayIconSnapshot> GtkTrayFacility::snapshot(std::string_view id) const {
    if (!impl_->on_gtk_thread()) return std::nullopt;
    auto* icon = impl_->find(id);
    if (!icon) return std::nullopt;
    const IndicatorApi* a = impl_->library.loaded();
    void* ind = icon->indicator.get();
    TrayIconSnapshot s;
    const char* title = a->get_title ? a->get_title(ind) : icon->title.c_str();
    s.title = title ? title : "";
    if (a->get_icon && a->get_icon_theme_path) {
        const char* name = a->get_icon(ind);
        const char* path = a->get_icon_theme_path(ind);
        // Reverses the split made at creation: folder /d and name "a" give /d/a.png.
        if (name && path) s.icon_file = (std::filesystem::path(path) / (std::string(name) + ".png")).string();
    } else {
        s.icon_file = icon->icon_file.string();
    }
    GtkWidget* menu = a->get_menu ? GTK_WIDGET(a->get_menu(ind)) : GTK_WIDGET(icon->menu.get());
    s.menu = describe_gtk_menu(menu);
    return s;
}

// The menu stays owned by the icon and is destroyed by the next apply_menu(), so don't keep the
// pointer across a menu change.
GtkWidget* GtkTrayFacility::native_menu(std::string_view id) const {
    if (!impl_->on_gtk_thread()) return nullptr;
    auto* icon = impl_->find(id);
    return icon ? GTK_WIDGET(icon->menu.get()) : nullptr;
}

}  // namespace kesu
