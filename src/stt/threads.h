#pragma once
// How many threads every whisper.cpp transcription uses: computed once per
// process from the processor topology, so the probe and a live session agree.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kesu {

// The process-wide speech thread count (1..8). The first call computes it and
// logs it; later calls only read it.
std::size_t stt_thread_count();

// Distinct (physical id, core id) pairs in /proc/cpuinfo; none when the file
// is unreadable, not UTF-8, or names no pair.
std::optional<std::uint64_t> count_physical_cores();

// The pure halves of the two above, for tests.
std::optional<std::uint64_t> count_physical_cores_in(std::string_view cpuinfo);
std::size_t choose_stt_thread_count(std::optional<std::uint64_t> physical,
                                    std::optional<std::size_t> logical);

}  // namespace kesu
