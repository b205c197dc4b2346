/*
 * Turns the probe's phase, machine readings, bucket and verdict into ordered JSON, and guards the
 * phase and the last verdict in the shared state. The JSON is built from the inside out:
 * verdict_json calls the inventory and bucket builders, and the serialize functions each add keys
 * to an object the caller owns. Keys keep the order in which they are assigned, so moving a
 * statement changes the output. Phase changes go through set_probe_phase, which stores and then
 * emits; probe_state_json serves a reader by copying phase and verdict, each under its own mutex.
 */
#include "probe/state.h"

#include <cmath>

#include "platform/log.h"

namespace kesu {
namespace {

spdlog::logger& lg() { return log_target("kesu_ovel_lib::commands"); }

// JSON has no NaN or infinity, so a non-finite double becomes null here: an infinite lag or a NaN
// busy share reaches the reader as null, not as a number.
OrderedJson number(double d) { return std::isfinite(d) ? OrderedJson(d) : OrderedJson(nullptr); }

// A measured or estimated reading must hold a value, because it is dereferenced without a check.
// An unavailable one gets no "value" key at all, so a reader has to look at "provenance" first.
// The write_value callback lets one function serve strings, counts, enums and structs.
template <class V, class Write>
OrderedJson reading_json(const Reading<V>& r, Write write_value) {
    OrderedJson j;
    switch (r.provenance) {
        case Provenance::Measured:
            j["provenance"] = "measured";
            j["value"] = write_value(*r.value);
            break;
        case Provenance::Estimated:
            j["provenance"] = "estimated";
            j["value"] = write_value(*r.value);
            j["why"] = r.why;
            break;
        case Provenance::Unavailable:
            j["provenance"] = "unavailable";
            j["why"] = r.why;
            break;
    }
    return j;
}

// For types that nlohmann::json converts by itself: strings, integers and string lists. Readings
// with doubles inside use their own lambda, so that number() can catch non-finite values.
auto plain = [](const auto& v) { return OrderedJson(v); };

// Writes the reason's name first, then the fields of that alternative next to it. An alternative
// without a branch below yields the name alone, and the compiler does not complain, so a new
// reason that carries data needs its own branch here.
OrderedJson reason_json(const BucketReason& r) {
    OrderedJson j;
    j["reason"] = reason_name(r);
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, reason::Chip>) j["name"] = v.name;
            else if constexpr (std::is_same_v<T, reason::GpuCores>) j["cores"] = v.cores;
            else if constexpr (std::is_same_v<T, reason::Cores>) {
                j["physical"] = v.physical;
                // The key stays present with null when the performance core count is not known, so
                // the object has the same shape either way.
                j["performance"] = v.performance ? OrderedJson(*v.performance) : OrderedJson(nullptr);
            } else if constexpr (std::is_same_v<T, reason::Memory>) {
                j["bytes"] = v.bytes;
                serialize_memory_band(j, "band", v.band);
            } else if constexpr (std::is_same_v<T, reason::FreeDisk>) j["bytes"] = v.bytes;
            else if constexpr (std::is_same_v<T, reason::DiskLimitedSuggestion>) {
                j["wanted"] = v.wanted;
                j["neededBytes"] = v.needed_bytes;
                j["freeBytes"] = v.free_bytes;
            } else if constexpr (std::is_same_v<T, reason::DiskInsufficient>) {
                j["neededBytes"] = v.needed_bytes;
                j["freeBytes"] = v.free_bytes ? OrderedJson(*v.free_bytes) : OrderedJson(nullptr);
            } else if constexpr (std::is_same_v<T, reason::AccuracyFloor>) {
                j["offered"] = v.offered;
                j["germanWerPercent"] = number(v.german_wer_percent);
                j["suggestedWerPercent"] = number(v.suggested_wer_percent);
            } else if constexpr (std::is_same_v<T, reason::EstimatedInputs> || std::is_same_v<T, reason::UnreadInputs>)
                j["fields"] = v.fields;
        },
        r);
    return j;
}

// LoudSignal has exactly two alternatives, which is why the else branch can call std::get for
// memory without a test. A third alternative would make that call throw std::bad_variant_access.
OrderedJson signal_json(const LoudSignal& s) {
    OrderedJson j;
    if (auto* cpu = std::get_if<LoudCpu>(&s)) {
        j["loud"] = "cpu";
        j["busy"] = number(cpu->busy);
        j["ceiling"] = number(cpu->ceiling);
    } else {
        j["loud"] = "memory";
        j["pressure"] = to_string(std::get<LoudMemory>(s).pressure);
    }
    return j;
}

}  // namespace

