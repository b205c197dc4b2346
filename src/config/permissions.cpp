/*
 * Decides whether a window may call a plugin command. builtin_manifests lists the known commands
 * by group, and build_permission_tables expands the capability's permission names into grants
 * stored under keys such as "plugin:window|destroy". check_builtin_command then looks a requested
 * key up, first in the manifests to tell unknown from forbidden, then among the denials, then
 * among the grants. Being listed in a manifest does not allow a command; without a matching grant
 * the answer is a refusal. The tables are built before the first check and only read afterwards.
 */
#include "config/permissions.h"

#include <algorithm>
#include <spdlog/fmt/fmt.h>
#include <set>

namespace kesu {

namespace {

constexpr std::string_view kPluginPrefix = "plugin:";
// Used as a pattern by label_matches; it has no wildcard, so it fits only the label main_window()
// sets in app_context.cpp.
constexpr std::string_view kMainWindow = "main";

// Concatenates and sorts, but does not remove duplicates.
std::vector<std::string> join_lists(std::initializer_list<std::vector<std::string>> lists) {
    std::vector<std::string> out;
    for (const auto& l : lists) out.insert(out.end(), l.begin(), l.end());
    std::ranges::sort(out);
    return out;
}

// `defaults` are commands granted by the group's default permission, `others` are known but need a
// permission of their own. Both go into `commands`, so each default is also a known command, which
// expand relies on when it resolves the default set.
PermissionManifest manifest(std::string group, std::vector<std::string> defaults, std::vector<std::string> others = {}) {
    PermissionManifest m;
    m.group = std::move(group);
    // Has to come before the move below, which empties `defaults`.
    m.commands = join_lists({defaults, others});
    m.default_set = std::move(defaults);
    std::ranges::sort(m.default_set);
    return m;
}

// Commands are spelled with underscores and permissions with dashes: "set_icon" is granted by
// "allow-set-icon". expand converts the command and compares, instead of converting the permission
// back.
std::string dashed(std::string_view command) {
    std::string s(command);
    std::ranges::replace(s, '_', '-');
    return s;
}

// What one permission contributes.
struct PermissionEffect {
    std::vector<std::string> allow;  // command keys
    std::vector<std::string> deny;
};

// Must produce exactly the form callers pass to check_builtin_command, since the grants are found
// by comparing the whole key.
std::string command_key(std::string_view group, std::string_view command) {
    return fmt::format("{}{}|{}", kPluginPrefix, group, command);
}

// Expands a permission or permission set into the permissions it stands for.
// Known forms: "core:default", "core:<group>:default", "core:<group>:allow-x",
// "core:<group>:deny-x".
void expand(const std::vector<PermissionManifest>& manifests, std::string_view permission, PermissionEffect& out) {
    // Tested first because the rest of this name, "default", has no second colon and would be
    // dropped below.
    if (permission == "core:default") {
        for (const auto& m : manifests) expand(manifests, fmt::format("core:{}:default", m.group), out);
        return;
    }
    constexpr std::string_view core = "core:";
    if (!permission.starts_with(core)) return;
    std::string_view rest = permission.substr(core.size());
    auto colon = rest.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view group = rest.substr(0, colon);
    std::string_view name = rest.substr(colon + 1);
    auto m = std::ranges::find(manifests, group, &PermissionManifest::group);
    if (m == manifests.end()) return;
    if (name == "default") {
        // Takes the detour through the permission name so that single permissions and default sets
        // share the matching loop below.
        for (const auto& c : m->default_set) expand(manifests, fmt::format("core:{}:allow-{}", group, dashed(c)), out);
        return;
    }
    for (const auto& c : m->commands) {
        if (name == "allow-" + dashed(c)) out.allow.push_back(command_key(group, c));
        if (name == "deny-" + dashed(c)) out.deny.push_back(command_key(group, c));
    }
}

}  // namespace

// Where a group has two lists, the first is its default set and the second holds commands that
// "core:default" leaves out. Moving a command from the second to the first grants it to the main
// window. A command in neither list is reported as not found, whatever permissions exist.
std::vector<PermissionManifest> builtin_manifests() {
    std::vector<PermissionManifest> m;
    m.push_back(manifest("app",
                         {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
                          "supports_multiple_windows", "version", "shell_version"},
                         {"app_hide", "app_show", "default_window_icon", "fetch_data_store_identifiers",
                          "remove_data_store", "set_app_theme", "set_dock_visibility"}));
    m.push_back(manifest("event", {"emit", "emit_to", "listen", "unlisten"}));
    m.push_back(manifest("image", {"from_bytes", "from_path", "new", "rgba", "size"}));
    m.push_back(manifest("menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items",
                                  "new", "popup", "prepend", "remove", "remove_at", "set_accelerator",
                                  "set_as_app_menu", "set_as_help_menu_for_nsapp", "set_as_window_menu",
                                  "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
                                  "set_text", "text"}));
    m.push_back(manifest("path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
                                  "resolve_directory"}));
    m.push_back(manifest("resources", {"close"}));
    m.push_back(manifest("tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
                                  "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
                                  "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}));
    m.push_back(manifest("webview",
                         {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"},
                         {"clear_all_browsing_data", "create_webview", "create_webview_window", "print", "reparent",
                          "set_webview_auto_resize", "set_webview_background_color", "set_webview_focus",
                          "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
                          "webview_hide", "webview_show"}));
    // Most state-changing window commands are in the second list: "internal_toggle_maximize" is a
    // default, for example, while "toggle_maximize" is not.
    m.push_back(manifest(
        "window",
        {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
         "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
         "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
         "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position",
         "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"},
        {"center", "close", "create", "destroy", "hide", "maximize", "minimize", "request_user_attention",
         "set_always_on_bottom", "set_always_on_top", "set_background_color", "set_badge_count", "set_badge_label",
         "set_closable", "set_content_protected", "set_cursor_grab", "set_cursor_icon", "set_cursor_position",
         "set_cursor_visible", "set_decorations", "set_effects", "set_enabled", "set_focus", "set_focusable",
         "set_fullscreen", "set_icon", "set_ignore_cursor_events", "set_max_size", "set_maximizable",
         "set_min_size", "set_minimizable", "set_overlay_icon", "set_position", "set_progress_bar",
         "set_resizable", "set_shadow", "set_simple_fullscreen", "set_size", "set_size_constraints",
         "set_skip_taskbar", "set_theme", "set_title", "set_title_bar_style", "set_visible_on_all_workspaces",
         "show", "start_dragging", "start_resize_dragging", "toggle_maximize", "unmaximize", "unminimize"}));
    return m;
}

// Turns the capability into lookup tables. Neither of its two permissions expands to a denial, so
// `denied` stays empty until a "deny-" permission is added to the list.
PermissionTables build_permission_tables() {
    PermissionTables t;
    t.manifests = builtin_manifests();
    // The one capability: the shell's defaults, plus destroying the own window
    // (the interface's quit guard needs it).
    const std::vector<std::string> capability = {"core:default", "core:window:allow-destroy"};
    // Covers local content in the main window only. As no grant has the Remote context,
    // check_builtin_command refuses each plugin command from a remote origin.
    const CommandGrant grant{ExecutionContext::Local, {std::string(kMainWindow)}, {}};
    for (const auto& permission : capability) {
        PermissionEffect effect;
        expand(t.manifests, permission, effect);
        for (const auto& key : effect.allow) {
            auto& grants = t.resolved.allowed[key];
            // The same grant serves all permissions, so a key reached through two of them needs it
            // once.
            if (grants.empty()) grants.push_back(grant);
        }
        for (const auto& key : effect.deny) {
            auto& grants = t.resolved.denied[key];
            if (grants.empty()) grants.push_back(grant);
        }
    }
    return t;
}

// `subject` is the group name for PluginNotFound and the full command key for the other two kinds,
// as check_builtin_command fills it.
std::string AclError::display() const {
    switch (kind) {
        case Kind::NotAllowed: return fmt::format("Command {} not allowed by ACL", subject);
        case Kind::PluginNotFound: return fmt::format("plugin {} not found", subject);
        case Kind::CommandNotFound: return fmt::format("Command {} not found", subject);
    }
    // Reached only if `kind` holds a value outside the enumeration.
    return {};
}

// Compares byte by byte, so '?' stands for one byte, not one character. The whole label must be
// covered: pattern "main" does not match "main2".
bool label_matches(std::string_view pattern, std::string_view label) {
    // iterative glob with single-star backtracking
    std::size_t p = 0, l = 0, star = std::string_view::npos, mark = 0;
    while (l < label.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == label[l])) {
            ++p;
            ++l;
        } else if (p < pattern.size() && pattern[p] == '*') {
            // Remembers where the star is and lets it cover nothing at first; `mark` is the label
            // position from which the rest of the pattern is being tried.
            star = p++;
            mark = l;
        } else if (star != std::string_view::npos) {
            // On a mismatch the star takes one more byte and the rest is tried again. With "ma*n"
            // and "main", 'n' fails against 'i', so the star covers 'i' and 'n' then matches the
            // end.
            p = star + 1;
            l = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // Stars left over match the empty rest; another leftover character means the label was too
    // short.
    return p == pattern.size();
}

std::expected<void, AclError> check_builtin_command(const PermissionTables& tables, std::string_view key,
                                                    std::string_view window_label, bool is_local_origin) {
    // Keys without the plugin prefix are not governed by these tables, so success here says
    // nothing about whether such a command exists.
    if (!key.starts_with(kPluginPrefix)) return {};
    std::string_view rest = key.substr(kPluginPrefix.size());
    auto bar = rest.find('|');
    // "plugin:window|close" splits into "window" and "close". Without a bar the whole rest is the
    // group and the command is empty, which ends as CommandNotFound if the group is known.
    std::string_view group = rest.substr(0, bar);
    std::string_view command = bar == std::string_view::npos ? std::string_view{} : rest.substr(bar + 1);

    auto m = std::ranges::find(tables.manifests, group, &PermissionManifest::group);
    if (m == tables.manifests.end()) return std::unexpected(AclError{AclError::Kind::PluginNotFound, std::string(group)});
    if (std::ranges::find(m->commands, command) == m->commands.end())
        return std::unexpected(AclError{AclError::Kind::CommandNotFound, std::string(key)});

    const std::string k(key);
    // A grant counts only if its context fits the origin and at least one of its window patterns
    // fits the label. A grant with no window patterns therefore matches nothing.
    auto grants_match = [&](const std::vector<CommandGrant>& grants) {
        return std::ranges::any_of(grants, [&](const CommandGrant& g) {
            bool ctx = g.context == (is_local_origin ? ExecutionContext::Local : ExecutionContext::Remote);
            return ctx && std::ranges::any_of(g.windows, [&](const auto& w) { return label_matches(w, window_label); });
        });
    };
    // Denials are consulted before grants, so a matching denial wins even where the command is
    // also allowed.
    if (auto d = tables.resolved.denied.find(k); d != tables.resolved.denied.end() && grants_match(d->second))
        return std::unexpected(AclError{AclError::Kind::NotAllowed, k});
    if (auto a = tables.resolved.allowed.find(k); a != tables.resolved.allowed.end() && grants_match(a->second))
        return {};
    // Refusal is the default. From the main window "plugin:window|destroy" passes through its
    // explicit grant, while "plugin:window|close" is known but not granted and ends here.
    return std::unexpected(AclError{AclError::Kind::NotAllowed, k});
}

std::expected<void, AclError> check_builtin_command(std::string_view key, std::string_view window_label,
                                                    bool is_local_origin) {
    // Built on the first call and kept for the life of the program. Initialization of a local
    // static is thread-safe, and the tables are const afterwards.
    static const PermissionTables tables = build_permission_tables();
    return check_builtin_command(tables, key, window_label, is_local_origin);
}

}  // namespace kesu
