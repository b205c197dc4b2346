#pragma once
// A stand-in for the desktop portal's settings on the tests' private session
// bus: owns "org.freedesktop.portal.Desktop", answers the appearance's
// "color-scheme" (0 no preference, 1 dark, 2 light) and announces changes.
// Main thread; the main loop must run for it to answer.
#include <gio/gio.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace kesu::test {

// Points DBUS_SESSION_BUS_ADDRESS at a session bus of this process's own
// (started at the first call, ended when the process exits), so tests that
// run side by side never answer each other's calls. Call before anything in
// the process connects to the session bus.
std::expected<void, std::string> use_private_session_bus();

class PortalStub {
public:
    static std::expected<std::unique_ptr<PortalStub>, std::string> start(std::uint32_t color_scheme);
    ~PortalStub();
    PortalStub(const PortalStub&) = delete;
    PortalStub& operator=(const PortalStub&) = delete;

    // Changes the value and emits "SettingChanged".
    void set_color_scheme(std::uint32_t color_scheme);
    std::uint32_t color_scheme() const { return scheme_; }

private:
    PortalStub() = default;
    GDBusConnection* bus_ = nullptr;
    GDBusNodeInfo* info_ = nullptr;
    guint object_ = 0;
    guint owner_ = 0;
    std::uint32_t scheme_ = 0;
    bool name_known_ = false;
    bool name_owned_ = false;
};

}  // namespace kesu::test