// Writes flat into the caller's object, for example {"phase":"measuring","pass":2,"of":3}. The
// final else handles Failed and reads v.why, so a new alternative without such a member fails to
// compile here instead of being reported as a failure.
void serialize_probe_phase(OrderedJson& obj, const ProbePhase& p) {
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, phase::Idle>) obj["phase"] = "idle";
            else if constexpr (std::is_same_v<T, phase::ReadingMachine>) obj["phase"] = "readingMachine";
            else if constexpr (std::is_same_v<T, phase::WaitingForQuiet>) {
                obj["phase"] = "waitingForQuiet";
                obj["waitedMs"] = v.waited_ms;
            } else if constexpr (std::is_same_v<T, phase::Measuring>) {
                obj["phase"] = "measuring";
                obj["pass"] = v.pass;
                obj["of"] = v.of;
            } else if constexpr (std::is_same_v<T, phase::CheckingNetwork>) obj["phase"] = "checkingNetwork";
            else if constexpr (std::is_same_v<T, phase::Done>) obj["phase"] = "done";
            else {
                obj["phase"] = "failed";
                obj["why"] = v.why;
            }
        },
        p);
}

OrderedJson probe_phase_json(const ProbePhase& p) {
    OrderedJson j = OrderedJson::object();
    serialize_probe_phase(j, p);
    return j;
}

void serialize_text_reading(OrderedJson& obj, std::string_view key, const Reading<std::string>& r) {
    obj[std::string(key)] = reading_json(r, plain);
}
void serialize_count_reading(OrderedJson& obj, std::string_view key, const Reading<std::uint32_t>& r) {
    obj[std::string(key)] = reading_json(r, plain);
}
void serialize_byte_size_reading(OrderedJson& obj, std::string_view key, const Reading<std::uint64_t>& r) {
    obj[std::string(key)] = reading_json(r, plain);
}
// Unlike the text, count and byte size writers, this one fixes its key, so an object can hold only
// one such reading.
void serialize_memory_pressure_reading(OrderedJson& obj, const Reading<MemoryPressure>& r) {
    obj["memoryPressure"] = reading_json(r, [](MemoryPressure p) { return OrderedJson(to_string(p)); });
}
void serialize_load_average_reading(OrderedJson& obj, const Reading<LoadAverage>& r) {
    obj["loadAverage"] = reading_json(r, [](const LoadAverage& l) {
        OrderedJson j;
        j["one"] = number(l.one);
        j["five"] = number(l.five);
        j["fifteen"] = number(l.fifteen);
        return j;
    });
}
void serialize_isa_reading(OrderedJson& obj, const Reading<std::vector<std::string>>& r) {
    obj["isa"] = reading_json(r, plain);
}
void serialize_memory_band(OrderedJson& obj, std::string_view key, MemoryBand band) {
    obj[std::string(key)] = to_string(band);
}
// Starts from an explicit array so that no reasons gives [] and not null. The order of the vector
// is kept.
void serialize_bucket_reasons(OrderedJson& obj, const std::vector<BucketReason>& reasons) {
    auto arr = OrderedJson::array();
    for (const auto& r : reasons) arr.push_back(reason_json(r));
    obj["reasons"] = std::move(arr);
}

// The result is nested: the outer key "conditions" holds an object whose own "conditions" is the
// tag. The type of "why" depends on that tag: an array of signal objects under load, a plain
// string when unknown, and absent when quiet.
void serialize_quiet_conditions(OrderedJson& obj, const QuietConditions& c) {
    OrderedJson j;
    switch (c.kind) {
        case QuietConditions::Kind::Quiet:
            j["conditions"] = "quiet";
            j["waitedMs"] = c.waited_ms;
            break;
        case QuietConditions::Kind::UnderLoad: {
            j["conditions"] = "under_load";
            j["waitedMs"] = c.waited_ms;
            auto why = OrderedJson::array();
            for (const auto& s : c.signals) why.push_back(signal_json(s));
            j["why"] = std::move(why);
            break;
        }
        case QuietConditions::Kind::Unknown:
            j["conditions"] = "unknown";
            j["waitedMs"] = c.waited_ms;
            j["why"] = c.why;
            break;
    }
    obj["conditions"] = std::move(j);
}

