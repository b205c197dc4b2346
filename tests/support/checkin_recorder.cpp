/*
 * Runs a Python HTTPS server as a child process and reads back the requests it logged. The
 * constructor picks a certificate, makes a private directory and starts the server with a record
 * file in it. The two processes share nothing but that file, one JSON event per line: requests()
 * parses it afresh at each call, and wait_for() polls requests() until enough has arrived. Nothing
 * is cached here, so a caller holds a snapshot.
 */
#include "support/checkin_recorder.h"
#include "support/temp_dir.h"

#include <nlohmann/json.hpp>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace kesu::test {
namespace {

// mkdtemp replaces the X's in place, so it needs a writable string. The caller has to remove the
// directory.
fs::path make_temp_dir(const char* prefix) {
    std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    return tmpl;
}

}  // namespace

const fs::path& loopback_cert_dir(int which) {
    struct Certs {
        fs::path dir = make_temp_dir("kesu-cert");
        // Members initialise in declaration order, so `dir` has to stay above `dirs`, which reads
        // it.
        std::array<fs::path, 2> dirs{dir / "0", dir / "1"};
        Certs() {
            for (auto& d : dirs) {
                fs::create_directories(d);
                if (!make_loopback_certificate(d)) {
                    fs::remove_all(dir);  // the destructor does not run for a throwing constructor
                    throw std::runtime_error("openssl could not make a test certificate");
                }
            }
        }
        ~Certs() { fs::remove_all(dir); }
    };
    // Built at the first call and removed at process exit. When the constructor throws, the next
    // call tries again.
    static Certs certs;
    // at() throws for anything but 0 and 1; a negative value turns into a huge index.
    return certs.dirs.at(static_cast<std::size_t>(which));
}

double monotonic_now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    // Equal sizes are checked first because the view need not end in a null byte. The first match
    // wins when a header is repeated.
    for (const auto& [k, v] : headers)
        if (k.size() == name.size() && strncasecmp(k.c_str(), name.data(), name.size()) == 0) return v;
    return std::nullopt;
}

CheckinRecorder::CheckinRecorder(RecorderOptions o) {
    bypass_proxies_for_loopback();
    const fs::path& cert = loopback_cert_dir(o.cert);
    dir_ = make_temp_dir("kesu-recorder");
    std::vector<std::string> argv{KESU_PYTHON3,
                                  std::string(KESU_SOURCE_DIR) + "/tests/support/checkin_recorder.py",
                                  "--cert", (cert / "cert.pem").string(), "--key", (cert / "key.pem").string(),
                                  "--record", (dir_ / "record.jsonl").string(),
                                  "--status", std::to_string(o.status),
                                  "--mode",
                                  o.mode == RecorderOptions::Mode::StallBody ? "stall"
                                  : o.mode == RecorderOptions::Mode::Silent  ? "silent"
                                                                             : "answer"};
    if (!o.location.empty()) {
        argv.push_back("--location");
        argv.push_back(o.location);
    }
    server_ = ServerProcess::reporting_port(argv);
    if (!server_.started()) throw std::runtime_error("the check-in recorder did not start");
}

CheckinRecorder::~CheckinRecorder() {
    // The server writes into dir_, so it has to be gone before the directory is.
    server_.stop();
    // The error code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

std::string CheckinRecorder::host() const { return "127.0.0.1:" + std::to_string(server_.port()); }

std::vector<RecordedRequest> CheckinRecorder::requests() const {
    std::vector<RecordedRequest> out;
    std::istringstream lines(read_file(dir_ / "record.jsonl"));
    // Index of the oldest request without an answer: after request, request, answer it is 1, and
    // only out[0] carries a time.
    std::size_t answered = 0;
    for (std::string line; std::getline(lines, line);) {
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_discarded()) continue;  // a line still being written
        if (j["event"] == "request") {
            RecordedRequest r;
            r.path = j["path"];
            for (auto& h : j["headers"]) r.headers.emplace_back(h[0], h[1]);
            out.push_back(std::move(r));
        } else if (answered < out.size()) {
            // answers come in arrival order: the check-in sends one request at a time
            out[answered++].answered = j["at"].get<double>();
        }
    }
    return out;
}

std::vector<RecordedRequest> CheckinRecorder::wait_for(std::size_t n, bool answered, std::chrono::seconds limit) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto r = requests();
        // Answers fill the list from the front, so an answered r[n - 1] means the earlier ones are
        // answered too. The n == 0 test keeps n - 1 from wrapping.
        bool done = r.size() >= n && (!answered || (n == 0 || r[n - 1].answered));
        if (done || std::chrono::steady_clock::now() > deadline) return r;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace kesu::test
