// The window permissions: what the page in "main" may call of the shell's
// built-in commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "config/permissions.h"

namespace kesu {
namespace {

// Built once and shared read-only by the tests below.
const PermissionTables& tables() {
    static const PermissionTables t = build_permission_tables();
    return t;
}

TEST(ConfigPermissions, CountsPerGroup) {
    struct Row {
        std::string group;
        std::size_t commands, defaults, allowed;
    };
    // Only "window" allows more than its defaults, 29 against 28. That one extra grant is the
    // difference between the totals of 92 and 93 checked at the end.
    const Row rows[] = {
        {"app", 15, 8, 8},   {"event", 4, 4, 4},       {"image", 5, 5, 5},
        {"menu", 22, 22, 22}, {"path", 8, 8, 8},       {"resources", 1, 1, 1},
        {"tray", 12, 12, 12}, {"webview", 18, 4, 4},   {"window", 78, 28, 29},
    };
    const auto& t = tables();
    // Together with the lookup of each row, equal counts mean that a group missing from this list
    // cannot go unnoticed.
    ASSERT_EQ(t.manifests.size(), std::size(rows));
    std::size_t commands = 0, defaults = 0;
    for (const auto& r : rows) {
        auto m = std::ranges::find(t.manifests, r.group, &PermissionManifest::group);
        ASSERT_NE(m, t.manifests.end()) << r.group;
        EXPECT_EQ(m->commands.size(), r.commands) << r.group;
        // A set drops duplicates, so an equal size shows that no command is listed twice in its
        // group.
        EXPECT_EQ(std::set<std::string>(m->commands.begin(), m->commands.end()).size(), r.commands) << r.group;
        EXPECT_EQ(m->default_set.size(), r.defaults) << r.group;
        // A default that is not among the group's commands could not name anything callable.
        for (const auto& d : m->default_set)
            EXPECT_NE(std::ranges::find(m->commands, d), m->commands.end()) << r.group << " default " << d;
        // The closing '|' is part of the prefix, so a group whose name merely begins the same way
        // is not counted.
        const std::string prefix = "plugin:" + r.group + "|";
        auto allowed = std::ranges::count_if(t.resolved.allowed, [&](const auto& kv) { return kv.first.starts_with(prefix); });
        EXPECT_EQ(static_cast<std::size_t>(allowed), r.allowed) << r.group;
        commands += m->commands.size();
        defaults += m->default_set.size();
    }
    EXPECT_EQ(commands, 163u);
    EXPECT_EQ(defaults, 92u);
    EXPECT_EQ(t.resolved.allowed.size(), 93u);
    EXPECT_TRUE(t.resolved.denied.empty());
}

TEST(ConfigPermissions, EveryCommandHasOneLocalGrantForMain) {
    for (const auto& [key, grants] : tables().resolved.allowed) {
        // The test stops unless there is exactly one grant, because the checks below index the
        // first element.
        ASSERT_EQ(grants.size(), 1u) << key;
        EXPECT_EQ(grants[0].context, ExecutionContext::Local) << key;
        // The list has to be exactly this one label, so a wildcard or a second window would fail.
        EXPECT_EQ(grants[0].windows, std::vector<std::string>{"main"}) << key;
        EXPECT_TRUE(grants[0].webviews.empty()) << key;
    }
}

TEST(ConfigPermissions, WindowGroupAllowsReadsDestroyAndMaximizeToggleOnly) {
    const std::set<std::string> want = {
        "activity_name", "available_monitors", "current_monitor", "cursor_position", "destroy", "get_all_windows",
        "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
        "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
        "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position",
        "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"};
    std::set<std::string> got;
    // "plugin:window|" is 14 characters long, and cutting it off leaves the bare command name.
    for (const auto& [key, grants] : tables().resolved.allowed)
        if (key.starts_with("plugin:window|")) got.insert(key.substr(14));
    // Comparing whole sets catches an extra grant as well as a missing one, which the counts alone
    // would not if one were swapped for another.
    EXPECT_EQ(got, want);
    EXPECT_TRUE(tables().resolved.allowed.contains("plugin:app|shell_version"));
}

TEST(ConfigPermissions, CallDecisions) {
    struct Case {
        std::string key;
        std::string label;
        bool local;
        std::optional<std::string> refusal;  // none: allowed
    };
    // Refusals come in three forms: an unknown group is "not found" as a plugin, an unknown
    // command is "not found" as a command, and a known command without a fitting grant is "not
    // allowed by ACL". A key with no '|' counts as an unknown command. Label and origin must both
    // fit: "main2" fails although it starts with "main".
    const Case cases[] = {
        {"plugin:event|listen", "main", true, std::nullopt},
        {"plugin:event|unlisten", "main", true, std::nullopt},
        {"plugin:window|destroy", "main", true, std::nullopt},
        {"plugin:app|version", "main", true, std::nullopt},
        {"plugin:window|close", "main", true, "Command plugin:window|close not allowed by ACL"},
        {"plugin:window|hide", "main", true, "Command plugin:window|hide not allowed by ACL"},
        {"plugin:window|set_title", "main", true, "Command plugin:window|set_title not allowed by ACL"},
        {"plugin:webview|create_webview", "main", true, "Command plugin:webview|create_webview not allowed by ACL"},
        {"plugin:app|default_window_icon", "main", true, "Command plugin:app|default_window_icon not allowed by ACL"},
        // every grant names the window "main" and a local page
        {"plugin:event|listen", "settings", true, "Command plugin:event|listen not allowed by ACL"},
        {"plugin:event|listen", "main2", true, "Command plugin:event|listen not allowed by ACL"},
        {"plugin:event|listen", "", true, "Command plugin:event|listen not allowed by ACL"},
        {"plugin:window|destroy", "main", false, "Command plugin:window|destroy not allowed by ACL"},
        // unknown groups and commands
        {"plugin:fs|read_file", "main", true, "plugin fs not found"},
        {"plugin:window|teleport", "main", true, "Command plugin:window|teleport not found"},
        {"plugin:window", "main", true, "Command plugin:window not found"},
        // the application's own commands are not subject to the table
        {"ovel_list_models", "main", true, std::nullopt},
        {"ovel_list_models", "other", false, std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = check_builtin_command(tables(), c.key, c.label, c.local);
        if (!c.refusal) {
            // The streamed message is evaluated only when the check fails, so error() is not
            // called on a successful result.
            EXPECT_TRUE(r.has_value()) << c.key << " from " << c.label << ": " << r.error().display();
        } else {
            // The test must stop here on an unexpected success, because the next line reads the
            // error.
            ASSERT_FALSE(r.has_value()) << c.key << " from " << c.label;
            EXPECT_EQ(r.error().display(), *c.refusal);
        }
    }
    // the overload the shell uses sees the same table
    EXPECT_TRUE(check_builtin_command("plugin:event|listen", "main", true).has_value());
    // One allowed and one refused command show that this overload really consults the table and
    // does not give a fixed answer.
    EXPECT_FALSE(check_builtin_command("plugin:window|close", "main", true).has_value());
}

TEST(ConfigPermissions, LabelGlob) {
    struct Case {
        std::string_view pattern, label;
        bool match;
    };
    // '*' stands for any run of characters, even none, and '?' for exactly one: "ma?n" matches
    // "main" but not "man". The pattern has to cover the whole label, so "main" rejects "mainx",
    // and an empty pattern matches only an empty label.
    const Case cases[] = {
        {"main", "main", true},   {"main", "mai", false},  {"main", "mainx", false}, {"*", "anything", true},
        {"*", "", true},          {"m*n", "main", true},   {"m*n", "mainx", false},  {"ma?n", "main", true},
        {"ma?n", "man", false},   {"*-*", "a-b-c", true},  {"", "", true},           {"", "main", false},
    };
    for (const auto& c : cases) EXPECT_EQ(label_matches(c.pattern, c.label), c.match) << c.pattern << " ~ " << c.label;
}

}  // namespace
}  // namespace kesu
