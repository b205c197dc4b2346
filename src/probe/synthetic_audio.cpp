// Built with -ffp-contract=off: the samples must not depend on whether the
// compiler fuses a multiply and an add.
#include <cmath>
#include <cstdint>
#include <vector>

#include "probe/runner.h"

namespace kesu {

std::vector<float> synthetic_probe_audio() {
    std::vector<float> out(kProbeAudioSamples);
    std::uint32_t x = 625341585u;
    for (std::size_t i = 0; i < out.size(); ++i) {
        x = x * 1664525u + 1013904223u;
        const float noise = static_cast<float>(x >> 8) * 0x1p-23f - 1.0f;
        const float t = static_cast<float>(i) / 16000.0f;
        const float phase = ((t * 10.0f + 90.0f) * 6.2831855f) * t;
        const float chirp = std::sin(phase) * 0.04f;
        out[i] = noise * 0.01f + chirp;
    }
    return out;
}

}  // namespace kesu
