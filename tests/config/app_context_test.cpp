// The application configuration: version, window, security policy, icon,
// update settings and the release-channel decision.
#include <gtest/gtest.h>

#include "config/app_context.h"

namespace kesu {
namespace {

// The context is built on the first call and then shared by the tests as a const object, so no
// test can alter what a later one sees.
const AppContext& context() {
    static const AppContext ctx = build_app_context();
    return ctx;
}

TEST(ConfigContext, IdentityAndPackage) {
    const auto& c = context();
    EXPECT_EQ(c.product_name, "Kesu Meetings");
    EXPECT_EQ(c.identifier, "com.kesu.ovel");
    // The extra parentheses are needed: the preprocessor would otherwise take the commas inside
    // the braces as separators between macro arguments.
    EXPECT_EQ(c.version, (SemVer{1, 25, 0, "", ""}));
    EXPECT_EQ(c.package.version, c.version);
    EXPECT_EQ(c.package.product_name, "Kesu Meetings");
    EXPECT_EQ(c.package.package_name, "kesu-ovel");
    EXPECT_EQ(c.package.authors, "");
    // size() counts bytes, so the em dash searched for below accounts for three of the 80.
    EXPECT_EQ(c.package.description.size(), 80u);
    EXPECT_NE(c.package.description.find("\xE2\x80\x94"), std::string::npos);  // em dash
    EXPECT_EQ(c.build.frontend_dist, "../dist");
    EXPECT_EQ(c.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                        "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"}));
}

TEST(ConfigContext, SemverParsing) {
    // Rejected rows cover one rule each: too few or too many numbers, a leading zero, a non-digit,
    // an empty pre-release after '-', an empty part between dots, a sign, and a number too large
    // for 64 bits.
    struct Case {
        std::string_view text;
        std::optional<SemVer> want;
    };
    const Case cases[] = {
        {"1.25.0", SemVer{1, 25, 0, "", ""}},
        {"0.0.1", SemVer{0, 0, 1, "", ""}},
        {"2.1.3-rc.1+build.5", SemVer{2, 1, 3, "rc.1", "build.5"}},
        {"1.2.3+meta", SemVer{1, 2, 3, "", "meta"}},
        {"", std::nullopt},
        {"1.2", std::nullopt},
        {"1.2.3.4", std::nullopt},
        {"01.2.3", std::nullopt},
        {"1.x.3", std::nullopt},
        {"1.2.3-", std::nullopt},
        {"1.2.3-a..b", std::nullopt},
        {"-1.2.3", std::nullopt},
        {"99999999999999999999.0.0", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_semver(c.text), c.want) << c.text;
        if (c.want) {
            EXPECT_EQ(to_string(*c.want), c.text);  // the text reads back
        }
    }
}

TEST(ConfigContext, MainWindowDefinition) {
    const auto& c = context();
    ASSERT_EQ(c.windows.size(), 1u);
    const WindowConfig* w = c.window("main");
    // The test stops here on a null pointer, since the checks below dereference w. A label with no
    // window gives null rather than some default window.
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(c.window("settings"), nullptr);
    EXPECT_EQ(w->title, "Kesu Meetings");
    EXPECT_EQ(w->url, "index.html");
    EXPECT_EQ(w->width, 1024);
    EXPECT_EQ(w->height, 700);
    EXPECT_EQ(w->min_width, 640);
    EXPECT_EQ(w->min_height, 480);
    EXPECT_FALSE(w->max_width.has_value());
    EXPECT_FALSE(w->max_height.has_value());
    // With no fixed position set, centring decides where the window opens.
    EXPECT_FALSE(w->x.has_value());
    EXPECT_FALSE(w->y.has_value());
    EXPECT_TRUE(w->center);
    EXPECT_TRUE(w->resizable && w->maximizable && w->minimizable && w->closable);
    EXPECT_TRUE(w->visible && w->decorations && w->focus);
    EXPECT_FALSE(w->fullscreen || w->maximized || w->transparent || w->always_on_top || w->skip_taskbar ||
                 w->incognito || w->zoom_hotkeys_enabled || w->content_protected);
}

