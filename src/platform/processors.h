#pragma once
// How many processors this process may use: the physical cores the kernel
// lists and the logical CPUs the affinity mask and a cgroup quota leave. The
// speech engine sizes its threads by them; the probe reports them.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace kesu {

// Logical CPUs this process may use: its affinity mask, lowered by a cgroup
// CPU quota (v2 cpu.max, or v1 cpu.cfs_quota_us / cpu.cfs_period_us) found
// under `root`. None when the affinity query fails.
std::optional<std::size_t> available_parallelism(const std::filesystem::path& root);
// The quota part alone, for tests: none when no quota applies.
std::optional<std::size_t> cgroup_cpu_limit(const std::filesystem::path& root);

// Distinct (physical id, core id) pairs in root/proc/cpuinfo; none when the
// file is unreadable, not UTF-8, or names no pair.
std::optional<std::uint64_t> count_physical_cores(const std::filesystem::path& root = "/");
std::optional<std::uint64_t> count_physical_cores_in(std::string_view cpuinfo);

}  // namespace kesu
