// What the window takes from the desktop: the page's language from the locale
// variables, and the colour scheme from the XDG desktop portal.
#include "platform/shell_internal.h"

#include <cstdlib>

namespace kesu::platform {
using namespace shell_detail;

// Derives a language tag from the environment and keeps GTK's dark preference in step with the
// desktop. The colour scheme arrives asynchronously: start() asks for the session bus, subscribes
// to changes, then requests the current value. The first reply and later signals both pass through
// scheme_value() to apply_color_scheme(). The bus and portal replies carry a plain pointer to the
// ColorSchemeWatch, so a cancelled one must return before using it, and the watch must stay at one
// address.
std::optional<std::string> webview_language_from_env() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* raw = std::getenv(name);
        // Unset, empty or non-UTF-8 values fall through to the next variable. A usable one decides
        // alone: LC_ALL=C gives no language even when LANG names one.
        if (!raw || !*raw || !g_utf8_validate(raw, -1, nullptr)) continue;
        std::string_view v(raw);
        // Cuts off the encoding and modifier, so "sr_RS@latin" ends as "sr-rs" and "C.UTF-8" as
        // "c", which counts as no language. Without either mark the whole value stays.
        v = v.substr(0, v.find_first_of(".@"));
        std::string tag;
        for (char c : v) tag += c == '_' ? '-' : static_cast<char>(g_ascii_tolower(c));
        if (tag.empty() || tag == "c" || tag == "posix") return std::nullopt;
        return tag;
    }
    return std::nullopt;
}

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kPortalSettings = "org.freedesktop.portal.Settings";

// Unwraps nested variants ("Read" wraps the value twice) down to a uint32.
std::optional<std::uint32_t> scheme_value(GVariant* v) {
    // Takes a reference of its own, so each level, the first included, is released the same way
    // and the caller's value is left alone.
    GVariant* cur = g_variant_ref(v);
    while (g_variant_is_of_type(cur, G_VARIANT_TYPE_VARIANT)) {
        GVariant* inner = g_variant_get_variant(cur);
        g_variant_unref(cur);
        cur = inner;
    }
    std::optional<std::uint32_t> out;
    // Any other type gives none, and the callers then leave the current theme as it is.
    if (g_variant_is_of_type(cur, G_VARIANT_TYPE_UINT32)) out = g_variant_get_uint32(cur);
    g_variant_unref(cur);
    return out;
}

// Sets the preference on GTK's default settings object, not on a single window.
void apply_color_scheme(std::uint32_t scheme) {
    lg().debug("shell: desktop colour scheme {}", scheme);
    // 1 prefers dark; 0 (no preference) and 2 (prefers light) are light
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", scheme == 1 ? TRUE : FALSE,
                 nullptr);
}

bool cancelled(GError* err) { return err && g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED); }

// Handles the replies to both "ReadOne" and "Read"; `fallback` marks the second, so a failure
// there ends the attempt instead of asking again.
void on_scheme_read(GObject* source, GAsyncResult* res, gpointer data, bool fallback) {
    GError* err = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
    if (!reply) {
        // The cause and the message are taken out before the error is freed.
        bool was_cancelled = cancelled(err);
        std::string msg = err ? err->message : "";
        if (err) g_error_free(err);
        if (was_cancelled) return;  // the shell is gone: `data` may be too
        auto* watch = static_cast<ColorSchemeWatch*>(data);
        // Any failure other than cancellation leads to the second request, not just an unknown
        // method.
        if (!fallback) {
            // an older portal has only "Read"
            g_dbus_connection_call(
                G_DBUS_CONNECTION(source), kPortalName, kPortalPath, kPortalSettings, "Read",
                g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), nullptr, G_DBUS_CALL_FLAGS_NONE,
                -1, watch->portal_cancel.get(),
                [](GObject* s2, GAsyncResult* r2, gpointer d2) {
                    guarded("reading the colour scheme", [&] { on_scheme_read(s2, r2, d2, true); });
                }, watch);
        } else {
            lg().debug("shell: no colour scheme from the desktop portal: {}", msg);
        }
        return;
    }
    // The reply is a tuple whose first child holds the value, still wrapped in one or more
    // variants.
    GVariant* value = g_variant_get_child_value(reply, 0);
    if (auto scheme = scheme_value(value)) apply_color_scheme(*scheme);
    g_variant_unref(value);
    g_variant_unref(reply);
}

void on_setting_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                        gpointer) {
    const gchar* ns = nullptr;
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    // The type must be checked first, since g_variant_get() requires a matching format.
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(ssv)"))) return;
    // `ns` and `key` point into `params` and must not be freed; `value` is a new reference,
    // released at the end on both paths.
    g_variant_get(params, "(&s&sv)", &ns, &key, &value);
    // The subscription has no argument filter, so changes to other desktop settings arrive here
    // too.
    if (g_strcmp0(ns, "org.freedesktop.appearance") == 0 && g_strcmp0(key, "color-scheme") == 0) {
        if (auto scheme = scheme_value(value)) apply_color_scheme(*scheme);
    }
    g_variant_unref(value);
}

}  // namespace

void ColorSchemeWatch::start() {
    portal_cancel.reset(g_cancellable_new());
    // Returns at once, so building the shell does not wait for the bus; without a bus the theme
    // stays as GTK has it.
    g_bus_get(
        G_BUS_TYPE_SESSION, portal_cancel.get(),
        [](GObject*, GAsyncResult* res, gpointer data) { guarded("watching the colour scheme", [&] {
            GError* err = nullptr;
            GDBusConnection* bus = g_bus_get_finish(res, &err);
            if (!bus) {
                bool was_cancelled = cancelled(err);
                if (!was_cancelled) lg().debug("shell: no session bus for the colour scheme: {}", err->message);
                g_error_free(err);
                return;
            }
            auto* watch = static_cast<ColorSchemeWatch*>(data);
            // The watch takes over the reference from g_bus_get_finish() and releases it in its
            // destructor.
            watch->session_bus = bus;
            // Subscribed before the first read, so that a change made between the two is not
            // missed. The handler gets no user data and so does not depend on the watch.
            watch->portal_signal = g_dbus_connection_signal_subscribe(
                bus, kPortalName, kPortalSettings, "SettingChanged", kPortalPath, nullptr,
                G_DBUS_SIGNAL_FLAGS_NONE, Edge<on_setting_changed>::call, nullptr, nullptr);
            g_dbus_connection_call(bus, kPortalName, kPortalPath, kPortalSettings, "ReadOne",
                                   g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), nullptr,
                                   G_DBUS_CALL_FLAGS_NONE, -1, watch->portal_cancel.get(),
                                   [](GObject* s, GAsyncResult* r, gpointer d) {
                                       guarded("reading the colour scheme", [&] { on_scheme_read(s, r, d, false); });
                                   },
                                   watch);
        }); },
        this);
}

ColorSchemeWatch::~ColorSchemeWatch() {
    portal_cancel.reset();
    // Null when the bus never arrived, in which case there is no subscription either. The signal
    // is unsubscribed while the connection is still held.
    if (session_bus) {
        if (portal_signal) g_dbus_connection_signal_unsubscribe(session_bus, portal_signal);
        g_object_unref(session_bus);
    }
}

}  // namespace kesu::platform