TEST(ConfigContext, RebuiltContextGivesTheSameWindow) {
    // the tray re-creates a closed window from a fresh read of the definition
    AppContext again = build_app_context();
    // Both pointers refer to windows owned by their contexts, so "again" has to stay in scope
    // until the comparison is done.
    const WindowConfig* a = context().window("main");
    const WindowConfig* b = again.window("main");
    ASSERT_TRUE(a && b);
    // std::tie compares the values field by field, as the two pointers themselves necessarily
    // differ.
    EXPECT_EQ(std::tie(a->title, a->width, a->height, a->min_width, a->min_height),
              std::tie(b->title, b->width, b->height, b->min_width, b->min_height));
}

TEST(ConfigContext, SecurityPolicyText) {
    const auto& c = context();
    const std::string text = serialize_csp(c.csp);
    EXPECT_EQ(text,
              "default-src 'self'; connect-src ipc: http://ipc.localhost; script-src 'self'; "
              "style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self' data:; "
              "object-src 'none'; base-uri 'self'; frame-ancestors 'none'");
    EXPECT_EQ(text.size(), 215u);
    // The names are collected in stored order. This pins the order in the policy itself, apart
    // from how the serialiser prints it.
    std::vector<std::string> order;
    for (const auto& d : c.csp) order.push_back(d.name);
    EXPECT_EQ(order, (std::vector<std::string>{"default-src", "connect-src", "script-src", "style-src", "img-src",
                                               "font-src", "object-src", "base-uri", "frame-ancestors"}));
}

TEST(ConfigContext, DefaultWindowIcon) {
    const Icon& icon = context().default_window_icon;
    ASSERT_EQ(icon.width, 32u);
    ASSERT_EQ(icon.height, 32u);
    ASSERT_EQ(icon.rgba.size(), 4096u);
    // Pixels are stored row by row with four bytes each. For (22, 9) the offset is (9 * 32 + 22) *
    // 4 = 1240.
    auto px = [&](int x, int y) { return &icon.rgba[(y * 32 + x) * 4]; };
    // sx and sy add up the coordinates of the white pixels and n counts them, so the divisions
    // below give their centre of mass.
    double sx = 0, sy = 0, n = 0;
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            const auto* p = px(x, y);
            EXPECT_EQ(p[3], 255) << x << "," << y;
            // Only pure white counts, so blended edge pixels do not pull on the centre.
            if (p[0] == 255 && p[1] == 255 && p[2] == 255) sx += x, sy += y, ++n;
        }
    }
    // navy corners, a solid white arrowhead whose mass sits up and to the right
    for (auto [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}}) {
        EXPECT_EQ(px(x, y)[0], 10);
        EXPECT_EQ(px(x, y)[1], 22);
        EXPECT_EQ(px(x, y)[2], 40);
    }
    // Stopping here when too little white is found also keeps the divisions below from dividing by
    // zero.
    ASSERT_GT(n, 60);
    // Columns run from 0 to 31, so 15.5 is the middle. Rows are counted downwards, which is why
    // "up" means a smaller y.
    EXPECT_GT(sx / n, 15.5);
    EXPECT_LT(sy / n, 16.5);
    // the tip is the white pixel farthest up-right
    EXPECT_EQ(px(22, 9)[0], 255);
    // This point is the tip with x and y swapped. Its red value is that of the corners, so a
    // transposed icon would fail.
    EXPECT_EQ(px(9, 22)[0], 10);
}

TEST(ConfigContext, UpdaterSettings) {
    const auto& p = context().plugins;
    ASSERT_TRUE(p.is_object());
    // Exact sizes make an added plugin or updater key fail the test, not just a missing one.
    ASSERT_EQ(p.size(), 1u);
    const auto& u = p.at("updater");
    ASSERT_TRUE(u.is_object());
    ASSERT_EQ(u.size(), 2u);
    ASSERT_TRUE(u.at("endpoints").is_array());
    ASSERT_EQ(u.at("endpoints").size(), 1u);
    const std::string endpoint = u.at("endpoints")[0].get<std::string>();
    EXPECT_TRUE(endpoint.starts_with("https://"));
    EXPECT_TRUE(endpoint.ends_with("/ovel/latest/latest.json"));
    // Only the type is checked, because a build without a signing key carries a placeholder string
    // here.
    EXPECT_TRUE(u.at("pubkey").is_string());
}

