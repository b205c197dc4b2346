#pragma once
// nginx (extracted into third_party/ by scripts/setup) serving a directory
// over HTTPS on 127.0.0.1, one process, with an access log that records the
// request line, the Range header and the status of every request. A test
// that needs a transfer still running parks it (an EventHold on its
// progress) instead of relying on a rate; nginx waits for a parked client.
#include "support/local_server.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kesu::test {

// Locations, each followed by "/<file name>":
//   /files       the directory `root`, Range honoured
//   /noranges    the same with Range ignored (200 with the whole file)
//   /crawl       the same at 1 MiB per second (for timing in benchmarks)
//   /page        the directory `root`/page
//   /badmagic    the directory `root`/badmagic
//   /s404 /s429 /s503   that status
//   /to-https    302 to /files on this server; /to-http: 302 to an http:// URL
class NginxServer {
public:
    NginxServer(const std::filesystem::path& work_dir, const std::filesystem::path& root,
                const std::filesystem::path& cert_dir);

    static std::filesystem::path binary();
    bool started() const { return process_.started(); }
    std::string url(std::string_view path) const;
    // One line per request: `GET <path> HTTP/1.1 "<Range or ->" <status>`.
    std::vector<std::string> access_log() const;
    void clear_access_log() const;

private:
    std::string config(const std::filesystem::path& root, const std::filesystem::path& cert_dir) const;

    std::filesystem::path work_dir_;
    int port_ = 0;
    ServerProcess process_;
};

}  // namespace kesu::test
