#pragma once
// Streaming conversion of the voice-activity input to 16000 Hz, for sessions
// configured with a rate the model does not take (anything but 8000/16000).
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

struct SRC_STATE_tag;

namespace kesu {

class InputResampler {
public:
    static std::expected<std::unique_ptr<InputResampler>, std::string> create(std::uint64_t from_rate,
                                                                              std::uint64_t to_rate);
    ~InputResampler();
    InputResampler(const InputResampler&) = delete;
    InputResampler& operator=(const InputResampler&) = delete;
    std::expected<std::vector<float>, std::string> process(std::span<const float> in);

private:
    InputResampler() = default;
    SRC_STATE_tag* state_ = nullptr;
    double ratio_ = 1.0;
};

}  // namespace kesu
