/*
 * Starts and ends server processes for tests, and makes the certificates and the dead port they
 * need. A ServerProcess owns one child through pid_: spawn() starts it, ended() reaps it without
 * waiting, and stop() ends it and waits. Startup is judged either by a caller's condition or by a
 * port number read from the child's standard output. A pid_ of -1 means there is nothing to signal
 * or reap.
 */
#include "support/local_server.h"

#include "support/poll.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <utility>

namespace kesu::test {

// Both spellings are set because some clients read only one of them.
void bypass_proxies_for_loopback() {
    setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    setenv("no_proxy", "127.0.0.1,localhost", 1);
}

bool make_loopback_certificate(const std::filesystem::path& dir) {
    const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
                            "-addext subjectAltName=IP:127.0.0.1 -keyout '" +
                            (dir / "key.pem").string() + "' -out '" + (dir / "cert.pem").string() +
                            "' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0 && std::filesystem::exists(dir / "cert.pem");
}

pid_t ServerProcess::spawn(const std::vector<std::string>& argv, int out_fd) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // The copy on standard output loses close-on-exec and survives the exec, while the pipe's
        // own descriptors close there.
        if (out_fd >= 0) dup2(out_fd, STDOUT_FILENO);
        execvp(args[0], args.data());
        // _exit skips the exit handlers and stdio buffers the child copied from the test process.
        _exit(127);
    }
    return pid;
}

ServerProcess::ServerProcess(const std::vector<std::string>& argv, const std::function<bool()>& ready) {
    pid_ = spawn(argv, -1);
    if (pid_ <= 0) return;
    // A server that dies also ends the poll, so ended() is asked once more to tell that from being
    // ready.
    started_ = poll_until([&] { return ready() || ended(); }, kServerStartLimit) && !ended();
}

ServerProcess ServerProcess::reporting_port(const std::vector<std::string>& argv) {
    ServerProcess p;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return p;
    p.pid_ = p.spawn(argv, out[1]);
    // The child now holds the writing end, so its exit shows up as end of file instead of a wait
    // to the deadline.
    close(out[1]);
    // the first line, or nothing when the server ends first
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + kServerStartLimit;
    while (p.pid_ > 0 && line.find('\n') == std::string::npos) {
        // Worked out again each round, so interrupted polls and partial reads do not stretch the
        // total limit.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd pfd{out[0], POLLIN, 0};
        const int n = ::poll(&pfd, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        char buf[64];
        const ssize_t got = read(out[0], buf, sizeof buf);
        if (got <= 0) break;
        line.append(buf, static_cast<std::size_t>(got));
    }
    close(out[0]);
    // The newline proves the number is whole: a read that got only 80 of 8080 is not taken for a
    // port.
    if (line.find('\n') != std::string::npos) p.port_ = std::atoi(line.c_str());
    p.started_ = p.port_ > 0 && !p.ended();
    return p;
}

bool ServerProcess::ended() {
    // Once reaped, the pid may be reused by the system, so it is forgotten here and stop() cannot
    // signal a stranger.
    if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
    return pid_ <= 0;
}

ServerProcess::~ServerProcess() { stop(); }

// The source is left with pid_ -1, so its destructor does not end the child that moved here.
ServerProcess::ServerProcess(ServerProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)), started_(std::exchange(o.started_, false)), port_(std::exchange(o.port_, 0)) {}

ServerProcess& ServerProcess::operator=(ServerProcess&& o) noexcept {
    if (this != &o) {
        // The child owned so far is ended before its pid is overwritten.
        stop();
        pid_ = std::exchange(o.pid_, -1);
        started_ = std::exchange(o.started_, false);
        port_ = std::exchange(o.port_, 0);
    }
    return *this;
}

// Blocks until the child has exited. A second call does nothing, and port_ keeps its value.
void ServerProcess::stop() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    started_ = false;
}

ServerProcess start_test_http_server(const std::filesystem::path& dir, const std::filesystem::path& cert_dir) {
    std::vector<std::string> argv{KESU_PYTHON3, std::string(KESU_SOURCE_DIR) + "/tests/support/misbehaving_http_server.py",
                                  dir.string()};
    if (!cert_dir.empty()) {
        argv.push_back((cert_dir / "cert.pem").string());
        argv.push_back((cert_dir / "key.pem").string());
    }
    return ServerProcess::reporting_port(argv);
}

DeadPort::DeadPort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0 in this address, which lets the kernel choose a free one; getsockname below
    // reads back which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        throw std::runtime_error("could not bind a loopback port");
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
}

DeadPort::~DeadPort() {
    if (fd_ >= 0) close(fd_);
}

std::string DeadPort::host() const { return "127.0.0.1:" + std::to_string(port_); }

}  // namespace kesu::test
