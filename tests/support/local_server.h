#pragma once
// Servers for tests, always on 127.0.0.1: a child process ended by its pid,
// free ports and a self-signed certificate made per run.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace kesu::test {

int free_port();
bool connectable(int port);

// Keeps loopback requests away from any proxy the environment names.
void bypass_proxies_for_loopback();

// Writes `cert.pem` and `key.pem` for 127.0.0.1 into `dir` with the openssl
// command; false when that fails.
bool make_loopback_certificate(const std::filesystem::path& dir);

// A server process that listens on `port`; ended (SIGTERM, then waited for)
// when this goes.
class ServerProcess {
public:
    ServerProcess() = default;
    ServerProcess(const std::vector<std::string>& argv, int port);
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;
    ServerProcess(ServerProcess&& o) noexcept;
    ServerProcess& operator=(ServerProcess&& o) noexcept;

    // True once the port accepts connections (waits up to a generous limit).
    bool started() const { return started_; }
    void stop();

private:
    pid_t pid_ = -1;
    bool started_ = false;
};

// The Python server of tests/support/misbehaving_http_server.py, over TLS
// when a certificate directory is given.
ServerProcess start_test_http_server(int port, const std::filesystem::path& dir,
                                     const std::filesystem::path& cert_dir = {});

}  // namespace kesu::test