TEST(ConfigContext, ReleaseChannelDecision) {
    using nlohmann::json;
    const std::string key(152, 'A');  // shape of a real key; its value is never read
    // Wraps a value of any JSON type as {"updater": {"pubkey": k}}, so the rows can also pass a
    // number.
    auto with_key = [](json k) { return json{{"updater", {{"pubkey", std::move(k)}}}}; };
    struct Case {
        const char* name;
        json settings;
        std::string identifier;
        std::optional<ReleaseChannel> want;
    };
    // The rows show that surrounding white space does not count, and that a text which both starts
    // and ends with two underscores means no key. In "__" and "___" the two ends overlap and still
    // count as a placeholder, while "_" and "__abc" pass as keys. The identifier picks Dev or Prod
    // once a key is there.
    const Case cases[] = {
        {"no settings", json(), "com.kesu.ovel", std::nullopt},
        {"no updater", json::object({{"other", json::object()}}), "com.kesu.ovel", std::nullopt},
        {"updater not an object", json{{"updater", "x"}}, "com.kesu.ovel", std::nullopt},
        {"no pubkey", json{{"updater", {{"endpoints", json::array()}}}}, "com.kesu.ovel", std::nullopt},
        {"pubkey a number", with_key(42), "com.kesu.ovel", std::nullopt},
        {"pubkey only spaces", with_key("   \t "), "com.kesu.ovel", std::nullopt},
        {"placeholder", with_key("__KESU_UPDATER_PUBKEY__"), "com.kesu.ovel", std::nullopt},
        {"padded placeholder", with_key("  __K__\n"), "com.kesu.ovel", std::nullopt},
        {"two underscores", with_key("__"), "com.kesu.ovel", std::nullopt},
        {"three underscores", with_key("___"), "com.kesu.ovel", std::nullopt},
        {"one underscore", with_key("_"), "com.kesu.ovel", ReleaseChannel::Prod},
        {"leading underscores only", with_key("__abc"), "com.kesu.ovel", ReleaseChannel::Prod},
        {"real key", with_key(key), "com.kesu.ovel", ReleaseChannel::Prod},
        {"padded real key", with_key(" " + key + " "), "com.kesu.ovel", ReleaseChannel::Prod},
        {"dev identifier", with_key(key), "com.kesu.ovel.dev", ReleaseChannel::Dev},
    };
    for (const auto& c : cases) EXPECT_EQ(release_channel(c.settings, c.identifier), c.want) << c.name;
}

TEST(ConfigContext, BuildWithoutSigningKeyHasNoChannel) {
    const auto& c = context();
    // The const operator[] of nlohmann::json cannot insert a missing key, so both keys must exist
    // before this line.
    const std::string key = c.plugins["updater"]["pubkey"].get<std::string>();
    // Either kind of build passes, as long as the decision agrees with the key that was built in.
    if (key.starts_with("__") && key.ends_with("__")) {
        EXPECT_EQ(release_channel(c.plugins, c.identifier), std::nullopt);
    } else {
        EXPECT_EQ(release_channel(c.plugins, c.identifier), ReleaseChannel::Prod);
    }
}

TEST(ConfigContext, CarriesAssetsAndPermissions) {
    const auto& c = context();
    // These totals are pinned in the asset and permission tests too, so a change to the embedded
    // data has to be followed there.
    EXPECT_EQ(c.assets.entries().size(), 5u);
    EXPECT_EQ(c.assets.hashes().size(), 3u);
    EXPECT_EQ(c.permissions.resolved.allowed.size(), 93u);
}

}  // namespace
}  // namespace kesu
