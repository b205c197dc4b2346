// The private folder of the tray's icon images, and the clean-up of the
// folders that earlier runs left behind.
#include "platform/tray_icon_internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace kesu::tray_detail {
namespace {

// The icon folders are named "kesu-ovel-tray-<pid>-XXXXXX" after the process
// that made them, so a later run can tell which ones nobody owns any more.
constexpr std::string_view kDirPrefix = "kesu-ovel-tray-";

struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, CloseDir>;

// Opens `name` under the directory `parent_fd` refers to, not following a
// symbolic link; empty when it is no directory of ours.
DirHandle open_own_dir(int parent_fd, const char* name) {
    int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return DirHandle();
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
        ::close(fd);
        return DirHandle();
    }
    DirHandle d(::fdopendir(fd));
    if (!d) ::close(fd);
    return d;
}

// The pid in a folder name of ours, when it has one.
std::optional<pid_t> owner_pid(std::string_view name) {
    if (!name.starts_with(kDirPrefix)) return std::nullopt;
    name.remove_prefix(kDirPrefix.size());
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || pid <= 0 || end == name.data() + name.size() || *end != '-') return std::nullopt;
    return pid;
}

// Removes the icon folders under `base` whose process is gone: only folders
// (not links to them) owned by this user, holding only files, whose pid names
// no running process. Anything else is left as it is.
void remove_stale_dirs(const std::filesystem::path& base) {
    DirHandle parent(::opendir(base.c_str()));
    if (!parent) return;
    const int parent_fd = ::dirfd(parent.get());
    std::vector<std::string> stale;
    while (const dirent* e = ::readdir(parent.get())) {
        auto pid = owner_pid(e->d_name);
        if (!pid || *pid == ::getpid()) continue;
        if (::kill(*pid, 0) == 0 || errno != ESRCH) continue;  // running, or not ours to judge
        stale.emplace_back(e->d_name);
    }
    for (const auto& name : stale) {
        DirHandle dir = open_own_dir(parent_fd, name.c_str());
        if (!dir) continue;
        const int fd = ::dirfd(dir.get());
        bool emptied = true;
        while (const dirent* e = ::readdir(dir.get())) {
            std::string_view entry = e->d_name;
            if (entry == "." || entry == "..") continue;
            struct stat st {};
            if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode) ||
                ::unlinkat(fd, e->d_name, 0) != 0)
                emptied = false;
        }
        if (emptied && ::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) == 0)
            lg().debug("tray: removed the icon folder {} of an earlier run", (base / name).string());
    }
}

// Where the icon folder goes: the user's runtime directory when usable, else
// the temporary directory.
std::filesystem::path icon_dir_base() {
    const char* rt = std::getenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    if (rt && *rt == '/' && std::filesystem::is_directory(rt, ec) && access(rt, W_OK | X_OK) == 0) return rt;
    return g_get_tmp_dir();
}

std::string file_stem_for(std::string_view id, std::uint64_t seq) {
    std::string s;
    for (char c : id) s += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') ? c : '_';
    return s + "-" + std::to_string(seq);
}

struct GErrorFree {
    void operator()(GError* e) const {
        if (e) g_error_free(e);
    }
};

}  // namespace

std::expected<std::filesystem::path, TrayError> IconFolder::ensure() {
    std::lock_guard lock(mu_);
    if (!dir_.empty()) return dir_;
    if (closed_) return std::unexpected(TrayError("the tray is closed"));
    const std::filesystem::path base = icon_dir_base();
    // Folders of earlier runs that ended without removing theirs.
    remove_stale_dirs(base);
    if (base != g_get_tmp_dir()) remove_stale_dirs(g_get_tmp_dir());
    std::string tmpl = (base / (std::string(kDirPrefix) + std::to_string(::getpid()) + "-XXXXXX")).string();
    if (!mkdtemp(tmpl.data()))  // mode 0700
        return std::unexpected(TrayError("could not create a private directory in " + base.string() +
                                         ": " + std::strerror(errno)));
    dir_ = tmpl;
    return dir_;
}

void IconFolder::remove() {
    std::lock_guard lock(mu_);
    closed_ = true;
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    if (ec) lg().warn("tray: could not remove the icon folder {}: {}", dir_.string(), ec.message());
}

std::expected<std::filesystem::path, TrayError> IconFolder::write_png(std::string_view id, const TrayImage& image) {
    if (image.width == 0 || image.height == 0 || image.width > 1024 || image.height > 1024 ||
        image.rgba.size() != std::size_t{image.width} * image.height * 4)
        return std::unexpected(TrayError("tray image must be RGBA with width x height x 4 bytes (got " +
                                         std::to_string(image.width) + "x" + std::to_string(image.height) +
                                         ", " + std::to_string(image.rgba.size()) + " bytes)"));
    auto d = ensure();
    if (!d) return std::unexpected(d.error());
    auto path = *d / (file_stem_for(id, file_seq_.fetch_add(1)) + ".png");
    GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
    GObjectPtr pixbuf(gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8,
                                                static_cast<int>(image.width), static_cast<int>(image.height),
                                                static_cast<int>(image.width * 4)));
    g_bytes_unref(bytes);
    GError* raw = nullptr;
    gboolean ok = gdk_pixbuf_save(GDK_PIXBUF(pixbuf.get()), path.c_str(), "png", &raw, nullptr);
    std::unique_ptr<GError, GErrorFree> err(raw);
    if (!ok)
        return std::unexpected(TrayError("could not write the tray image " + path.string() + ": " +
                                         (err ? err->message : "unknown error")));
    return path;
}

}  // namespace kesu::tray_detail
