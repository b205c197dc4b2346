#pragma once
// Everything the window shell is given about the application before its event
// loop starts. Built once at start-up from constants of this build.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/assets.h"
#include "config/permissions.h"

namespace kesu {

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre;    // pre-release, empty when none
    std::string build;  // build metadata, empty when none
    bool operator==(const SemVer&) const = default;
};

// "MAJOR.MINOR.PATCH[-PRE][+BUILD]"; numbers without leading zeros.
std::optional<SemVer> parse_semver(std::string_view text);
// The text `parse_semver` reads.
std::string to_string(const SemVer& v);

struct BuildSettings {
    std::string frontend_dist;  // the front end's output, relative to the configuration
    std::string dev_url;        // recorded only; never contacted
};

struct WindowConfig {
    std::string label;
    std::string title;
    std::string url;  // a path inside our asset scheme
    int width = 800;
    int height = 600;
    std::optional<int> min_width;
    std::optional<int> min_height;
    std::optional<int> max_width;
    std::optional<int> max_height;
    std::optional<int> x;
    std::optional<int> y;
    bool center = false;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool focus = true;
    bool focusable = true;
    bool visible = true;
    bool decorations = true;
    bool shadow = true;
    bool fullscreen = false;
    bool maximized = false;
    bool transparent = false;
    bool always_on_top = false;
    bool always_on_bottom = false;
    bool visible_on_all_workspaces = false;
    bool content_protected = false;
    bool skip_taskbar = false;
    bool incognito = false;
    bool zoom_hotkeys_enabled = false;
};

struct PackageInfo {
    std::string product_name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string package_name;
};

struct Icon {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;  // row by row from the top left
};

struct AppContext {
    std::string product_name;
    SemVer version;
    std::string identifier;
    BuildSettings build;
    std::vector<WindowConfig> windows;
    Csp csp;
    std::vector<std::string> bundle_icons;
    nlohmann::json plugins;  // plugin name -> settings
    PackageInfo package;
    Icon default_window_icon;
    AssetTable assets;
    PermissionTables permissions;

    // The definition labelled `label`, or none.
    const WindowConfig* window(std::string_view label) const;
};

AppContext build_app_context();

// The 32 x 32 window icon: a white arrowhead pointing up-right on navy.
Icon default_window_icon();

enum class ReleaseChannel { Prod, Dev };

// A release build carries a real update-signing key; without one (absent,
// not a text, blank, or a "__…__" placeholder) there is no channel.
std::optional<ReleaseChannel> release_channel(const nlohmann::json& plugin_settings, std::string_view identifier);

}  // namespace kesu