// Missing timings are written as an explicit null, so "passes" is present in each verdict.
void serialize_pass_timings(OrderedJson& obj, const std::optional<PassTimings>& t) {
    if (!t) {
        obj["passes"] = nullptr;
        return;
    }
    OrderedJson j;
    j["medianRtf"] = number(t->median_rtf);
    j["worstRtf"] = number(t->worst_rtf);
    j["bestRtf"] = number(t->best_rtf);
    j["timedPasses"] = t->timed_passes;
    j["coldPassMs"] = t->cold_pass_ms;
    j["audioSeconds"] = number(t->audio_seconds);
    j["isUpperBound"] = t->is_upper_bound;
    obj["passes"] = std::move(j);
}

// The kind selects which members of the struct are read; the others are ignored even if they were
// set. Round trip time appears only when online, and "why" only in the other two cases.
void serialize_network_check(OrderedJson& obj, const NetworkCheck& n) {
    OrderedJson j;
    switch (n.kind) {
        case NetworkCheck::Kind::Online:
            j["network"] = "online";
            j["rttMs"] = n.rtt_ms;
            // A braced list of pairs that each start with a string becomes a JSON object, here
            // {"bytes":...,"elapsedMs":...}. Online without an upload measurement gives null.
            if (n.upload) j["upload"] = OrderedJson{{"bytes", n.upload->bytes}, {"elapsedMs", n.upload->elapsed_ms}};
            else j["upload"] = nullptr;
            break;
        case NetworkCheck::Kind::Offline:
            j["network"] = "offline";
            j["why"] = n.why;
            break;
        case NetworkCheck::Kind::NotMeasured:
            j["network"] = "not_measured";
            j["why"] = n.why;
            break;
    }
    obj["network"] = std::move(j);
}

// The caller supplies the key because a verdict holds two of these, one for the median and one for
// the worst projection. The two provenance strings are constants: the speed factor is labelled
// measured, the speech ratio estimated.
void serialize_sustain_verdict(OrderedJson& obj, std::string_view key, const std::optional<SustainVerdict>& s) {
    if (!s) {
        obj[std::string(key)] = nullptr;
        return;
    }
    OrderedJson j;
    j["rtf"] = number(s->rtf);
    j["rtfProvenance"] = "measured";
    j["speechRatio"] = number(s->speech_ratio);
    j["speechRatioProvenance"] = "estimated";
    j["sustain"] = number(s->sustain);
    j["outcome"] = s->outcome;
    auto meetings = OrderedJson::array();
    for (const auto& m : s->meetings) {
        OrderedJson mj;
        mj["meetingSeconds"] = number(m.meeting_seconds);
        // The lag may be infinite and then becomes null; the boolean fields below still carry
        // their meaning in that case.
        mj["lagSeconds"] = number(m.lag_seconds);
        mj["peakBacklogAudioSeconds"] = number(m.peak_backlog_audio_seconds);
        mj["peakBacklogBytes"] = m.peak_backlog_bytes;
        mj["reachesDesignBacklogCap"] = m.reaches_design_backlog_cap;
        mj["lagExceedsTheMeeting"] = m.lag_exceeds_the_meeting;
        meetings.push_back(std::move(mj));
    }
    j["meetings"] = std::move(meetings);
    obj[std::string(key)] = std::move(j);
}

// Version and OS family are plain values. The rest are readings, each an object with its own
// provenance, so one unavailable item does not affect its neighbours.
OrderedJson inventory_json(const MachineInventory& inv) {
    OrderedJson j;
    j["probeVersion"] = inv.probe_version;
    j["osFamily"] = inv.os_family;
    serialize_text_reading(j, "osVersion", inv.os_version);
    serialize_text_reading(j, "chip", inv.chip);
    serialize_count_reading(j, "physicalCores", inv.physical_cores);
    serialize_count_reading(j, "performanceCores", inv.performance_cores);
    serialize_count_reading(j, "logicalCpus", inv.logical_cpus);
    serialize_byte_size_reading(j, "installedRamBytes", inv.installed_ram_bytes);
    serialize_memory_pressure_reading(j, inv.memory_pressure);
    serialize_load_average_reading(j, inv.load_average);
    serialize_text_reading(j, "gpuName", inv.gpu_name);
    serialize_count_reading(j, "gpuCores", inv.gpu_cores);
    serialize_byte_size_reading(j, "gpuFreeVramBytes", inv.gpu_free_vram_bytes);
    serialize_isa_reading(j, inv.isa);
    serialize_byte_size_reading(j, "freeDiskBytes", inv.free_disk_bytes);
    return j;
}

