#pragma once
// The audio device input layer over ALSA: device enumeration, a device's
// default input configuration, and input streams that read interleaved
// samples on a worker thread of their own. Kept narrow so tests can drive it
// with a file-backed PCM.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kesu::alsa {

enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };
std::string_view sample_format_name(SampleFormat f);
std::size_t sample_bytes(SampleFormat f);

struct DeviceInfo {
    std::string name;
    bool input = false;   // can capture
};

// The PCM devices ALSA's configuration lists, in its order.
std::vector<DeviceInfo> enumerate_devices();

struct InputConfig {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    SampleFormat format = SampleFormat::I16;
    std::uint32_t min_buffer_frames = 0;
    std::uint32_t max_buffer_frames = 0;
};

// Opens the device briefly and picks its default input configuration:
// 16-bit, then 32-bit, float and 8-bit samples; the rate nearest 48000 Hz;
// the channel count nearest 1.
std::expected<InputConfig, std::string> default_input_config(const std::string& name);

// Interleaved samples of the stream's format, `samples` values in all.
using DataCallback = std::function<void(const void* data, std::size_t samples)>;
using ErrorCallback = std::function<void(const std::string& message)>;

// A capture PCM read by its own thread. Destroying it stops the thread and
// closes the device; neither waits on anything but the thread's next wake-up.
class InputStream {
public:
    virtual ~InputStream() = default;
    virtual void play() = 0;
    virtual void pause() = 0;
    // Frames the layer asks for per read (the period size).
    virtual std::size_t period_frames() const = 0;
};

// Opens and configures the device for capture; the stream starts paused
// until play().
std::expected<std::unique_ptr<InputStream>, std::string> build_input_stream(const std::string& name,
                                                                           const InputConfig& config,
                                                                           DataCallback on_data,
                                                                           ErrorCallback on_error);

}  // namespace kesu::alsa
