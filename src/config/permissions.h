#pragma once
// The window permissions: which of the shell's built-in commands
// ("plugin:<group>|<command>") a page may call. Fixed at build time; the
// application's own commands are not subject to it.
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kesu {

enum class ExecutionContext { Local, Remote };

// One grant of a command: where the calling page comes from and which
// windows (glob patterns over window labels) may call it.
struct CommandGrant {
    ExecutionContext context = ExecutionContext::Local;
    std::vector<std::string> windows;
    std::vector<std::string> webviews;
};

// A built-in group as the shell knows it: its commands and the commands
// that its "default" permission set allows.
struct PermissionManifest {
    std::string group;  // "app", "event", …; permissions are named "core:<group>:…"
    std::vector<std::string> commands;
    std::vector<std::string> default_set;
};

struct ResolvedPermissions {
    std::map<std::string, std::vector<CommandGrant>> allowed;  // keyed "plugin:<group>|<command>"
    std::map<std::string, std::vector<CommandGrant>> denied;
};

struct PermissionTables {
    std::vector<PermissionManifest> manifests;
    ResolvedPermissions resolved;
};

// The manifests of the nine built-in groups.
std::vector<PermissionManifest> builtin_manifests();

// Resolves the one capability (core:default plus core:window:allow-destroy,
// granted to the local window "main") against the manifests.
PermissionTables build_permission_tables();

struct AclError {
    enum class Kind { NotAllowed, PluginNotFound, CommandNotFound };
    Kind kind;
    std::string subject;  // the command key, or the group for PluginNotFound
    std::string display() const;
};

// Decides a call from a page. Keys without the "plugin:" prefix are the
// application's own commands and always pass.
std::expected<void, AclError> check_builtin_command(const PermissionTables& tables, std::string_view key,
                                                    std::string_view window_label, bool is_local_origin);
// The same against the build's own tables.
std::expected<void, AclError> check_builtin_command(std::string_view key, std::string_view window_label,
                                                    bool is_local_origin);

// Glob match of a window label ("*" any run, "?" one character).
bool label_matches(std::string_view pattern, std::string_view label);

}  // namespace kesu
