/*
 * Builds the costly parts once for the suite, namely the certificate, the served files and both
 * servers, and gives each test a models directory, app state and event log of its own. A test
 * points `downloads.base_url` at a server location, runs `download`, then compares the recorded
 * events, the access log and the files with the source model. Events can arrive from other
 * threads, so the log is read and written under its mutex. At the end the stop flag is set and the
 * probe waited for before the test's directory is removed.
 */
#pragma once
// Downloads against real servers on 127.0.0.1: nginx over HTTPS and the
// Python test server over TLS, both with a certificate made for this run,
// serving a generated model of the tiny shape. Commands go through the real
// dispatcher; events are recorded.
#include "ipc/commands.h"
#include "models/download.h"
#include "ipc/download_command.h"
#include "models/manager.h"
#include "platform/http.h"
#include "support/local_server.h"
#include "support/nginx_server.h"
#include "support/poll.h"
#include "support/whisper_model.h"

#include <fmt/format.h>
#include "support/test_runtime.h"
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kesu::test {

namespace fs = std::filesystem;

// What one "ovel://model-progress" event said.
struct SeenProgress {
    std::string model_id;
    std::string phase;
    std::uint64_t downloaded = 0;
    // Empty when the event carried a null total, that is when the length is unknown.
    std::optional<std::uint64_t> total;
    // In the order they were sent. This works because the payload is an `ordered_json`; a plain
    // `json` object would give them sorted.
    std::vector<std::string> keys;
};

struct ProgressLog {
    // Guards both vectors below.
    std::mutex mu;
    std::vector<SeenProgress> events;
    std::vector<std::string> other_names;
};

// A low-speed limit far out of reach: neither a busy machine nor a parked
// transfer is "too slow"; the test of that limit sets its own.
inline constexpr long kNeverTooSlow = 3600;

class DownloadTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        bypass_proxies_for_loopback();
        std::string tmpl = (fs::temp_directory_path() / "kesu-dl-XXXXXX").string();
        // `mkdtemp` writes the final name over the X's in place, so it needs a mutable buffer, and
        // `tmpl` is the real path only after this call.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        shared_ = new Shared;
        shared_->dir = tmpl;
        const fs::path root = shared_->dir / "root";
        fs::create_directories(root / "page");
        fs::create_directories(root / "badmagic");
        ASSERT_TRUE(make_loopback_certificate(shared_->dir));
        write_whisper_model(root / "ggml-tiny.bin", WhisperModelShape::tiny(), 7);
        // A second model id with the same bytes and no second copy on disk, so two different
        // models can be downloaded side by side and both compared with `source()`.
        fs::create_hard_link(root / "ggml-tiny.bin", root / "ggml-tiny-q5_1.bin");
        shared_->model_len = fs::file_size(root / "ggml-tiny.bin");
        // Exactly 600 bytes: 27 of opening tags, 558 of filler and 15 of closing tags with the
        // newline. A test expects that number in the validation message.
        std::ofstream(root / "page" / "ggml-tiny.bin") << "<!DOCTYPE html><html><body>" << std::string(558, 'x')
                                                         << "</body></html>\n";
        {
            std::ofstream(root / "badmagic" / "ggml-tiny.bin", std::ios::binary) << "<html>\n";
            // Grows the file with zero bytes to the length of the real model, so the size check
            // passes and only the magic number can fail. The stream above is a temporary and has
            // already closed, so its bytes are in place.
            fs::resize_file(root / "badmagic" / "ggml-tiny.bin", shared_->model_len);
        }
        shared_->nginx = std::make_unique<NginxServer>(shared_->dir / "nginx", root, shared_->dir);
        shared_->python = std::make_unique<ServerProcess>(start_test_http_server(root, shared_->dir));
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        // The error code overload does not throw, so a failed removal still lets the servers be
        // destroyed below.
        fs::remove_all(shared_->dir, ec);
        delete shared_;
        shared_ = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(shared_->nginx->started()) << "nginx did not start (run scripts/setup)";
        ASSERT_TRUE(shared_->python->started()) << "the Python test server did not start";
        // One nginx serves the whole suite, and tests compare its log with exact lists, so
        // requests of earlier tests must go first.
        clear_access_log();
        std::string tmpl = (fs::temp_directory_path() / "kesu-models-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        data_dir_ = tmpl;
        auto state = std::make_shared<OvelState>();
        // Only named here, not created: tests check that a refused download leaves no such
        // directory behind.
        state->models_dir = data_dir_ / "models";
        auto client = HttpClient::create();
        ASSERT_TRUE(client);
        state->http_client = *client;
        state->downloads.base_url = nginx_base("/files");
        // The server's own self-signed certificate serves as the trusted authority. With this
        // cleared, the download fails on the certificate.
        state->downloads.ca_file = (shared_->dir / "cert.pem").string();
        state->downloads.low_speed_seconds = kNeverTooSlow;
        // a successful download starts the probe: keep its quiet-wait short
        state->probe.settings.policy.interval = std::chrono::milliseconds(10);
        state->probe.settings.policy.give_up = std::chrono::milliseconds(100);
        app.state = state;
        // The lambda holds its own share of the log, so a late event still has a live object to
        // write to.
        app.emit = [log = log_](std::string_view name, const nlohmann::ordered_json& payload)
            -> std::expected<void, std::string> {
            std::lock_guard lk(log->mu);
            if (name != kModelProgressEvent) {
                // a probe event carries its phase, so a test can count runs
                log->other_names.emplace_back(payload.contains("phase") ? fmt::format("{}:{}", name, payload.value("phase", ""))
                                                                        : std::string(name));
                return {};
            }
            SeenProgress p;
            for (auto it = payload.begin(); it != payload.end(); ++it) p.keys.push_back(it.key());
            p.model_id = payload.value("modelId", "");
            p.phase = payload.value("phase", "");
            // The typed zero makes `value` return 64 bits; a plain 0 would make it an `int`.
            p.downloaded = payload.value("downloadedBytes", std::uint64_t{0});
            // An unknown length is sent as null, so the key must be present in either case: a
            // const json object may not be indexed by a key it lacks.
            if (!payload["totalBytes"].is_null()) p.total = payload["totalBytes"].get<std::uint64_t>();
            log->events.push_back(std::move(p));
            return {};
        };
    }
    void TearDown() override {
        // a probe started by a download must end before its files go
        app.state->stopping.store(true);
        wait_for_probe_to_end();
        std::error_code ec;
        fs::remove_all(data_dir_, ec);
    }

    static std::uint64_t model_len() { return shared_->model_len; }
    static fs::path source() { return shared_->dir / "root" / "ggml-tiny.bin"; }
    static std::string nginx_base(std::string_view location) { return shared_->nginx->url(location); }
    static std::string python_base(std::string_view kind) {
        return "https://127.0.0.1:" + std::to_string(shared_->python->port()) + std::string(kind);
    }
    static std::vector<std::string> access_log() { return shared_->nginx->access_log(); }
    static void clear_access_log() { shared_->nginx->clear_access_log(); }

    // Read from the state on each call, so a test that changes `models_dir` moves the final and
    // partial paths with it.
    fs::path models_dir() const { return app.state->models_dir; }
    fs::path final_path(std::string_view file = "ggml-tiny.bin") const { return models_dir() / file; }
    fs::path part_path(std::string_view file = "ggml-tiny.bin") const {
        // Appended to the whole name, giving `ggml-tiny.bin.part`; the `.bin` is not replaced.
        return models_dir() / (std::string(file) + ".part");
    }

    // The command's own progress callback, emitting into the recorder.
    ProgressCallback on_progress(std::string id = "tiny") const { return on_model_progress(app, std::move(id)); }

    // Returns only once the command has answered. A test that needs a download in flight runs this
    // on another thread.
    CommandResult download(const nlohmann::json& id) {
        return run_command(app, "ovel_download_model", nlohmann::json{{"modelId", id}});
    }
    std::vector<SeenProgress> events() const {
        // Returns a copy taken under the lock, so a test can walk it while further events arrive.
        std::lock_guard lk(log_->mu);
        return log_->events;
    }
    // Waits on the run itself (a busy machine makes it slow), not a short deadline.
    void wait_for_probe_to_end() const {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(5);
        while (app.state->probe.running.load() && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Looks at the flag again, because the loop also ends at the time limit. The check is not
        // fatal, so `TearDown` goes on to remove the files.
        EXPECT_FALSE(app.state->probe.running.load()) << "the probe run did not end";
    }
    std::vector<std::string> other_events() const {
        std::lock_guard lk(log_->mu);
        return log_->other_names;
    }
    void clear_events() {
        std::lock_guard lk(log_->mu);
        // Leaves `other_names` alone, so probe events are counted over the whole test.
        log_->events.clear();
    }

    // The first `n` bytes of the source as a .part (or final) file.
    void write_prefix(const fs::path& path, std::uint64_t n) const {
        fs::create_directories(path.parent_path());
        std::ifstream in(source(), std::ios::binary);
        // `n` must not exceed the source's length: the string keeps its size, and what the read
        // did not fill would be written as zero bytes. The whole length is allowed and is used to
        // provoke a 416.
        std::string head(n, '\0');
        in.read(head.data(), static_cast<std::streamsize>(n));
        std::ofstream(path, std::ios::binary | std::ios::trunc) << head;
    }
    static bool same_bytes(const fs::path& a, const fs::path& b) {
        std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
        std::vector<char> bx(1 << 20), by(1 << 20);
        for (;;) {
            x.read(bx.data(), static_cast<std::streamsize>(bx.size()));
            y.read(by.data(), static_cast<std::streamsize>(by.size()));
            // `gcount` gives what the last read really delivered, so a short final chunk is
            // compared only up to its end and files of different length differ here.
            if (x.gcount() != y.gcount()) return false;
            if (!std::equal(bx.begin(), bx.begin() + x.gcount(), by.begin())) return false;
            // Both counts are equal by now, so zero means both files ended together. Two files of
            // 2.5 MiB take reads of 1, 1, 0.5 and 0 MiB.
            if (x.gcount() == 0) return true;
        }
    }
    static std::string file_bytes(const fs::path& p) {
        // A file that cannot be opened gives an empty string, so tests check existence separately
        // where it matters.
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    bool registered(const std::string& id) const {
        // Downloads change this set from their own threads, so it is read under its mutex.
        std::lock_guard lk(app.state->active_downloads.mu);
        return app.state->active_downloads.ids.contains(id);
    }

    // installed before anything posts to it; joined after the app is done
    test::TestRuntime runtime_;
    AppHandle app;

private:
    struct Shared {
        fs::path dir;
        std::uint64_t model_len = 0;
        std::unique_ptr<NginxServer> nginx;
        std::unique_ptr<ServerProcess> python;
    };
    // A pointer, so the servers live exactly from suite setup to suite teardown and do not wait
    // for static destruction at exit.
    static inline Shared* shared_ = nullptr;
    fs::path data_dir_;
    std::shared_ptr<ProgressLog> log_ = std::make_shared<ProgressLog>();
};

}  // namespace kesu::test
