/*
 * Turns raw device buffers into the chunks the pipeline receives. The audio callback converts
 * samples to float, then process_capture_buffer downmixes them, resamples when the device does not
 * run at 48000 Hz, conditions the microphone only, and sends the result. Leftover samples and
 * filter state carry over from buffer to buffer, each behind its own mutex, while the active and
 * failed flags are atomics handed in by the creator. Opening a stream prepares both callbacks
 * first and starts playback last; stopping pauses the stream and then destroys it.
 */
#include "capture/stream.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "platform/log.h"

namespace kesu {

namespace {

spdlog::logger& stream_log() { return log_target("kesu_ovel_lib::capture::stream"); }

std::vector<float> downmix(std::span<const float> in, std::uint16_t channels) {
    // A channel count of 0 also takes this path; the loop below would never advance with a step of
    // 0.
    if (channels <= 1) return std::vector<float>(in.begin(), in.end());
    std::vector<float> out;
    // The extra slot is for a short trailing frame.
    out.reserve(in.size() / channels + 1);
    for (std::size_t i = 0; i < in.size(); i += channels) {
        const std::size_t len = std::min<std::size_t>(channels, in.size() - i);
        // Only the first two channels count; a short trailing frame uses what it has.
        const float sum = len >= 2 ? in[i] + in[i + 1] : in[i];
        // Averaging keeps two full-scale channels within full scale: 1.0 and 1.0 give 1.0, not
        // 2.0.
        out.push_back(0.5f * sum);
    }
    return out;
}

// Samples gather in pending until a whole sinc chunk is there, so the result can be empty. With
// 1000 frames per buffer, the first call consumes 512 and keeps 488; the second then holds 1488,
// consumes 1024 and keeps 464.
std::vector<float> resample_to_chain_rate(CaptureProcessor& p, std::vector<float> mono) {
    auto& rs = *p.resampling;
    std::lock_guard lk(rs.mutex);
    rs.pending.insert(rs.pending.end(), mono.begin(), mono.end());
    // The linear path has no fixed chunk size, so everything pending is converted at once and
    // nothing waits.
    if (!rs.resampler) {
        auto out = resample_linear(rs.pending, p.device_rate, kChainRate);
        rs.pending.clear();
        return out;
    }
    std::vector<float> out;
    std::size_t consumed = 0;
    // Consumed samples are erased once after the loop, so the offsets stay valid and the remainder
    // is moved only once.
    while (rs.pending.size() - consumed >= kSincChunkFrames) {
        auto r = rs.resampler->process_chunk(std::span<const float>(rs.pending).subspan(consumed, kSincChunkFrames));
        if (!r) {
            stream_log().warn("sinc resampler failed ({}); falling back to linear", r.error());
            // Keep what the earlier chunks produced and convert the failing
            // chunk and the rest linearly: no audio is dropped.
            auto lin = resample_linear(std::span<const float>(rs.pending).subspan(consumed), p.device_rate, kChainRate);
            out.insert(out.end(), lin.begin(), lin.end());
            // The sinc resampler stays in place, so the next buffer tries it again, starting from
            // an empty pending.
            rs.pending.clear();
            return out;
        }
        consumed += kSincChunkFrames;
        out.insert(out.end(), r->begin(), r->end());
    }
    rs.pending.erase(rs.pending.begin(), rs.pending.begin() + static_cast<std::ptrdiff_t>(consumed));
    return out;
}

template <class T>
std::vector<float> convert(std::span<const T> in, float scale) {
    std::vector<float> out(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) out[i] = static_cast<float>(in[i]) / scale;
    return out;
}

}  // namespace

// Dividing by the largest positive value maps 127 to exactly 1.0; the lowest value, -128, lands a
// little below -1, at about -1.008.
std::vector<float> samples_to_float(std::span<const std::int8_t> in) { return convert(in, 127.0f); }
std::vector<float> samples_to_float(std::span<const std::int16_t> in) { return convert(in, 32767.0f); }
std::vector<float> samples_to_float(std::span<const std::int32_t> in) {
    std::vector<float> out(in.size());
    // The lowest value maps to exactly -1. The largest, 2^31 - 1, has no exact float and rounds up
    // to 2^31, so it gives exactly 1.0.
    for (std::size_t i = 0; i < in.size(); ++i) out[i] = static_cast<float>(in[i]) * 0x1p-31f;
    return out;
}

CaptureProcessor build_capture_processor(std::shared_ptr<std::atomic<bool>> active,
                                         std::shared_ptr<std::atomic<bool>> failed, Sender<SourceChunk> sender,
                                         std::uint32_t device_rate, std::uint16_t channels, CaptureSource source) {
    CaptureProcessor p;
    p.active = std::move(active);
    p.failed = std::move(failed);
    p.sender = std::move(sender);
    // Shared, so the copies of the processor that open_capture_stream makes work on the same
    // resampler and conditioner.
    p.resampling = std::make_shared<CaptureProcessor::Resampling>();
    p.conditioning = std::make_shared<CaptureProcessor::Conditioning>();
    p.device_rate = device_rate;
    p.channels = channels;
    p.source = source;
    if (device_rate != kChainRate) {
        stream_log().info("source {} at {} Hz — resampling to {} Hz", capture_source_name(source), device_rate, kChainRate);
        auto r = SincResampler::create(device_rate, kChainRate);
        if (r) {
            p.resampling->resampler = std::move(*r);
        } else {
            stream_log().warn("failed to create sinc resampler ({}); linear fallback will be used", r.error());
        }
    }
    // Room for two sinc chunks, so that small device buffers do not cause a reallocation in the
    // audio callback.
    p.resampling->pending.reserve(1024);
    if (source == CaptureSource::SelfMic) p.conditioning->conditioner = build_mic_conditioner();
    p.needs_resample = device_rate != kChainRate;
    return p;
}

void process_capture_buffer(CaptureProcessor& p, std::span<const float> interleaved) {
    std::vector<float> samples = downmix(interleaved, p.channels);
    if (p.needs_resample) {
        samples = resample_to_chain_rate(p, std::move(samples));
        // Less than a whole chunk has gathered so far; the samples wait in pending and a later
        // buffer sends them.
        if (samples.empty()) return;
    }
    // Conditioning follows resampling because the high-pass coefficient is worked out for 48000
    // Hz; at another rate its cutoff would move.
    if (p.source == CaptureSource::SelfMic) {
        std::lock_guard lk(p.conditioning->mutex);
        if (p.conditioning->conditioner) condition_mic(*p.conditioning->conditioner, samples);
    }
    // Keeps the rule that a SourceChunk is never empty, even when the device delivers an empty
    // buffer.
    if (samples.empty()) return;
    if (!p.sender.send(SourceChunk{std::move(samples), p.source})) {
        stream_log().debug("pipeline receiver closed; dropping source chunk");
    }
}

namespace {
constexpr std::string_view kDefaultDevice = "default";
}  // namespace

// Returns a fixed name without checking that such a device exists; find_input_device_by_name does
// the lookup.
std::string find_default_input_device() { return std::string(kDefaultDevice); }

std::expected<std::pair<InputDevice, InputConfig>, CaptureError> find_input_device_by_name(const std::string& name) {
    const auto devices = alsa::enumerate_devices();
    // The name must match exactly, and a device of that name without an input side counts as not
    // found.
    const auto it = std::ranges::find_if(devices, [&](const auto& d) { return d.input && d.name == name; });
    if (it == devices.end()) {
        return std::unexpected(
            CaptureError::make(CaptureError::Kind::DeviceNotFound, fmt::format("device not found: {}", name)));
    }
    auto config = alsa::default_input_config(it->name);
    if (!config) {
        return std::unexpected(CaptureError::make(CaptureError::Kind::InputConfig,
                                                  fmt::format("failed to get input config: {}", config.error()),
                                                  config.error()));
    }
    return std::pair{InputDevice{it->name}, *config};
}

std::expected<CaptureStream, CaptureError> open_capture_stream(std::string device_name, const InputDevice& device,
                                                               const InputConfig& config, CaptureProcessor processor) {
    stream_log().info("opening input stream: {} Hz, {} ch, {}", config.sample_rate, config.channels,
              alsa::sample_format_name(config.format));
    stream_log().debug("input stream device: '{}'", device_name);

    alsa::DataCallback on_data;
    // A copy, because the error callback below takes the original.
    auto data_state = std::make_shared<CaptureProcessor>(processor);
    // The data callback converts, then hands the floats on only while the
    // session is active (the flag is read once per buffer).
    auto deliver = [data_state](std::vector<float> floats) {
        if (data_state->active->load()) process_capture_buffer(*data_state, floats);
    };
    switch (config.format) {
        case alsa::SampleFormat::I8:
            on_data = [deliver](const void* d, std::size_t n) {
                deliver(samples_to_float(std::span(static_cast<const std::int8_t*>(d), n)));
            };
            break;
        case alsa::SampleFormat::I16:
            on_data = [deliver](const void* d, std::size_t n) {
                deliver(samples_to_float(std::span(static_cast<const std::int16_t*>(d), n)));
            };
            break;
        case alsa::SampleFormat::I32:
            on_data = [deliver](const void* d, std::size_t n) {
                deliver(samples_to_float(std::span(static_cast<const std::int32_t*>(d), n)));
            };
            break;
        case alsa::SampleFormat::F32:
            // Float samples need no conversion, so the flag is tested first and the device's
            // memory is read in place. Here n counts samples across all channels, not frames.
            on_data = [data_state](const void* d, std::size_t n) {
                if (data_state->active->load())
                    process_capture_buffer(*data_state, std::span(static_cast<const float*>(d), n));
            };
            break;
        default:
            // Returned before a stream is built, so there is nothing to undo.
            return std::unexpected(CaptureError::make(
                CaptureError::Kind::UnsupportedFormat,
                fmt::format("unsupported sample format: {}", alsa::sample_format_name(config.format))));
    }
    auto error_state = std::make_shared<CaptureProcessor>(std::move(processor));
    alsa::ErrorCallback on_error = [error_state](const std::string& message) {
        stream_log().error("audio stream error on {}: {}", capture_source_name(error_state->source), message);
        // Only raises the flag; the stream is not stopped from inside its own callback.
        error_state->failed->store(true);
    };

    auto stream = alsa::build_input_stream(device.name, config, std::move(on_data), std::move(on_error));
    if (!stream) return std::unexpected(CaptureError::make(CaptureError::Kind::StreamBuild, stream.error(), stream.error()));
    (*stream)->play();
    return CaptureStream{std::move(device_name), std::move(*stream)};
}

// Takes the stream by value, so the handle is gone when this returns; an empty handle is accepted.
void stop_capture_stream(CaptureStream stream) {
    stream_log().info("stopping audio stream");
    stream_log().debug("stopping audio stream for '{}'", stream.device_name);
    if (stream.stream) stream.stream->pause();
    stream.stream.reset();  // joins the worker thread, releasing its processor copies
}

std::vector<AudioDeviceInfo> list_audio_devices() {
    // The page offers the default device as its own "System default" entry,
    // so a row of it would be the same device twice; "null" records only
    // silence. Both still open by name.
    auto devices = [] {
        auto all = alsa::enumerate_devices();
        std::erase_if(all, [](const alsa::DeviceInfo& d) { return d.name == kDefaultDevice || d.name == "null"; });
        return all;
    };
    std::vector<AudioDeviceInfo> rows;
    for (const auto& d : devices())
        if (d.input) rows.push_back({d.name, AudioDeviceKind::Input});
    // A capture device with "monitor" in its name gets a second row: "x.monitor" is listed as an
    // Input and again as the Output "x.monitor (System Audio)".
    for (const auto& d : devices())
        if (d.input && d.name.find("monitor") != std::string::npos)
            rows.push_back({fmt::format("{} (System Audio)", d.name), AudioDeviceKind::Output});
    // Starting from the names already listed keeps capture devices from returning as plain
    // outputs. insert reports true only for a new name, so a device enumerated twice still gives
    // one Output row.
    std::set<std::string> seen;
    for (const auto& r : rows) seen.insert(r.name);
    for (const auto& d : devices()) {
        if (seen.insert(d.name).second) rows.push_back({d.name, AudioDeviceKind::Output});
    }
    return rows;
}

}  // namespace kesu
