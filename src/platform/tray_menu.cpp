// Tray menus: the checked menu pieces, and a menu as GTK widgets and back.
#include "platform/tray_icon_internal.h"

#include <set>

namespace kesu {
namespace tray_detail {
namespace {

// One is allocated per item and owned by its signal connection. The shared pointer keeps the
// handler alive for as long as an item can still fire.
struct ActivateData {
    std::shared_ptr<TrayMenuHandler> handler;
    std::string item_id;
};

// Called from GTK's C code, where a throw must not go: logged, and the click
// does nothing more.
void on_item_activate(GtkMenuItem*, gpointer user) noexcept {
    auto* d = static_cast<ActivateData*>(user);
    try {
        // Both a null pointer and an empty std::function are passed over; calling the latter would
        // throw.
        if (d->handler && *d->handler) (*d->handler)(d->item_id);
    } catch (...) {
        lg().error("tray: the menu item `{}` failed: {}", d->item_id, exception_text(std::current_exception()));
    }
}

// GLib runs this when the connection's closure goes away, for instance with the item, so the data
// is freed exactly once.
void free_activate_data(gpointer user, GClosure*) { delete static_cast<ActivateData*>(user); }

}  // namespace

GObjectPtr build_gtk_menu(const TrayMenu& menu, const std::shared_ptr<TrayMenuHandler>& handler) {
    GtkWidget* m = gtk_menu_new();
    // A new widget has only a floating reference. Sinking it gives us a real one, which the
    // returned GObjectPtr later drops.
    g_object_ref_sink(m);
    for (const auto& e : menu.entries) {
        GtkWidget* item = nullptr;
        if (e.kind == TrayMenuEntry::Kind::Separator) {
            item = gtk_separator_menu_item_new();
        } else {
            // plain label: no mnemonic, so no accelerator
            item = gtk_menu_item_new_with_label(e.text.c_str());
            // The widget name carries the id, which is where describe_gtk_menu finds it again.
            gtk_widget_set_name(item, e.id.c_str());
            gtk_widget_set_sensitive(item, e.enabled);
            g_signal_connect_data(item, "activate", G_CALLBACK(on_item_activate),
                                  new ActivateData{handler, e.id}, free_activate_data, GConnectFlags{});
        }
        // The menu takes over the item's floating reference, so the item needs no unref here.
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
        // Separators are tested first and their name is not read: GTK gives an unnamed widget its
        // type name, which would turn up as an id.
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
    // Only the list belongs to us; the widgets in it stay the menu's.
    g_list_free(children);
    return out;
}

}  // namespace tray_detail

using tray_detail::valid_text;

std::expected<TrayMenuEntry, TrayError> TrayFacility::new_item(std::string id, std::string text, bool enabled) {
    if (id.empty()) return std::unexpected(TrayError("a menu item needs an id"));
    // The check is given the length, so a NUL byte inside the string fails it too. GTK takes these
    // as C strings and would cut them there.
    if (!valid_text(id)) return std::unexpected(TrayError("menu item id is not valid UTF-8"));
    // The id has passed its own check by now, so it can be quoted in the message.
    if (!valid_text(text)) return std::unexpected(TrayError("text of menu item `" + id + "` is not valid UTF-8"));
    return TrayMenuEntry{TrayMenuEntry::Kind::Item, std::move(id), std::move(text), enabled};
}

std::expected<TrayMenuEntry, TrayError> TrayFacility::new_separator() {
    return TrayMenuEntry{TrayMenuEntry::Kind::Separator, {}, {}, true};
}

std::expected<TrayMenu, TrayError> TrayFacility::new_menu(std::vector<TrayMenuEntry> entries) {
    // The views point into the strings of `entries`, so that vector must stay untouched until the
    // loop is done.
    std::set<std::string_view> seen;
    for (const auto& e : entries) {
        // Separators have empty ids, so a second one would count as a duplicate.
        if (e.kind != TrayMenuEntry::Kind::Item) continue;
        if (!seen.insert(e.id).second) return std::unexpected(TrayError("duplicate menu item id `" + e.id + "`"));
    }
    return TrayMenu{std::move(entries)};
}

}  // namespace kesu
