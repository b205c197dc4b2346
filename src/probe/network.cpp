/*
 * Tests whether a host can be reached by opening one TCP connection and timing it, then closing it
 * without sending anything. check_network drives the rest: host_port_of cuts host and port out of
 * the URL, the resolver turns the host into numeric addresses, and connect_once dials the first of
 * them. Failures travel back as text, and check_network puts a prefix in front to show which stage
 * failed. No state is kept between calls.
 */
#include "probe/network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace kesu {
namespace {

// One owner for a socket.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    // Copying is deleted because two owners would close the same descriptor number twice, and the
    // second close could hit an unrelated file opened in between.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        // The -1 makes a second reset, or the destructor after a reset, do nothing.
        fd_ = -1;
    }

private:
    int fd_;
};

// Lower-cases the first letter because the text is placed after a prefix such as "no route: ".
std::string os_error_text(int err) {
    if (err == ETIMEDOUT) return "connection timed out";
    char buf[256];
    // This form of strerror_r returns a pointer that may refer to a static string instead of buf,
    // so the result is read through s.
    const char* s = strerror_r(err, buf, sizeof buf);
    std::string text = s ? s : "unknown error";
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

// Succeeds once the TCP handshake is done. The socket is closed on every return path by Fd.
std::expected<void, std::string> connect_once(const ResolvedAddress& addr, std::uint16_t port) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (addr.family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        if (inet_pton(AF_INET6, addr.address.c_str(), &a->sin6_addr) != 1) return std::unexpected("bad address");
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        if (inet_pton(AF_INET, addr.address.c_str(), &a->sin_addr) != 1) return std::unexpected("bad address");
        len = sizeof *a;
    }
    // A non-blocking socket lets connect return at once, so that kConnectTimeout sets the limit
    // and not the much longer system one.
    Fd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return std::unexpected(os_error_text(errno));
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) == 0) return {};
    if (errno != EINPROGRESS) return std::unexpected(os_error_text(errno));
    pollfd p{fd.get(), POLLOUT, 0};
    // The deadline is fixed before the loop, so a poll restarted after a signal waits only for the
    // time that is left.
    const auto deadline = std::chrono::steady_clock::now() + kConnectTimeout;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Less than one whole millisecond left counts as a timeout. A negative value must not
        // reach poll, which would then wait without limit.
        if (left.count() <= 0) return std::unexpected(os_error_text(ETIMEDOUT));
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return std::unexpected(os_error_text(errno));
        if (r == 0) return std::unexpected(os_error_text(ETIMEDOUT));
        break;
    }
    int err = 0;
    socklen_t el = sizeof err;
    // A socket also becomes writable when the connection fails, so poll alone proves nothing.
    // SO_ERROR holds the real outcome, for example ECONNREFUSED.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &el) != 0) return std::unexpected(os_error_text(errno));
    if (err != 0) return std::unexpected(os_error_text(err));
    return {};
}

}  // namespace

// Narrows the view step by step: "u@host:8443/x" becomes "u@host:8443", then "host:8443", then
// host "host" and port 8443.
std::optional<HostPort> host_port_of(std::string_view url) {
    if (auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
    // The path, query and fragment go before the search for '@', so an '@' in a path is not taken
    // for the end of user information.
    url = url.substr(0, url.find_first_of("/?#"));
    if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
    HostPort hp;
    std::string_view port;
    // A bracketed IPv6 host contains colons of its own, so only a colon after the closing bracket
    // starts a port.
    if (url.starts_with('[')) {
        const auto close = url.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        hp.host = std::string(url.substr(1, close - 1));
        std::string_view rest = url.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            port = rest.substr(1);
        }
    } else {
        const auto colon = url.rfind(':');
        hp.host = std::string(url.substr(0, colon));
        if (colon != std::string_view::npos) port = url.substr(colon + 1);
    }
    if (hp.host.empty()) return std::nullopt;
    // An empty port, as in "host:", keeps the default of 443.
    if (!port.empty()) {
        unsigned value = 0;
        auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        // The end pointer check rejects trailing characters such as "80x". The value is parsed as
        // unsigned, so 65536 is seen as too large before the cast could wrap it to 0.
        if (ec != std::errc{} || ptr != port.data() + port.size() || value == 0 || value > 65535) return std::nullopt;
        hp.port = static_cast<std::uint16_t>(value);
    }
    return hp;
}

std::expected<std::vector<ResolvedAddress>, std::string> resolve_host(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type getaddrinfo would list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0) return std::unexpected(std::string(rc == EAI_SYSTEM ? os_error_text(errno) : gai_strerror(rc)));
    // Ownership starts only after the error return, since res holds a list only on success.
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> owned(res, ::freeaddrinfo);
    std::vector<ResolvedAddress> out;
    for (auto* a = res; a; a = a->ai_next) {
        char buf[INET6_ADDRSTRLEN] = {};
        const void* src = a->ai_family == AF_INET6 ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr)
                                                   : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr);
        if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
        if (inet_ntop(a->ai_family, src, buf, sizeof buf)) out.push_back({a->ai_family, buf});
    }
    return out;
}

std::expected<std::chrono::nanoseconds, std::string> check_network(const std::string& base_url,
                                                                   const ProbeResolver& resolver) {
    if (base_url.empty()) return std::unexpected(std::string("no model download host is configured"));
    auto hp = host_port_of(base_url);
    if (!hp) return std::unexpected(std::string("the name could not be resolved: the model host URL names no host"));
    // Name lookup happens before the clock starts, so the reported time covers the connection
    // alone.
    auto addrs = resolver ? resolver(hp->host) : resolve_host(hp->host);
    if (!addrs) return std::unexpected("the name could not be resolved: " + addrs.error());
    // An empty list is a separate failure and must be caught before front() is used.
    if (addrs->empty()) return std::unexpected(std::string("the name resolved to no address"));
    const auto start = std::chrono::steady_clock::now();
    if (auto c = connect_once(addrs->front(), hp->port); !c) return std::unexpected("no route: " + c.error());
    const auto elapsed = std::chrono::steady_clock::now() - start;
    return std::max(std::chrono::nanoseconds(0), std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed));
}

std::string measure_upload() {
    return "nothing in this release uploads a meeting: transcripts stay on this machine, so timing an upload would "
           "spend the user's connection and data allowance for a figure that nothing ever uses.";
}

}  // namespace kesu
