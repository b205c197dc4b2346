#pragma once
#include <cstdint>
#include <span>

namespace kesu {
// The voice-activity model stored inside the program.
std::span<const std::uint8_t> embedded_vad_model();
}  // namespace kesu
