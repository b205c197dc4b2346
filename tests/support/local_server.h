#pragma once
// Servers for tests, always on 127.0.0.1: a child process ended by its pid,
// a port where nothing listens and a self-signed certificate made per run.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kesu::test {

// How long a server may take to start on a busy machine; the wait ends as
// soon as it is up, or at once when it ends instead.
inline constexpr std::chrono::seconds kServerStartLimit{120};

// Keeps loopback requests away from any proxy the environment names.
void bypass_proxies_for_loopback();

// Writes `cert.pem` and `key.pem` for 127.0.0.1 into `dir` with the openssl
// command; false when that fails.
bool make_loopback_certificate(const std::filesystem::path& dir);

// A server process; ended (SIGTERM, then waited for) when this goes.
class ServerProcess {
public:
    ServerProcess() = default;
    // Starts `argv` and waits until `ready` holds while it runs.
    ServerProcess(const std::vector<std::string>& argv, const std::function<bool()>& ready);
    // Starts `argv`, a server that binds a port of the system's choosing and
    // prints it as the first line of its standard output once it listens.
    static ServerProcess reporting_port(const std::vector<std::string>& argv);
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;
    ServerProcess(ServerProcess&& o) noexcept;
    ServerProcess& operator=(ServerProcess&& o) noexcept;

    bool started() const { return started_; }
    // The port it reported (0 when it reported none).
    int port() const { return port_; }
    // True once it has ended (reaped).
    bool ended();
    void stop();

private:
    pid_t spawn(const std::vector<std::string>& argv, int out_fd);

    pid_t pid_ = -1;
    bool started_ = false;
    int port_ = 0;
};

// A loopback port where nothing listens (held bound, never listening), so
// connecting to it is refused.
class DeadPort {
public:
    DeadPort();
    ~DeadPort();
    DeadPort(const DeadPort&) = delete;
    DeadPort& operator=(const DeadPort&) = delete;
    int port() const { return port_; }
    std::string host() const;

private:
    int fd_ = -1;
    int port_ = 0;
};

// The Python server of tests/support/misbehaving_http_server.py, over TLS
// when a certificate directory is given.
ServerProcess start_test_http_server(const std::filesystem::path& dir, const std::filesystem::path& cert_dir = {});

}  // namespace kesu::test
