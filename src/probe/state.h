#pragma once
// What the rest of the program sees of the capability probe: its phase, the
// verdict of the last run and their JSON, held in the application state.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/heavy_work.h"
#include "platform/messages.h"
#include "probe/profile.h"
#include "probe/sysinfo.h"

namespace kesu {

namespace phase {
struct Idle {};
struct ReadingMachine {};
struct WaitingForQuiet { std::uint64_t waited_ms = 0; };
struct Measuring { std::uint32_t pass = 0; std::uint32_t of = 0; };
struct CheckingNetwork {};
struct Done {};
struct Failed { std::string why; };
}  // namespace phase
using ProbePhase = std::variant<phase::Idle, phase::ReadingMachine, phase::WaitingForQuiet, phase::Measuring,
                                phase::CheckingNetwork, phase::Done, phase::Failed>;

struct LoudCpu {
    double busy = 0;  // NaN: no sample behind it
    double ceiling = 0;
};
struct LoudMemory {
    MemoryPressure pressure = MemoryPressure::Normal;
};
using LoudSignal = std::variant<LoudCpu, LoudMemory>;

struct QuietConditions {
    enum class Kind { Quiet, UnderLoad, Unknown };
    Kind kind = Kind::Unknown;
    std::uint64_t waited_ms = 0;
    std::vector<LoudSignal> signals;  // UnderLoad
    std::string why;                  // Unknown
};

struct PassTimings {
    double median_rtf = 0;
    double worst_rtf = 0;
    double best_rtf = 0;
    std::uint32_t timed_passes = 3;
    std::uint64_t cold_pass_ms = 0;
    double audio_seconds = 30.0;
    bool is_upper_bound = true;
};

struct MeetingProjection {
    double meeting_seconds = 0;
    double lag_seconds = 0;  // may be infinite
    double peak_backlog_audio_seconds = 0;
    std::uint64_t peak_backlog_bytes = 0;
    bool reaches_design_backlog_cap = false;
    bool lag_exceeds_the_meeting = false;
};

struct SustainVerdict {
    double rtf = 0;
    double speech_ratio = 0.7;
    double sustain = 0;
    std::string outcome;  // "stalled", "falls_behind", "keeps_up_exactly", "keeps_up"
    std::vector<MeetingProjection> meetings;
};

struct UploadMeasure {
    std::uint64_t bytes = 0;
    std::uint64_t elapsed_ms = 0;
};

struct NetworkCheck {
    enum class Kind { Online, Offline, NotMeasured };
    Kind kind = Kind::NotMeasured;
    std::uint64_t rtt_ms = 0;             // Online
    std::optional<UploadMeasure> upload;  // Online
    std::string why;                      // Offline, NotMeasured
};

struct ProbeVerdict {
    std::uint32_t probe_version = 1;
    std::string hardware_fingerprint;
    std::string model_id;
    std::uint64_t measured_at_ms = 0;
    MachineInventory inventory;
    MachineBucket bucket;
    QuietConditions conditions;
    std::optional<PassTimings> passes;
    std::optional<SustainVerdict> projection_median;
    std::optional<SustainVerdict> projection_worst;
    NetworkCheck network;
    bool is_upper_bound = true;
    bool speech_ratio_is_estimated = true;
};

// How long to wait for a quiet machine before measuring.
struct QuietPolicy {
    std::chrono::nanoseconds interval = std::chrono::seconds(5);
    std::chrono::nanoseconds give_up = std::chrono::seconds(300);
    double cpu_ceiling = 0.35;
    std::uint32_t quiet_samples = 3;
};
inline constexpr std::uint32_t kQuietSampleCap = 10000;

// Sleeps for the duration unless `stopped` turns true first; false when it did.
using ProbeSleeper = std::function<bool(std::chrono::nanoseconds, const std::function<bool()>& stopped)>;

// Resolves a host to its first TCP address (as text) or an error text.
struct ResolvedAddress {
    int family = 0;
    std::string address;
};
using ProbeResolver = std::function<std::expected<std::vector<ResolvedAddress>, std::string>(const std::string& host)>;

// What a run uses from outside; the defaults are the product's, tests replace them.
struct ProbeSettings {
    QuietPolicy policy;
    std::function<QuietSample()> sampler;  // empty: sample_quietness()
    ProbeSleeper sleeper;                  // empty: the monotonic clock
    ProbeResolver resolver;                // empty: the system resolver
    // The model download host's base URL; empty: none configured.
    std::string model_base_url;
};

struct ProbeState {
    std::mutex phase_mu;
    ProbePhase phase = phase::Idle{};
    std::mutex verdict_mu;
    std::optional<ProbeVerdict> verdict;
    std::atomic<bool> running{false};
    // Set by a session start: the run stops and stores nothing.
    std::atomic<bool> stop{false};
    // Read by each run when it starts; set before any request.
    ProbeSettings settings;
};

// The program's state as the probe sees it: references into the state that
// the composition owns (the handle keeps it alive).
struct ProbeServices {
    const std::filesystem::path& models_dir;
    const std::filesystem::path& app_data_dir;
    ProbeState& probe;
    const std::atomic<bool>& stopping;
    const HeavyWorkGate& heavy_work;
};

// What a probe request and its run hold.
struct ProbeHandle {
    std::shared_ptr<ProbeServices> state;
    EventEmitter emit;

    std::expected<void, std::string> emit_event(std::string_view name, const nlohmann::ordered_json& payload) const {
        return emit_through(emit, name, payload);
    }
};

// ---- JSON --------------------------------------------------------------------------
using OrderedJson = nlohmann::ordered_json;

OrderedJson probe_phase_json(const ProbePhase& p);
void serialize_probe_phase(OrderedJson& obj, const ProbePhase& p);
void serialize_text_reading(OrderedJson& obj, std::string_view key, const Reading<std::string>& r);
void serialize_count_reading(OrderedJson& obj, std::string_view key, const Reading<std::uint32_t>& r);
void serialize_byte_size_reading(OrderedJson& obj, std::string_view key, const Reading<std::uint64_t>& r);
void serialize_memory_pressure_reading(OrderedJson& obj, const Reading<MemoryPressure>& r);
void serialize_load_average_reading(OrderedJson& obj, const Reading<LoadAverage>& r);
void serialize_isa_reading(OrderedJson& obj, const Reading<std::vector<std::string>>& r);
void serialize_memory_band(OrderedJson& obj, std::string_view key, MemoryBand band);
void serialize_bucket_reasons(OrderedJson& obj, const std::vector<BucketReason>& reasons);
void serialize_quiet_conditions(OrderedJson& obj, const QuietConditions& c);
void serialize_pass_timings(OrderedJson& obj, const std::optional<PassTimings>& t);
void serialize_network_check(OrderedJson& obj, const NetworkCheck& n);
void serialize_sustain_verdict(OrderedJson& obj, std::string_view key, const std::optional<SustainVerdict>& s);

OrderedJson inventory_json(const MachineInventory& inv);
OrderedJson bucket_json(const MachineBucket& b);
OrderedJson verdict_json(const ProbeVerdict& v);

// ---- state -------------------------------------------------------------------------

// Stores the phase, then emits it; an emit failure is logged.
void set_probe_phase(const ProbeHandle& app, ProbePhase p);
std::expected<void, std::string> emit_probe_progress(const ProbeHandle& app, const ProbePhase& p);
std::optional<ProbeVerdict> snapshot_probe_verdict(ProbeState& state);
// {"phase": ..., "verdict": ...}
OrderedJson probe_state_json(ProbeState& state);

}  // namespace kesu
