#pragma once
// How many threads every whisper.cpp transcription uses: computed once per
// process from the processor topology, so the probe and a live session agree.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/processors.h"

namespace kesu {

// The process-wide speech thread count (1..8). The first call computes it and
// logs it; later calls only read it.
std::size_t stt_thread_count();

// The pure half of the above, for tests.
std::size_t choose_stt_thread_count(std::optional<std::uint64_t> physical,
                                    std::optional<std::size_t> logical);

}  // namespace kesu
