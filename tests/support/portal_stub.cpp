/*
 * Serves one desktop setting over D-Bus from inside the test process, on a bus daemon the process
 * starts for itself. start() connects, registers the object and then claims the name, so a client
 * that finds the name also finds the object behind it. GDBus passes the stub's address to the
 * handlers, which read scheme_ from it; set_color_scheme() changes that field and broadcasts the
 * signal. The private bus must be set up before start(), because GLib keeps the session connection
 * it made first.
 */
#include "support/portal_stub.h"

#include "support/helper_daemon.h"

#include <cstdlib>

namespace kesu::test {

namespace {

constexpr const char* kXml = R"(<node>
  <interface name="org.freedesktop.portal.Settings">
    <method name="ReadOne"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
    <method name="Read"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
    <signal name="SettingChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)";

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
             GDBusMethodInvocation* call, gpointer data) {
    auto* self = static_cast<PortalStub*>(data);
    const gchar* ns = nullptr;
    const gchar* key = nullptr;
    // GDBus has checked the arguments against kXml before this call, so two strings are certain.
    // With "&s" they point into params: they must not be freed or kept.
    g_variant_get(params, "(&s&s)", &ns, &key);
    if (g_strcmp0(ns, "org.freedesktop.appearance") != 0 || g_strcmp0(key, "color-scheme") != 0) {
        g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.portal.Error.NotFound", "no such setting");
        return;
    }
    // With scheme 1, "ReadOne" answers a variant holding uint32 1 and "Read" a variant holding a
    // variant holding uint32 1. Each new variant is floating and is taken over by the one around
    // it, so nothing is unreferenced here.
    GVariant* value = g_variant_new_uint32(self->color_scheme());
    // "Read" wraps the value in one more variant, as the portal does
    if (g_strcmp0(method, "Read") == 0) value = g_variant_new_variant(value);
    g_dbus_method_invocation_return_value(call, g_variant_new("(v)", value));
}

GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**, gpointer) {
    // The property name is not looked at, as kXml declares just one.
    return g_variant_new_uint32(2);
}

const GDBusInterfaceVTable kVtable = {on_call, on_property, nullptr, {}};

}  // namespace

std::expected<void, std::string> use_private_session_bus() {
    // Started once per process; a failed start is remembered too, so later calls return the same
    // error without another try.
    static const HelperDaemon bus({"dbus-daemon", "--session", "--nofork", "--print-address=3"});
    if (!bus.error().empty()) return std::unexpected(bus.error());
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.ready_line().c_str(), 1);
    return {};
}

std::expected<std::unique_ptr<PortalStub>, std::string> PortalStub::start(std::uint32_t color_scheme) {
    // On the heap from the start, since the callbacks keep this address. Every early return below
    // runs the destructor, which releases only what has been set by then.
    std::unique_ptr<PortalStub> self(new PortalStub());
    self->scheme_ = color_scheme;
    GError* err = nullptr;
    self->bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!self->bus_) {
        std::string msg = err ? err->message : "no session bus";
        if (err) g_error_free(err);
        return std::unexpected(msg);
    }
    self->info_ = g_dbus_node_info_new_for_xml(kXml, nullptr);
    self->object_ = g_dbus_connection_register_object(self->bus_, "/org/freedesktop/portal/desktop",
                                                      self->info_->interfaces[0], &kVtable, self.get(), nullptr,
                                                      &err);
    if (!self->object_) {
        std::string msg = err ? err->message : "cannot register";
        if (err) g_error_free(err);
        return std::unexpected(msg);
    }
    // The first callback reports the name as acquired, the second as lost or refused. Both set
    // name_known_, so a refusal ends the wait below at once instead of running into the time-out.
    self->owner_ = g_bus_own_name_on_connection(
        self->bus_, "org.freedesktop.portal.Desktop", G_BUS_NAME_OWNER_FLAGS_REPLACE,
        [](GDBusConnection*, const gchar*, gpointer p) {
            auto* stub = static_cast<PortalStub*>(p);
            stub->name_known_ = stub->name_owned_ = true;
        },
        [](GDBusConnection*, const gchar*, gpointer p) {
            auto* stub = static_cast<PortalStub*>(p);
            stub->name_known_ = true;
            stub->name_owned_ = false;
        },
        self.get(), nullptr);
    // Sleeps in the main loop until the bus answers: a spinning wait would
    // take the CPU the bus and GDBus's own thread need to answer. The
    // time-out only turns a hang into a failure.
    bool gave_up = false;
    const guint guard = g_timeout_add_seconds(
        120,
        [](gpointer p) -> gboolean {
            *static_cast<bool*>(p) = true;
            return G_SOURCE_REMOVE;
        },
        &gave_up);
    while (!self->name_known_ && !gave_up) g_main_context_iteration(nullptr, TRUE);
    // A guard that fired has removed itself, and removing it twice would make GLib complain. One
    // that has not fired must go, as it points at a local variable.
    if (!gave_up) g_source_remove(guard);
    if (!self->name_owned_) return std::unexpected(std::string("could not own the portal's name on the session bus"));
    return self;
}

PortalStub::~PortalStub() {
    // The name goes first, then the object, and the connection last because unregistering still
    // uses it.
    if (owner_) g_bus_unown_name(owner_);
    if (object_) g_dbus_connection_unregister_object(bus_, object_);
    if (info_) g_dbus_node_info_unref(info_);
    if (bus_) g_object_unref(bus_);
}

void PortalStub::set_color_scheme(std::uint32_t color_scheme) {
    // Stored before the signal goes out, so a client that reads back on hearing it gets the new
    // value.
    scheme_ = color_scheme;
    g_dbus_connection_emit_signal(bus_, nullptr, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
                                  "SettingChanged",
                                  g_variant_new("(ssv)", "org.freedesktop.appearance", "color-scheme",
                                                g_variant_new_uint32(color_scheme)),
                                  nullptr);
}

}  // namespace kesu::test
