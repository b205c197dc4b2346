/*
 * Finds the user's data and config directories from the environment, with the home directory as
 * fallback, and creates directory chains closed to other users. An application's directory is the
 * user directory with its identifier appended; finding it does not create it. No path comes back
 * if neither the variable nor the home directory is absolute.
 */
#include "platform/dirs.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace kesu {
namespace {

std::optional<std::filesystem::path> home_dir() {
    if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h);
    if (struct passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir)
        return std::filesystem::path(pw->pw_dir);
    return std::nullopt;
}

std::optional<std::filesystem::path> xdg(const char* var, const char* fallback) {
    // A relative or empty value counts as unset: XDG_DATA_HOME=data leads to .local/share under
    // the home directory.
    if (const char* v = std::getenv(var); v && *v == '/') return std::filesystem::path(v);
    auto home = home_dir();
    if (!home || !home->is_absolute()) return std::nullopt;
    return *home / fallback;
}

}  // namespace

std::optional<std::filesystem::path> user_data_dir() { return xdg("XDG_DATA_HOME", ".local/share"); }
std::optional<std::filesystem::path> user_config_dir() { return xdg("XDG_CONFIG_HOME", ".config"); }

std::optional<std::filesystem::path> app_data_dir(std::string_view identifier) {
    auto d = user_data_dir();
    if (!d) return std::nullopt;
    return *d / identifier;
}

std::optional<std::filesystem::path> app_config_dir(std::string_view identifier) {
    auto d = user_config_dir();
    if (!d) return std::nullopt;
    return *d / identifier;
}

// Climbs from dir to the nearest existing ancestor, then creates the missing levels from the top
// down with mode 0700. Existing directories keep their mode.
std::expected<void, std::error_code> create_private_dirs_checked(const std::filesystem::path& dir) {
    auto fail = [](int err) { return std::unexpected(std::error_code(err, std::system_category())); };
    std::vector<std::filesystem::path> missing;
    for (auto p = dir; !p.empty(); p = p.parent_path()) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return fail(ENOTDIR);
            break;
        }
        if (errno != ENOENT) return fail(errno);
        missing.push_back(p);
        // The root is its own parent, so the climb would not end without this.
        if (p == p.parent_path()) break;
    }
    // EEXIST is accepted because another process may have made the level meanwhile; the stat below
    // still requires dir to be a directory.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return fail(errno);
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return fail(errno);
    if (!S_ISDIR(st.st_mode)) return fail(ENOTDIR);
    return {};
}

bool create_private_dirs(const std::filesystem::path& dir) { return create_private_dirs_checked(dir).has_value(); }

}  // namespace kesu
