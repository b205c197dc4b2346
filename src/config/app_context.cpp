/*
 * Assembles the start-up description of the application from build constants: its window, content
 * security policy, plugin settings, package data, a drawn icon, the embedded files and the
 * permission tables. build_app_context obtains the version first, and a version text that does not
 * parse stops it with an exception before the rest is built. parse_semver and to_string are the
 * two directions of one text format. release_channel stands apart: it takes settings of the shape
 * plugin_settings produces and derives a channel from the signing key and the identifier.
 */
#include "config/app_context.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <stdexcept>

#include "platform/log.h"
#include "platform/utf8.h"

// Set by the build (cmake/assets.cmake); a build without our signing key
// carries a "__…__" placeholder and so is no release build.
#ifndef KESU_VERSION
#error "KESU_VERSION is set by the build (cmake/app.cmake)"
#endif
#ifndef KESU_UPDATER_PUBKEY
#define KESU_UPDATER_PUBKEY "__KESU_UPDATER_PUBKEY__"
#endif
#ifndef KESU_UPDATER_HOST
#define KESU_UPDATER_HOST ""
#endif

namespace kesu {

namespace {

constexpr std::string_view kProductName = "Kesu Meetings";
constexpr std::string_view kVersion = KESU_VERSION;  // the project version, from the build
// Holds no ".dev", so release_channel given this identifier and a real key answers Prod.
constexpr std::string_view kIdentifier = "com.kesu.ovel";

// For an unsigned value from_chars accepts no sign or space, and it reports overflow past 64 bits
// through ec. It stops at the first non-digit, so the end pointer must be compared as well: "12a"
// yields 12 but leaves p short of the end and is refused. "0" passes, "01" does not.
std::optional<std::uint64_t> parse_number(std::string_view s) {
    if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// Checks dot-separated identifiers such as "rc.1". A leading, doubled or trailing dot leaves an
// empty part and fails; after a trailing dot `start` equals the size, where substr still returns
// an empty view instead of throwing.
bool valid_identifiers(std::string_view s) {
    if (s.empty()) return false;
    std::size_t start = 0;
    for (;;) {
        auto dot = s.find('.', start);
        auto part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (part.empty()) return false;
        if (!std::ranges::all_of(part, [](char c) {
                return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
            }))
            return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

SemVer build_version() {
    auto v = parse_semver(kVersion);
    if (!v) {
        log_target("kesu_ovel_lib::config").critical("config: version `{}` is not a semantic version", kVersion);
        throw std::runtime_error(fmt::format("version `{}` is not a semantic version", kVersion));
    }
    return *v;
}

WindowConfig main_window() {
    WindowConfig w;
    // The window grant in permissions.cpp names this label; if the two differ, plugin commands
    // from this window are refused.
    w.label = "main";
    w.title = std::string(kProductName);
    w.url = "index.html";
    w.width = 1024;
    w.height = 700;
    w.min_width = 640;
    w.min_height = 480;
    w.center = true;
    return w;
}

// serve_asset looks up "script-src" and "style-src" by name in a copy of this list to add nonces
// and hashes. Browsers ignore 'unsafe-inline' once the same directive carries a nonce or a hash.
Csp content_security_policy() {
    return {
        {"default-src", {"'self'"}},
        // the shell's command channel; no network host
        {"connect-src", {"ipc:", "http://ipc.localhost"}},
        {"script-src", {"'self'"}},
        {"style-src", {"'self'", "'unsafe-inline'"}},
        {"img-src", {"'self'", "data:"}},
        {"font-src", {"'self'", "data:"}},
        {"object-src", {"'none'"}},
        {"base-uri", {"'self'"}},
        {"frame-ancestors", {"'none'"}},
    };
}

nlohmann::json plugin_settings() {
    // Nothing reads "endpoints"; a build without a host names the placeholder.
    std::string host = KESU_UPDATER_HOST;
    if (host.empty()) host = "__KESU_UPDATER_HOST__";
    return {{"updater",
             {{"endpoints", nlohmann::json::array({"https://" + host + "/ovel/latest/latest.json"})},
              {"pubkey", KESU_UPDATER_PUBKEY}}}};
}

struct Point {
    double x, y;
};

// Even-odd rule: a ray runs from the point towards larger x, and each edge it crosses flips the
// answer. `j` trails `i` by one, starting at the last vertex so that the closing edge is tested
// too.
bool inside(std::span<const Point> poly, double x, double y) {
    bool in = false;
    for (std::size_t i = 0, j = poly.size() - 1; i < poly.size(); j = i++) {
        const Point& a = poly[i];
        const Point& b = poly[j];
        // The strict comparison on both ends counts a vertex shared by two edges once when the
        // outline passes through it. It also skips horizontal edges, so the division by b.y - a.y
        // never meets zero.
        if ((a.y > y) != (b.y > y) && x < (b.x - a.x) * (y - a.y) / (b.y - a.y) + a.x) in = !in;
    }
    return in;
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
    SemVer v;
    std::string_view core = text;
    // Build metadata is cut off first because it may itself contain '-': in "1.2.3+a-b" the dash
    // belongs to the build, not to a pre-release. "1.2.3-rc.1+5" gives build "5", then pre "rc.1",
    // then core "1.2.3".
    if (auto plus = core.find('+'); plus != std::string_view::npos) {
        v.build = std::string(core.substr(plus + 1));
        if (!valid_identifiers(v.build)) return std::nullopt;
        core = core.substr(0, plus);
    }
    if (auto dash = core.find('-'); dash != std::string_view::npos) {
        v.pre = std::string(core.substr(dash + 1));
        if (!valid_identifiers(v.pre)) return std::nullopt;
        core = core.substr(0, dash);
    }
    std::array<std::uint64_t*, 3> parts{&v.major, &v.minor, &v.patch};
    for (std::size_t i = 0; i < parts.size(); ++i) {
        auto dot = core.find('.');
        bool last = i + 1 == parts.size();
        if (last != (dot == std::string_view::npos)) return std::nullopt;
        auto n = parse_number(core.substr(0, dot));
        if (!n) return std::nullopt;
        *parts[i] = *n;
        if (!last) core = core.substr(dot + 1);
    }
    return v;
}

std::string to_string(const SemVer& v) {
    std::string s = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
    if (!v.pre.empty()) s += "-" + v.pre;
    if (!v.build.empty()) s += "+" + v.build;
    return s;
}

Icon default_window_icon() {
    constexpr std::uint32_t kSize = 32;
    constexpr std::array<std::uint8_t, 3> kNavy{10, 22, 40};
    // A notched arrowhead, symmetric about the diagonal, tip at the upper right.
    constexpr std::array<Point, 4> kArrow{{{26, 6}, {6, 14}, {15, 17}, {18, 26}}};
    constexpr int kSub = 4;  // 4 x 4 samples per pixel for smooth edges

    Icon icon;
    icon.width = kSize;
    icon.height = kSize;
    icon.rgba.resize(kSize * kSize * 4);
    for (std::uint32_t y = 0; y < kSize; ++y) {
        for (std::uint32_t x = 0; x < kSize; ++x) {
            // Counts how many of the pixel's 16 sample points, at offsets 0.125, 0.375, 0.625 and
            // 0.875 each way, fall inside the arrow.
            int hits = 0;
            for (int sy = 0; sy < kSub; ++sy)
                for (int sx = 0; sx < kSub; ++sx)
                    hits += inside(kArrow, x + (sx + 0.5) / kSub, y + (sy + 0.5) / kSub);
            double cover = double(hits) / (kSub * kSub);
            auto* px = &icon.rgba[(y * kSize + x) * 4];
            // Blends from navy to white by coverage, with 0.5 added so that the cast rounds. With
            // 8 of 16 hits the red channel is 10 + 245 * 0.5 + 0.5 = 133.
            for (int c = 0; c < 3; ++c) px[c] = static_cast<std::uint8_t>(kNavy[c] + (255 - kNavy[c]) * cover + 0.5);
            px[3] = 255;
        }
    }
    return icon;
}

// The pointer refers into `windows`, so it is valid only while this context lives and the vector
// is not changed.
const WindowConfig* AppContext::window(std::string_view label) const {
    auto it = std::ranges::find(windows, label, &WindowConfig::label);
    return it == windows.end() ? nullptr : &*it;
}

AppContext build_app_context() {
    const SemVer version = build_version();
    return AppContext{
        .product_name = std::string(kProductName),
        .version = version,
        .identifier = std::string(kIdentifier),
        .build = {.frontend_dist = "../dist", .dev_url = "http://localhost:1420"},
        .windows = {main_window()},
        .csp = content_security_policy(),
        .bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                         "icons/icon.ico"},
        .plugins = plugin_settings(),
        .package = {.product_name = std::string(kProductName),
                    .version = version,
                    .authors = "",
                    .description = "Kesu Meetings \u2014 privacy-first meeting transcription. Audio never touches disk.",
                    .package_name = "kesu-ovel"},
        .default_window_icon = default_window_icon(),
        .assets = AssetTable::embedded(),
        .permissions = build_permission_tables(),
    };
}

// Each step down the JSON checks the type first, so settings of another shape give no channel
// instead of an exception.
std::optional<ReleaseChannel> release_channel(const nlohmann::json& plugin_settings, std::string_view identifier) {
    if (!plugin_settings.is_object()) return std::nullopt;
    auto updater = plugin_settings.find("updater");
    if (updater == plugin_settings.end() || !updater->is_object()) return std::nullopt;
    auto pubkey = updater->find("pubkey");
    if (pubkey == updater->end() || !pubkey->is_string()) return std::nullopt;

    const std::string_view key = trim_unicode_space(pubkey->get_ref<const std::string&>());
    if (key.empty()) return std::nullopt;
    // Matches the default key defined above, whose text begins and ends with two underscores.
    if (key.size() >= 2 && key.starts_with("__") && key.ends_with("__")) return std::nullopt;

    return identifier.find(".dev") != std::string_view::npos ? ReleaseChannel::Dev : ReleaseChannel::Prod;
}

}  // namespace kesu
