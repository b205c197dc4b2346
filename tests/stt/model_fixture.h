#pragma once
// One small random-weight model per test binary, written on first use.
#include "support/temp_dir.h"
#include <cmath>
#include <filesystem>
#include <numbers>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "support/whisper_model.h"

namespace kesu::test {

// Its directory (also the tests' scratch space) is removed at exit.
inline const std::filesystem::path& minimal_model_path() {
    struct Dir {
        TempDir dir;
        std::filesystem::path model = dir.path() / "ggml-minimal.bin";
        Dir() { write_whisper_model(model, WhisperModelShape::minimal(), 7); }
    };
    static const Dir d;
    return d.model;
}

// A voiced, speech-like signal: a few harmonics with a slow envelope.
inline std::vector<float> speechlike(std::size_t n_samples, float freq = 180.0f) {
    std::vector<float> s(n_samples);
    for (std::size_t i = 0; i < n_samples; ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        const double env = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * 3.0 * t);
        double v = 0;
        for (int h = 1; h <= 4; ++h) v += std::sin(2 * std::numbers::pi * freq * h * t) / h;
        s[i] = static_cast<float>(0.2 * env * v);
    }
    return s;
}

}  // namespace kesu::test
