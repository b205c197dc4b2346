#pragma once
// Capture streams: input devices by name, the device list, streams whose data
// callback converts every buffer to floats and runs the source's conditioning
// chain, and the chain itself (mono, 48000 Hz, then for the microphone
// high-pass, loudness gain and limiter) ending in a send to the pipeline.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "capture/alsa_layer.h"
#include "capture/dsp.h"
#include "capture/error.h"
#include "capture/source.h"
#include "platform/channel.h"

namespace kesu {

// ---- conditioning chain -----------------------------------------------------

struct CaptureProcessor {
    struct Resampling {
        std::mutex mutex;
        std::vector<float> pending;  // mono at device_rate, short of a whole chunk
        std::optional<SincResampler> resampler;
    };
    struct Conditioning {
        std::mutex mutex;
        std::optional<MicConditioner> conditioner;
    };

    std::shared_ptr<std::atomic<bool>> active;
    std::shared_ptr<std::atomic<bool>> failed;
    Sender<SourceChunk> sender;
    std::shared_ptr<Resampling> resampling;
    std::shared_ptr<Conditioning> conditioning;
    std::uint32_t device_rate = 48000;
    std::uint16_t channels = 1;
    CaptureSource source = CaptureSource::SelfMic;
    bool needs_resample = false;
};

// Never fails: a resampler or meter that cannot be made is left out with a warning.
CaptureProcessor build_capture_processor(std::shared_ptr<std::atomic<bool>> active,
                                         std::shared_ptr<std::atomic<bool>> failed, Sender<SourceChunk> sender,
                                         std::uint32_t device_rate, std::uint16_t channels, CaptureSource source);

// One buffer of interleaved float samples through the chain.
void process_capture_buffer(CaptureProcessor& p, std::span<const float> interleaved);

// Per-format conversion of the data callback.
std::vector<float> samples_to_float(std::span<const std::int8_t> in);
std::vector<float> samples_to_float(std::span<const std::int16_t> in);
std::vector<float> samples_to_float(std::span<const std::int32_t> in);

// ---- devices and streams ------------------------------------------------------

using InputConfig = alsa::InputConfig;

struct InputDevice {
    std::string name;
};

// The device name that stands for the default input device.
std::string find_default_input_device();

// Exact, case-sensitive match among the input-capable devices.
std::expected<std::pair<InputDevice, InputConfig>, CaptureError> find_input_device_by_name(const std::string& name);

struct CaptureStream {
    std::string device_name;
    std::unique_ptr<alsa::InputStream> stream;
};

// Builds and starts the stream; the processor is handed to its callbacks.
std::expected<CaptureStream, CaptureError> open_capture_stream(std::string device_name, const InputDevice& device,
                                                               const InputConfig& config, CaptureProcessor processor);

// Pauses and releases one stream (joins its worker thread).
void stop_capture_stream(CaptureStream stream);

enum class AudioDeviceKind : std::uint8_t { Input = 0, Output = 1 };
constexpr std::string_view audio_device_kind_name(AudioDeviceKind k) {
    return k == AudioDeviceKind::Input ? "input" : "output";
}

struct AudioDeviceInfo {
    std::string name;
    AudioDeviceKind kind = AudioDeviceKind::Input;
    bool operator==(const AudioDeviceInfo&) const = default;
};

// What `ovel_list_devices` answers, in order; never fails (no device: empty).
// Blocking: run it off the main thread.
std::vector<AudioDeviceInfo> list_audio_devices();

}  // namespace kesu
