#include "support/local_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <utility>

namespace kesu::test {

int free_port() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

bool connectable(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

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

ServerProcess::ServerProcess(const std::vector<std::string>& argv, int port) {
    pid_ = fork();
    if (pid_ == 0) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    for (int i = 0; i < 1200 && pid_ > 0; ++i) {
        if (connectable(port)) {
            started_ = true;
            break;
        }
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

ServerProcess::~ServerProcess() { stop(); }

ServerProcess::ServerProcess(ServerProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)), started_(std::exchange(o.started_, false)) {}

ServerProcess& ServerProcess::operator=(ServerProcess&& o) noexcept {
    if (this != &o) {
        stop();
        pid_ = std::exchange(o.pid_, -1);
        started_ = std::exchange(o.started_, false);
    }
    return *this;
}

void ServerProcess::stop() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    started_ = false;
}

ServerProcess start_test_http_server(int port, const std::filesystem::path& dir,
                                     const std::filesystem::path& cert_dir) {
    std::vector<std::string> argv{KESU_PYTHON3, std::string(KESU_SOURCE_DIR) + "/tests/support/misbehaving_http_server.py",
                                  std::to_string(port), dir.string()};
    if (!cert_dir.empty()) {
        argv.push_back((cert_dir / "cert.pem").string());
        argv.push_back((cert_dir / "key.pem").string());
    }
    return ServerProcess(argv, port);
}

}  // namespace kesu::test
