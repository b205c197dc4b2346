/*
 * Gathers facts about a Linux machine from /proc, the load average, CPU feature checks and the
 * file system. The low-level readers return an empty optional for input that is missing or
 * implausible; the code above them turns that into an unavailable reading with a reason, and
 * anything else into an estimated or measured one. Two entry points use them:
 * read_machine_inventory for the full description and sample_quietness for the small, repeated
 * load check. SysinfoSources supplies the root directory and the callables, and nothing is cached
 * between calls.
 */
#include "probe/sysinfo.h"

#include <sched.h>
#include <stdlib.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <utility>

#include "platform/kernel_text.h"
#include "platform/utf8.h"

namespace kesu {
namespace {

using namespace kernel_text;

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

}  // namespace

std::string_view to_string(MemoryPressure p) {
    switch (p) {
        case MemoryPressure::Normal: return "normal";
        case MemoryPressure::Warning: return "warning";
        case MemoryPressure::Critical: return "critical";
    }
    return "normal";
}

// Returns bytes, although the text is in kB: "16384 kB" gives 16777216. The first line with the
// key decides, so a bad value there ends the search. Zero counts as no reading, which lets callers
// divide by the result.
std::optional<std::uint64_t> parse_meminfo_kb(std::string_view meminfo, std::string_view key) {
    for (auto line : lines_of(meminfo)) {
        auto kv = split_colon(line);
        if (!kv || kv->first != key) continue;
        std::string_view value = kv->second;
        if (!value.ends_with(" kB")) return std::nullopt;
        value.remove_suffix(3);
        auto n = parse_u64(trim_unicode_space(value));
        if (!n || *n == 0) return std::nullopt;
        // Compares before multiplying, so a huge count is capped at the 64-bit maximum and does
        // not wrap to a small size.
        return *n > kU64Max / 1024 ? kU64Max : *n * 1024;
    }
    return std::nullopt;
}

// Judges the available share of total memory, with each limit belonging to the milder level:
// exactly 0.2 is normal. With 16 GiB in total, 3 GiB available is 0.1875 and a warning, 1 GiB is
// 0.0625 and critical. More available than total is treated as unreadable.
std::optional<MemoryPressure> read_memory_pressure(const SysinfoSources& sources) {
    auto text = read_text(sources.root, "/proc/meminfo");
    if (!text) return std::nullopt;
    const auto available = parse_meminfo_kb(*text, "MemAvailable");
    const auto total = parse_meminfo_kb(*text, "MemTotal");
    if (!available || !total || *available > *total) return std::nullopt;
    const double ratio = static_cast<double>(*available) / static_cast<double>(*total);
    if (ratio >= 0.2) return MemoryPressure::Normal;
    if (ratio >= 0.1) return MemoryPressure::Warning;
    return MemoryPressure::Critical;
}

// An empty list and an empty optional differ: the first says that an x86 CPU has none of the
// listed extensions, the second that this build cannot check.
std::optional<std::vector<std::string>> detect_isa() {
#if defined(__x86_64__) || defined(__i386__)
    // Has to come before __builtin_cpu_supports if this runs ahead of static constructors; at
    // other times it is harmless.
    __builtin_cpu_init();
    std::vector<std::string> out;
    if (__builtin_cpu_supports("avx")) out.emplace_back("avx");
    if (__builtin_cpu_supports("avx2")) out.emplace_back("avx2");
    if (__builtin_cpu_supports("fma")) out.emplace_back("fma");
    if (__builtin_cpu_supports("f16c")) out.emplace_back("f16c");
    if (__builtin_cpu_supports("avx512f")) out.emplace_back("avx512f");
    return out;
#else
    return std::nullopt;
#endif
}

std::optional<std::uint64_t> free_disk_bytes(const std::filesystem::path& path) {
    const std::string p = path.string();
    struct statvfs st {};
    // An embedded NUL would cut the path short in c_str() and report the disk of some other
    // directory, so such a path gives no reading.
    if (p.find('\0') != std::string::npos || ::statvfs(p.c_str(), &st) != 0) return std::nullopt;
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize: 1000 blocks of
    // 4096 give 4096000 bytes. The product is capped like the memory size, and the zero test
    // protects the division.
    const std::uint64_t blocks = st.f_bavail, frag = st.f_frsize;
    return frag != 0 && blocks > kU64Max / frag ? kU64Max : blocks * frag;
}

Reading<std::uint64_t> read_free_disk_bytes(const std::filesystem::path& dir) {
    if (auto bytes = free_disk_bytes(dir)) return Reading<std::uint64_t>::estimated(*bytes, why::kLinuxCaveat);
    return Reading<std::uint64_t>::unavailable(why::kNoFreeDisk);
}

SysinfoSources system_sources() {
    SysinfoSources s;
    s.loadavg = [](double* out, int n) { return ::getloadavg(out, n); };
    s.parallelism = available_parallelism;
    s.isa = detect_isa;
    return s;
}

namespace {

std::optional<LoadAverage> load_average(const SysinfoSources& sources) {
    if (!sources.loadavg) return std::nullopt;
    double l[3] = {0, 0, 0};
    // getloadavg returns how many averages it filled in, or -1, so anything but 3 leaves part of
    // the array unset.
    if (sources.loadavg(l, 3) != 3) return std::nullopt;
    for (double v : l)
        if (!std::isfinite(v) || v < 0) return std::nullopt;
    // -0.0 counts as zero
    return LoadAverage{l[0] + 0.0, l[1] + 0.0, l[2] + 0.0};
}

// The accepted range starts at 1, so sample_quietness can divide by the result, and ends where the
// cast would lose bits.
std::optional<std::uint32_t> logical_count(const SysinfoSources& sources) {
    if (!sources.parallelism) return std::nullopt;
    auto n = sources.parallelism(sources.root);
    if (!n || *n < 1 || *n > kU32Max) return std::nullopt;
    return static_cast<std::uint32_t>(*n);
}

Reading<MemoryPressure> pressure_reading(const SysinfoSources& sources) {
    if (auto p = read_memory_pressure(sources)) return Reading<MemoryPressure>::estimated(*p, why::kLinuxCaveat);
    return Reading<MemoryPressure>::unavailable(why::kNoMemoryPressure);
}

}  // namespace

// Busy is the one-minute load per logical CPU: a load of 2.8 on 8 CPUs gives 0.35. It is not a
// percentage and can exceed 1 when more tasks are waiting than there are CPUs. If either input is
// missing, only this reading is unavailable; memory pressure is still taken.
QuietSample sample_quietness(const SysinfoSources& sources) {
    QuietSample s;
    const auto load = load_average(sources);
    const auto cpus = logical_count(sources);
    s.busy = load && cpus ? Reading<double>::estimated(load->one / static_cast<double>(*cpus), why::kBusyDerived)
                          : Reading<double>::unavailable(why::kNoBusy);
    s.memory_pressure = pressure_reading(sources);
    return s;
}

MachineInventory read_machine_inventory(const std::filesystem::path& app_data_dir, const SysinfoSources& sources) {
    using Text = Reading<std::string>;
    using Count = Reading<std::uint32_t>;
    using Bytes = Reading<std::uint64_t>;
    MachineInventory inv;

    auto release = read_text(sources.root, "/proc/sys/kernel/osrelease");
    // This view points into the text held by release, so release must stay alive until the string
    // is built below.
    const std::string_view os = release ? trim_unicode_space(*release) : std::string_view();
    inv.os_version = os.empty() ? Text::unavailable(why::kNoOsVersion) : Text::estimated(std::string(os), why::kLinuxCaveat);

    inv.chip = Text::unavailable(why::kNoChip);
    std::optional<std::uint64_t> physical;
    if (auto cpuinfo = read_text(sources.root, "/proc/cpuinfo")) {
        physical = count_physical_cores_in(*cpuinfo);
        const auto lines = lines_of(*cpuinfo);
        // The keys are the outer loop, so their order is the priority: a "model name" anywhere in
        // the file wins over an earlier "Model" line. Lines with an empty value are passed over.
        for (std::string_view key : {"model name", "Model", "Hardware"}) {
            for (auto line : lines) {
                auto kv = split_colon(line);
                if (kv && kv->first == key && !kv->second.empty()) {
                    inv.chip = Text::estimated(std::string(kv->second), why::kLinuxCaveat);
                    break;
                }
            }
            if (inv.chip.available()) break;
        }
    }

    // The range test guards the narrowing cast; a count that does not fit is reported as
    // unavailable and not cut off.
    inv.physical_cores = physical && *physical <= kU32Max
                             ? Count::estimated(static_cast<std::uint32_t>(*physical), why::kLinuxCaveat)
                             : Count::unavailable(why::kNoPhysicalCores);
    inv.performance_cores = Count::unavailable(why::kNoPerformanceCores);
    const auto logical = logical_count(sources);
    inv.logical_cpus = logical ? Count::measured(*logical) : Count::unavailable(why::kNoLogicalCpus);

    auto meminfo = read_text(sources.root, "/proc/meminfo");
    const auto total = meminfo ? parse_meminfo_kb(*meminfo, "MemTotal") : std::nullopt;
    inv.installed_ram_bytes = total ? Bytes::estimated(*total, why::kLinuxCaveat) : Bytes::unavailable(why::kNoMemorySize);
    inv.memory_pressure = pressure_reading(sources);

    const auto load = load_average(sources);
    inv.load_average = load ? Reading<LoadAverage>::estimated(*load, why::kLinuxCaveat)
                            : Reading<LoadAverage>::unavailable(why::kNoLoadAverage);

    inv.gpu_name = Text::unavailable(why::kNoGpu);
    inv.gpu_cores = Count::unavailable(why::kNoGpu);
    inv.gpu_free_vram_bytes = Bytes::unavailable(why::kNoFreeVram);

    using Isa = Reading<std::vector<std::string>>;
    // Calling an empty std::function would throw, so a source that was not set counts as no
    // reading.
    auto isa = sources.isa ? sources.isa() : std::nullopt;
    inv.isa = isa ? Isa::measured(std::move(*isa)) : Isa::unavailable(why::kNoIsa);

    // The figure is for the file system that holds the app data directory, which need not be the
    // system disk.
    inv.free_disk_bytes = read_free_disk_bytes(app_data_dir);
    return inv;
}

}  // namespace kesu
