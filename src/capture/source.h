#pragma once
// The unit the capture streams send to the pipeline.
#include <cstdint>
#include <string_view>
#include <vector>

namespace kesu {

enum class CaptureSource : std::uint8_t { SelfMic = 0, System = 1 };

constexpr std::string_view capture_source_name(CaptureSource s) {
    return s == CaptureSource::SelfMic ? "SelfMic" : "System";
}

// Conditioned 48000 Hz mono audio of one source; never empty.
struct SourceChunk {
    std::vector<float> samples;
    CaptureSource source = CaptureSource::SelfMic;
};

}  // namespace kesu
