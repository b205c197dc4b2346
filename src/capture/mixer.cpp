/*
 * Buffers each source's samples and, once either source holds a full window, takes the same length
 * from both, so a window's time comes from a count of windows and not from a clock. Mixing also
 * adds the two sides' energies to a bounded history, which attribute_remote reads later to decide
 * whose speech filled a given stretch. The live-window queue is separate from the mixer and takes
 * no lock itself, so its caller must hold one.
 */
#include "capture/mixer.h"

#include <algorithm>
#include <cmath>

#include "platform/log.h"

namespace kesu {

std::vector<LiveWindowEntry> push_live_window(LiveWindowRecord& live, LiveWindowEntry entry) {
    std::vector<LiveWindowEntry> gone;
    const std::size_t b = 4 * entry.samples.size();
    // An entry bigger than the whole byte budget goes straight back and evicts nothing. Past this
    // check the loop below can always make enough room.
    if (live.max_windows == 0 || b > live.max_bytes) {
        gone.push_back(std::move(entry));
        return gone;
    }
    while (!live.windows.empty() &&
           (live.windows.size() >= live.max_windows || live.bytes + b > live.max_bytes)) {
        live.bytes -= 4 * live.windows.front().samples.size();
        gone.push_back(std::move(live.windows.front()));
        live.windows.pop_front();
    }
    live.bytes += b;
    live.windows.push_back(std::move(entry));
    return gone;
}

std::vector<float> take_window(std::vector<float>& buffer, std::size_t n) {
    std::vector<float> out(n, 0.0f);
    const std::size_t k = std::min(n, buffer.size());
    std::copy_n(buffer.begin(), k, out.begin());
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(k));
    return out;
}

CaptureMixer::CaptureMixer(std::size_t window_samples, std::size_t max_buffered, std::uint32_t input_rate)
    : window_samples_(window_samples), max_buffered_(max_buffered), input_rate_(input_rate) {
    // push appends before it trims, so room for one extra window spares a reallocation when a full
    // buffer takes up to that many samples.
    for (auto& a : alignment_) a.reserve(max_buffered_ + window_samples_);
}

void CaptureMixer::push(CaptureSource source, std::span<const float> samples) {
    auto& buf = alignment_[static_cast<std::size_t>(source)];
    buf.insert(buf.end(), samples.begin(), samples.end());
    if (buf.size() > max_buffered_) {
        const std::size_t excess = buf.size() - max_buffered_;
        log_target("kesu_ovel_lib::capture::mixer")
            .warn("alignment buffer overflow ({}): dropping {} oldest samples", capture_source_name(source), excess);
        buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(excess));
    }
}

bool CaptureMixer::window_ready() const {
    // One full source is enough: take_window pads the other with zeros, so a silent source cannot
    // hold up the mix.
    return std::ranges::any_of(alignment_, [&](const auto& a) { return a.size() >= window_samples_; });
}

MixedWindow CaptureMixer::mix_window() {
    auto w_self = take_window(alignment_[0], window_samples_);
    auto w_other = take_window(alignment_[1], window_samples_);
    float self_energy = 0.0f;
    float other_energy = 0.0f;
    for (float v : w_self) self_energy += v * v;
    for (float v : w_other) other_energy += v * v;

    if (energies_.size() >= kEnergyRecords) energies_.pop_front();
    const WindowEnergy e{windows_mixed_ * kMixWindowMs, windows_mixed_ * kMixWindowMs + kMixWindowMs, self_energy,
                         other_energy};
    energies_.push_back(e);

    // Runs after the energies are summed because it overwrites the user's samples. Sums past full
    // scale are clipped: 0.8 + 0.7 gives 1.5, which becomes 1.
    for (std::size_t i = 0; i < w_self.size(); ++i) {
        float m = w_self[i] + w_other[i];
        if (std::fabs(m) > 1.0f) m = m / std::fabs(m);  // NaN compares false and passes through
        w_self[i] = m;
    }
    MixedWindow out{std::move(w_self), e, windows_mixed_};
    ++windows_mixed_;
    return out;
}

bool attribute_remote(const std::deque<WindowEnergy>& energies, std::uint64_t start_ms, std::uint64_t end_ms) {
    double s = 0.0;
    double o = 0.0;
    for (const auto& r : energies) {
        const std::uint64_t lo = std::max(start_ms, r.start_ms);
        const std::uint64_t hi = std::min(end_ms, r.end_ms);
        if (hi > lo) {
            const std::uint64_t span = r.end_ms > r.start_ms ? r.end_ms - r.start_ms : 1;
            // Speech from 500 to 900 ms takes 100/600 of the window at 0 and 300/600 of the window
            // at 600.
            const double weight = static_cast<double>(hi - lo) / static_cast<double>(span);
            s += weight * r.self_energy;
            o += weight * r.other_energy;
        }
    }
    // A tie, or no overlapping record, counts as the user's.
    return o > s;
}

}  // namespace kesu
