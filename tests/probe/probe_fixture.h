#pragma once
// Shared pieces of the probe tests: a fake kernel tree, inventories built by
// hand, and a whole application without a window whose models dir holds the
// generated minimal Whisper model under the catalogue id "tiny".
#include "support/test_runtime.h"
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "ipc/commands.h"
#include "probe/fingerprint.h"
#include "probe/runner.h"
#include "probe/sysinfo.h"
#include "session/session_fixture.h"
#include "support/alsa_fixture.h"
#include "support/whisper_model.h"

namespace kesu::test {

// A temporary tree standing in for "/".
class FakeRoot {
public:
    const std::filesystem::path& path() const { return dir_.path(); }
    void write(const std::string& absolute, std::string_view content) const {
        const auto p = dir_.path() / std::filesystem::path(absolute).relative_path();
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
    }
    SysinfoSources sources() const {
        SysinfoSources s;
        s.root = dir_.path();
        return s;
    }

private:
    TempDir dir_;
};

// A TCP socket bound to a free loopback port; listening with `backlog` unless none.
struct Loopback {
    int fd = -1;
    std::uint16_t port = 0;
    explicit Loopback(std::optional<int> backlog) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        if (backlog) {
            EXPECT_EQ(::listen(fd, *backlog), 0);
        }
    }
    ~Loopback() { ::close(fd); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/models"; }
};

// The inventory of the fingerprint's golden value.
inline MachineInventory golden_inventory() {
    MachineInventory inv;
    inv.os_version = Reading<std::string>::estimated("6.1.0", "w");
    inv.chip = Reading<std::string>::unavailable("no chip");
    inv.physical_cores = Reading<std::uint32_t>::estimated(4, "w");
    inv.performance_cores = Reading<std::uint32_t>::unavailable("p");
    inv.logical_cpus = Reading<std::uint32_t>::measured(8);
    inv.installed_ram_bytes = Reading<std::uint64_t>::estimated(17179869184ull, "w");
    inv.memory_pressure = Reading<MemoryPressure>::estimated(MemoryPressure::Normal, "w");
    inv.load_average = Reading<LoadAverage>::estimated({1, 1, 1}, "w");
    inv.gpu_name = Reading<std::string>::unavailable("g");
    inv.gpu_cores = Reading<std::uint32_t>::unavailable("g");
    inv.gpu_free_vram_bytes = Reading<std::uint64_t>::unavailable("v");
    inv.isa = Reading<std::vector<std::string>>::measured({"avx", "avx2"});
    inv.free_disk_bytes = Reading<std::uint64_t>::estimated(40000000000ull, "w");
    return inv;
}

// A models dir with the minimal model as "ggml-tiny.bin", once per binary.
inline const std::filesystem::path& probe_models_dir() {
    struct Dir {
        std::filesystem::path dir =
            std::filesystem::temp_directory_path() / ("kesu-probe-models-" + std::to_string(::getpid()));
        Dir() {
            std::filesystem::create_directories(dir);
            write_whisper_model(dir / "ggml-tiny.bin", WhisperModelShape::minimal(), 7);
        }
        ~Dir() {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    };
    static const Dir d;
    return d.dir;
}

// A short quiet-wait for real runs: a real 5 s / 300 s wait could last five
// minutes on a loaded machine.
inline QuietPolicy short_policy() {
    QuietPolicy p;
    p.interval = std::chrono::milliseconds(100);
    p.give_up = std::chrono::seconds(1);
    return p;
}

// A quiet-wait that lasts until the run is stopped: its one sleep is ten
// minutes, far past the time a test takes to act on it, so a test acting on
// a run in its quiet-wait never races the wait's end.
inline QuietPolicy held_quiet_wait() {
    QuietPolicy p;
    p.interval = std::chrono::minutes(10);
    p.give_up = std::chrono::minutes(10);
    return p;
}

// A sample above the CPU ceiling: the wait does not end on quiet.
inline QuietSample loud_sample() {
    QuietSample s;
    s.busy = Reading<double>::estimated(0.9, "w");
    s.memory_pressure = Reading<MemoryPressure>::unavailable("u");
    return s;
}

// A probe in the quiet-wait until it is stopped; a test that leaves early
// stops it, so the harness's join does not wait the quiet-wait out.
class HeldProbe {
public:
    explicit HeldProbe(AppHandle& app) : app_(app) {
        app.state->probe.settings.policy = held_quiet_wait();
        app.state->probe.settings.sampler = [] { return loud_sample(); };
    }
    ~HeldProbe() { app_.state->stopping.store(true); }
    HeldProbe(const HeldProbe&) = delete;
    HeldProbe& operator=(const HeldProbe&) = delete;

private:
    AppHandle& app_;
};

// An application for probe runs: its own models dir (copied from the
// minimal one), data dir and event record.
class ProbeApp {
public:
    explicit ProbeApp(std::filesystem::path models_dir = probe_models_dir()) {
        auto state = std::make_shared<OvelState>();
        state->models_dir = std::move(models_dir);
        state->app_data_dir = data_dir_.path();
        state->store = std::string("not opened in probe tests");
        state->probe.settings.policy = short_policy();
        app.state = state;
        app.emit = [events = events_](std::string_view name, const Json& payload) -> std::expected<void, std::string> {
            events->record(name, payload);
            return {};
        };
    }
    ~ProbeApp() {
        // A run still going would outlive the state it was given a copy of;
        // end it and wait for its flag.
        app.state->stopping.store(true);
        app.state->probe.stop.store(true);
        EXPECT_TRUE(wait_idle());
    }
    ProbeApp(const ProbeApp&) = delete;
    ProbeApp& operator=(const ProbeApp&) = delete;

    ProbeState& probe() { return app.state->probe; }
    EventLog& events() { return *events_; }
    CommandResult run(std::string_view cmd, const nlohmann::json& args = nlohmann::json::object()) {
        return run_command(app, cmd, args);
    }
    CommandResult start(const std::string& id) { return run("ovel_start_probe", {{"modelId", id}}); }

    // Phase texts of the progress events so far.
    std::vector<std::string> phases() const {
        std::vector<std::string> out;
        for (auto& p : events_->payloads("ovel://probe-progress")) out.push_back(p["phase"].get<std::string>());
        return out;
    }
    std::vector<Json> progress() const { return events_->payloads("ovel://probe-progress"); }

    // Waits for a run to end (the running flag clear). The machine may be
    // busy, so the limit is generous, yet below the test's time-out, so a run
    // that never ends is reported with the phases it went through.
    ::testing::AssertionResult wait_idle(std::chrono::seconds limit = kRunLimit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (app.state->probe.running.load()) {
            if (std::chrono::steady_clock::now() > until)
                return ::testing::AssertionFailure() << "the probe run did not end in " << limit.count()
                                                     << " s; its phases: " << ::testing::PrintToString(phases());
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return ::testing::AssertionSuccess();
    }
    // Waits until an event with this phase arrived `count` times.
    ::testing::AssertionResult wait_phase(std::string_view phase, std::size_t count = 1,
                                          std::chrono::seconds limit = kRunLimit) {
        if (events_->wait_until(
                [&](const std::vector<Event>& es) {
                    return static_cast<std::size_t>(std::ranges::count_if(es, [&](const Event& e) {
                               return e.name == "ovel://probe-progress" && e.payload["phase"] == phase;
                           })) >= count;
                },
                limit))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "no " << count << " \"" << phase << "\" phases in " << limit.count()
                                             << " s; the phases: " << ::testing::PrintToString(phases());
    }
    static constexpr std::chrono::seconds kRunLimit{480};

    // installed before anything posts to it; joined after the app is done
    test::TestRuntime runtime_;
    AppHandle app;

private:
    TempDir data_dir_;
    std::shared_ptr<EventLog> events_ = std::make_shared<EventLog>();
};

}  // namespace kesu::test
