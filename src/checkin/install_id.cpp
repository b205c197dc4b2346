#include "checkin/install_id.h"

#include "platform/dirs.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <sstream>

namespace kesu {
namespace {

std::string trim_lower(std::string s) {
    auto not_space = [](unsigned char c) { return !std::isspace(c); };
    s.erase(s.begin(), std::find_if(s.begin(), s.end(), not_space));
    s.erase(std::find_if(s.rbegin(), s.rend(), not_space).base(), s.end());
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The id kept in `file`, trimmed and lower-cased, when it is a valid one.
std::optional<std::string> read_valid_id(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    // an id is ASCII, so no UTF-8 check is needed beyond the shape test
    auto id = trim_lower(ss.str());
    if (!is_valid_install_id(id)) return std::nullopt;
    return id;
}

}  // namespace

bool is_valid_install_id(std::string_view s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? s[i] != '-' : std::string_view("0123456789abcdef").find(s[i]) == std::string_view::npos)
            return false;
    }
    return true;
}

std::optional<std::string> read_or_create_install_id(const std::filesystem::path& config_dir) {
    auto file = config_dir / "install-id";
    if (auto id = read_valid_id(file)) return id;
    if (sodium_init() < 0) return std::nullopt;
    unsigned char b[16];
    randombytes_buf(b, sizeof b);
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    static constexpr char hex[] = "0123456789abcdef";
    std::string id;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
        id += hex[b[i] >> 4];
        id += hex[b[i] & 15];
    }
    if (!create_private_dirs(config_dir)) return std::nullopt;

    // Written whole under a temporary name, then published: link() takes the
    // name only when it is absent, so of two first callers the first wins and
    // the other answers the winner's id.
    std::string tmp = (config_dir / "install-id.XXXXXX").string();
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    bool ok = write_all(fd, id);
    ok = (::close(fd) == 0) && ok;
    if (ok && ::link(tmp.c_str(), file.c_str()) == 0) {
        ::unlink(tmp.c_str());
        return id;
    }
    if (ok && errno == EEXIST) {
        if (auto winner = read_valid_id(file)) {
            ::unlink(tmp.c_str());
            return winner;
        }
        // an invalid file is replaced
        if (::rename(tmp.c_str(), file.c_str()) == 0) return id;
    }
    ::unlink(tmp.c_str());
    return std::nullopt;
}

}  // namespace kesu