OrderedJson bucket_json(const MachineBucket& b) {
    OrderedJson j;
    j["bucketId"] = b.bucket_id;
    // The names differ from the struct here: the profile's chip member is written as "class". The
    // RAM band goes through the same helper as the band in a memory reason, so both use the same
    // spelling.
    OrderedJson profile;
    profile["class"] = to_string(b.profile.chip);
    profile["cores"] = to_string(b.profile.cores);
    serialize_memory_band(profile, "ram", b.profile.ram);
    profile["disk"] = to_string(b.profile.disk);
    j["profile"] = std::move(profile);
    j["suggestedModel"] = b.suggested_model ? OrderedJson(*b.suggested_model) : OrderedJson(nullptr);
    j["fasterAlternative"] = b.faster_alternative ? OrderedJson(*b.faster_alternative) : OrderedJson(nullptr);
    // Binds a reference to the optional and tests it for a value, without copying the throughput
    // range.
    if (const auto& t = b.expected_throughput) {
        OrderedJson tj;
        tj["low"] = number(t->low);
        tj["high"] = number(t->high);
        tj["provenance"] = t->provenance;
        tj["source"] = t->source;
        j["expectedThroughput"] = std::move(tj);
    } else {
        j["expectedThroughput"] = nullptr;
    }
    serialize_bucket_reasons(j, b.reasons);
    return j;
}

// The three serialize calls without a key argument add "conditions", "passes" and "network"
// themselves. The top-level "isUpperBound" comes from the verdict and not from the timings, so it
// is there even when "passes" is null.
OrderedJson verdict_json(const ProbeVerdict& v) {
    OrderedJson j;
    j["probeVersion"] = v.probe_version;
    j["hardwareFingerprint"] = v.hardware_fingerprint;
    j["modelId"] = v.model_id;
    j["measuredAtMs"] = v.measured_at_ms;
    j["inventory"] = inventory_json(v.inventory);
    j["bucket"] = bucket_json(v.bucket);
    serialize_quiet_conditions(j, v.conditions);
    serialize_pass_timings(j, v.passes);
    serialize_sustain_verdict(j, "projectionMedian", v.projection_median);
    serialize_sustain_verdict(j, "projectionWorst", v.projection_worst);
    serialize_network_check(j, v.network);
    j["isUpperBound"] = v.is_upper_bound;
    j["speechRatioIsEstimated"] = v.speech_ratio_is_estimated;
    return j;
}

// Hands an emit error back to the caller; set_probe_phase is the one that logs it.
std::expected<void, std::string> emit_probe_progress(const ProbeHandle& app, const ProbePhase& p) {
    return app.emit_event("ovel://probe-progress", probe_phase_json(p));
}

// The phase is copied into the state and not moved, because the emit below still needs it. Without
// a state the phase is only emitted. A failed emit does not undo the stored phase, so a later
// probe_state_json still shows it.
void set_probe_phase(const ProbeHandle& app, ProbePhase p) {
    if (app.state) {
        // The lock ends with this block, before the emit, so a slow emitter does not hold up
        // readers of the phase, and one that reads the phase itself does not deadlock.
        std::lock_guard lk(app.state->probe.phase_mu);
        app.state->probe.phase = p;
    }
    if (auto r = emit_probe_progress(app, p); !r) lg().warn("failed to emit probe progress: {}", r.error());
}

// Returns a copy, which is made before the lock is released, so the caller can use it while a run
// replaces the stored verdict.
std::optional<ProbeVerdict> snapshot_probe_verdict(ProbeState& state) {
    std::lock_guard lk(state.verdict_mu);
    return state.verdict;
}

// The two mutexes are taken one after the other and never together, so no lock order has to be
// kept. Phase and verdict may therefore come from slightly different moments. The JSON is built
// from the copies, outside both locks.
OrderedJson probe_state_json(ProbeState& state) {
    ProbePhase p;
    {
        std::lock_guard lk(state.phase_mu);
        p = state.phase;
    }
    const auto verdict = snapshot_probe_verdict(state);
    OrderedJson out;
    // The phase object sits under "phase" and has a "phase" tag of its own, so the name is found
    // at phase.phase. The verdict is null until one has been stored.
    out["phase"] = probe_phase_json(p);
    out["verdict"] = verdict ? verdict_json(*verdict) : OrderedJson(nullptr);
    return out;
}

}  // namespace kesu
