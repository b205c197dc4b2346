#pragma once
// Lines the sources up in 600 ms windows, measures their energies, mixes
// them, and keeps the most recent mixed windows.
#include <array>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "capture/source.h"

namespace kesu {

inline constexpr std::size_t kMixWindowSamples = 28800;      // 600 ms at 48000 Hz
inline constexpr std::size_t kMaxAlignedSamples = 230400;    // 4.8 s at 48000 Hz
inline constexpr std::size_t kEnergyRecords = 1024;
inline constexpr std::uint64_t kMixWindowMs = 600;

struct WindowEnergy {
    std::uint64_t start_ms = 0;
    std::uint64_t end_ms = 0;
    float self_energy = 0.0f;
    float other_energy = 0.0f;
};

struct LiveWindowEntry {
    std::vector<float> samples;  // the mixed window at 48000 Hz
    std::uint64_t sequence = 0;
    std::uint64_t start_ms = 0;
    bool remote = false;
};

// The session's limits: the last 32 mixed windows, at most 8 MiB.
inline constexpr std::size_t kLiveWindowMaxWindows = 32;
inline constexpr std::size_t kLiveWindowMaxBytes = 8388608;

struct LiveWindowRecord {
    std::deque<LiveWindowEntry> windows;
    std::size_t max_windows = kLiveWindowMaxWindows;
    std::size_t max_bytes = kLiveWindowMaxBytes;
    std::size_t bytes = 0;
};

// Shared by the capture session and its pipeline; guarded by `mutex`.
struct LiveWindow {
    LiveWindow(std::size_t max_windows, std::size_t max_bytes) {
        record.max_windows = max_windows;
        record.max_bytes = max_bytes;
    }
    std::mutex mutex;
    LiveWindowRecord record;
};

// Stores the entry, evicting the oldest past the limits. Returns what left:
// the evicted entries, or the entry itself when it can never be stored.
std::vector<LiveWindowEntry> push_live_window(LiveWindowRecord& live, LiveWindowEntry entry);

// Exactly n samples from the buffer's front, zero-padded when it holds fewer.
std::vector<float> take_window(std::vector<float>& buffer, std::size_t n);

struct MixedWindow {
    std::vector<float> mix;  // 48000 Hz, window_samples long
    WindowEnergy energy;
    std::uint64_t sequence = 0;
};

class CaptureMixer {
public:
    explicit CaptureMixer(std::size_t window_samples = kMixWindowSamples,
                          std::size_t max_buffered = kMaxAlignedSamples, std::uint32_t input_rate = 48000);

    // Appends to the source's buffer, dropping its oldest samples past the cap.
    void push(CaptureSource source, std::span<const float> samples);
    bool window_ready() const;
    // Takes one window from both buffers, records its energies and mixes it.
    MixedWindow mix_window();

    const std::deque<WindowEnergy>& energies() const { return energies_; }
    std::uint64_t windows_mixed() const { return windows_mixed_; }
    std::uint32_t input_rate() const { return input_rate_; }
    std::size_t buffered(CaptureSource s) const { return alignment_[static_cast<std::size_t>(s)].size(); }

private:
    std::array<std::vector<float>, 2> alignment_;
    std::size_t window_samples_;
    std::size_t max_buffered_;
    std::uint32_t input_rate_;
    std::deque<WindowEnergy> energies_;
    std::uint64_t windows_mixed_ = 0;
};

// True when the other side's energy, weighted by overlap with [start, end),
// outweighs the user's.
bool attribute_remote(const std::deque<WindowEnergy>& energies, std::uint64_t start_ms, std::uint64_t end_ms);

}  // namespace kesu
