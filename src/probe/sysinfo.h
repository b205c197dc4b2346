#pragma once
// One snapshot of the machine the capability probe reasons about. Every fact
// is a Reading: measured, estimated (with why) or unavailable (with why). No
// reader fails or logs, and nothing is cached.
#include "platform/processors.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kesu {

enum class Provenance { Measured, Estimated, Unavailable };

// A value with how it was obtained. Why texts are fixed texts of the program
// (or, in tests, string literals): a view is enough.
template <class V>
struct Reading {
    Provenance provenance = Provenance::Unavailable;
    std::optional<V> value;
    std::string_view why;

    static Reading measured(V v) { return {Provenance::Measured, std::move(v), {}}; }
    static Reading estimated(V v, std::string_view why) { return {Provenance::Estimated, std::move(v), why}; }
    static Reading unavailable(std::string_view why) { return {Provenance::Unavailable, std::nullopt, why}; }

    bool available() const { return provenance != Provenance::Unavailable; }
    friend bool operator==(const Reading&, const Reading&) = default;
};

enum class MemoryPressure { Normal = 0, Warning = 1, Critical = 2 };
std::string_view to_string(MemoryPressure p);

struct LoadAverage {
    double one = 0;
    double five = 0;
    double fifteen = 0;
    friend bool operator==(const LoadAverage&, const LoadAverage&) = default;
};

struct MachineInventory {
    std::uint32_t probe_version = 1;
    std::string os_family = "linux";
    Reading<std::string> os_version;
    Reading<std::string> chip;
    Reading<std::uint32_t> physical_cores;
    Reading<std::uint32_t> performance_cores;
    Reading<std::uint32_t> logical_cpus;
    Reading<std::uint64_t> installed_ram_bytes;
    Reading<MemoryPressure> memory_pressure;
    Reading<LoadAverage> load_average;
    Reading<std::string> gpu_name;
    Reading<std::uint32_t> gpu_cores;
    Reading<std::uint64_t> gpu_free_vram_bytes;
    Reading<std::vector<std::string>> isa;
    Reading<std::uint64_t> free_disk_bytes;
    friend bool operator==(const MachineInventory&, const MachineInventory&) = default;
};

struct QuietSample {
    Reading<double> busy;  // load per logical CPU
    Reading<MemoryPressure> memory_pressure;
};

// Where the readers look. Tests point `root` at a fake tree and replace the
// three system queries.
struct SysinfoSources {
    std::filesystem::path root = "/";
    int (*loadavg)(double* out, int n) = nullptr;  // getloadavg
    std::optional<std::size_t> (*parallelism)(const std::filesystem::path& root) = nullptr;
    std::optional<std::vector<std::string>> (*isa)() = nullptr;  // none: no detection here
};
// The program's sources: "/", getloadavg, available_parallelism, detect_isa.
SysinfoSources system_sources();

// The fixed why texts.
namespace why {
inline constexpr std::string_view kLinuxCaveat =
    "linux: this reader is written from documentation and has never been run on real hardware "
    "(KESU-DD-42 design §3.2)";
inline constexpr std::string_view kNoOsVersion = "the kernel did not report an OS version";
inline constexpr std::string_view kNoChip =
    "no chip name available on this platform/architecture (macOS reads machdep.cpu.brand_string; x86 reads the "
    "CPUID brand leaves; an ARM Linux kernel publishes a Model line)";
inline constexpr std::string_view kNoPhysicalCores = "this platform publishes no physical core count";
inline constexpr std::string_view kNoPerformanceCores =
    "linux publishes no portable performance-core count; cpu_capacity is per-vendor and has never been read by "
    "this codebase, and guessing it would silently misprice exactly the hybrid hardware the probe exists for";
inline constexpr std::string_view kNoLogicalCpus =
    "the available-parallelism query (affinity mask lowered by the cgroup CPU quota) declined to answer";
inline constexpr std::string_view kNoMemorySize = "this platform publishes no memory size";
inline constexpr std::string_view kNoMemoryPressure = "this platform publishes no memory-pressure signal";
inline constexpr std::string_view kNoLoadAverage = "getloadavg() declined to answer";
inline constexpr std::string_view kNoGpu =
    "no portable GPU enumeration on this platform: the first version of the speech-engine binding that offers "
    "device listings is newer than the one in use (design §3.2)";
inline constexpr std::string_view kNoFreeVram =
    "free VRAM is unquantified in the design and therefore unimplementable: it is reported as a finding when an "
    "API exists, never as a gate (design §3.2)";
inline constexpr std::string_view kNoIsa = "no ISA detection exists for this architecture";
inline constexpr std::string_view kNoFreeDisk = "the volume holding the app-data directory could not be interrogated";
inline constexpr std::string_view kBusyDerived =
    "derived from the kernel's load average divided by the CPU count — a run-queue length is not a utilisation, "
    "and this normalisation is ours";
inline constexpr std::string_view kNoBusy = "this machine publishes no load average, or no CPU count to normalise it by";
}  // namespace why

MachineInventory read_machine_inventory(const std::filesystem::path& app_data_dir,
                                        const SysinfoSources& sources = system_sources());
QuietSample sample_quietness(const SysinfoSources& sources = system_sources());
std::optional<MemoryPressure> read_memory_pressure(const SysinfoSources& sources = system_sources());

// The byte count of a "/proc/meminfo" key ("<n> kB"); none when the first line
// of that key is unusable or says 0.
std::optional<std::uint64_t> parse_meminfo_kb(std::string_view meminfo, std::string_view key);

// "avx", "avx2", "fma", "f16c", "avx512f", in that order, as detected.
std::optional<std::vector<std::string>> detect_isa();

// Bytes an unprivileged user may still write on the file system holding
// `path` (statvfs: f_bavail × f_frsize, saturating); none when it cannot be read.
std::optional<std::uint64_t> free_disk_bytes(const std::filesystem::path& path);

// free_disk_bytes of `dir` as an inventory reading.
Reading<std::uint64_t> read_free_disk_bytes(const std::filesystem::path& dir);

}  // namespace kesu
