/*
 * Derives the number of decoding threads from the physical cores, or from the logical processors
 * when the cores are unknown, and holds it between 4 and 8. On machines with fewer logical
 * processors both bounds shrink to that number. The arithmetic is kept apart from the queries,
 * whose result is computed once under a once_flag and then reused.
 */
#include "stt/threads.h"

#include <algorithm>
#include <mutex>
#include <string>

#include "platform/log.h"

namespace kesu {

namespace {
constexpr std::size_t kFloor = 4;
constexpr std::size_t kCap = 8;
}  // namespace

std::size_t choose_stt_thread_count(std::optional<std::uint64_t> physical,
                                    std::optional<std::size_t> logical_query) {
    const std::size_t logical = logical_query
        ? *logical_query
        : (physical ? std::max<std::size_t>(*physical, kFloor) : kFloor);
    // Unknown cores are taken as half the logical processors from 5 up, so 12 give 6; smaller
    // machines use them all.
    const std::size_t base = physical ? static_cast<std::size_t>(*physical)
                                      : (logical >= 5 ? logical / 2 : logical);
    const std::size_t floor = std::min(logical, kFloor);
    const std::size_t cap = std::min(logical, kCap);
    return base < floor ? floor : std::min(base, cap);
}

std::size_t stt_thread_count() {
    static std::once_flag once;
    static std::size_t value = 0;
    std::call_once(once, [] {
        const auto physical = count_physical_cores("/");
        const auto logical_query = available_parallelism("/");
        value = choose_stt_thread_count(physical, logical_query);
        // Repeats the fallback of choose_stt_thread_count for the log line; the two must change
        // together.
        const std::size_t logical = logical_query
            ? *logical_query
            : (physical ? std::max<std::size_t>(*physical, kFloor) : kFloor);
        log_target("kesu_ovel_lib::sysinfo")
            .info("sysinfo: physical cores = {}, logical = {}, stt threads = {} (floor {}, cap {})",
                  physical ? std::to_string(*physical) : std::string("unknown"), logical, value,
                  std::min(logical, kFloor), kCap);
    });
    return value;
}

}  // namespace kesu
