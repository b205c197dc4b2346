/*
 * Feeds audio chunks through one libsamplerate converter that is made in create, used by each
 * process call and freed in the destructor. The converter keeps filter history between calls, so
 * chunks of one stream have to arrive in order, and a call may return fewer samples than its input
 * suggests because some are still held back.
 */
#include "vad/input_resampler.h"

#include <samplerate.h>

#include <cmath>

namespace kesu {

std::expected<std::unique_ptr<InputResampler>, std::string> InputResampler::create(std::uint64_t from_rate,
                                                                                   std::uint64_t to_rate) {
    if (from_rate == 0) return std::unexpected(std::string("sample rate of 0 Hz"));
    const double ratio = static_cast<double>(to_rate) / static_cast<double>(from_rate);
    // A target of 0 Hz gives ratio 0 and is refused here as well.
    if (!src_is_valid_ratio(ratio)) return std::unexpected(std::string("sample rate out of range"));
    int err = 0;
    SRC_STATE* st = src_new(SRC_SINC_MEDIUM_QUALITY, 1, &err);
    if (!st) return std::unexpected(std::string(src_strerror(err)));
    std::unique_ptr<InputResampler> r(new InputResampler());
    r->state_ = st;
    r->ratio_ = ratio;
    return r;
}

InputResampler::~InputResampler() {
    if (state_) src_delete(state_);
}

std::expected<std::vector<float>, std::string> InputResampler::process(std::span<const float> in) {
    std::vector<float> out;
    // Room for the expected output plus a margin: 480 samples from 48000 to 16000 Hz give 160 + 64
    // = 224.
    std::vector<float> buf(static_cast<std::size_t>(std::ceil(in.size() * ratio_)) + 64);
    std::size_t used = 0;
    while (used < in.size()) {
        SRC_DATA d{};
        d.data_in = in.data() + used;
        d.input_frames = static_cast<long>(in.size() - used);
        d.data_out = buf.data();
        d.output_frames = static_cast<long>(buf.size());
        d.src_ratio = ratio_;
        if (int rc = src_process(state_, &d); rc != 0) return std::unexpected(std::string(src_strerror(rc)));
        used += static_cast<std::size_t>(d.input_frames_used);
        out.insert(out.end(), buf.begin(), buf.begin() + d.output_frames_gen);
        // Without this, a call that neither consumes nor produces anything would loop forever.
        if (d.input_frames_used == 0 && d.output_frames_gen == 0) break;
    }
    return out;
}

}  // namespace kesu
