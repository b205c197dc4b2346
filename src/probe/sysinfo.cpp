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

#include "platform/utf8.h"
#include "stt/text.h"

namespace kesu {
namespace {

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// A kernel file under `root`, whole; none when unreadable or not UTF-8.
std::optional<std::string> read_text(const std::filesystem::path& root, std::string_view absolute) {
    std::ifstream in(root / std::filesystem::path(absolute).relative_path(), std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    std::string text = std::move(ss).str();
    if (!is_valid_utf8(text)) return std::nullopt;
    return text;
}

// The lines of a text: pieces between line feeds, a CR before the LF removed,
// the last piece only when not empty.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto nl = text.find('\n', pos);
        if (nl == std::string_view::npos) {
            out.push_back(text.substr(pos));
            break;
        }
        std::string_view line = text.substr(pos, nl - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        pos = nl + 1;
    }
    return out;
}

// (key, value) of a "key: value" line, both trimmed; none without a colon.
std::optional<std::pair<std::string_view, std::string_view>> split_colon(std::string_view line) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return std::pair{trim_unicode_space(line.substr(0, colon)), trim_unicode_space(line.substr(colon + 1))};
}

// An optional "+", then digits only, no overflow, not empty.
std::optional<std::uint64_t> parse_u64(std::string_view v) {
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    for (char c : v)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t out = 0;
    auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
    if (ec != std::errc{} || ptr != v.data() + v.size()) return std::nullopt;
    return out;
}

std::optional<std::int64_t> parse_i64(std::string_view v) {
    const bool negative = !v.empty() && v.front() == '-';
    if (negative) v.remove_prefix(1);
    auto u = parse_u64(v);
    if (!u || *u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return negative ? -static_cast<std::int64_t>(*u) : static_cast<std::int64_t>(*u);
}

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    while (true) {
        const auto at = s.find(sep, pos);
        out.push_back(s.substr(pos, at == std::string_view::npos ? std::string_view::npos : at - pos));
        if (at == std::string_view::npos) break;
        pos = at + 1;
    }
    return out;
}

std::optional<std::size_t> quota_cpus(std::optional<std::int64_t> quota, std::optional<std::int64_t> period) {
    if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
    return std::max<std::int64_t>(1, *quota / *period);
}

// The smallest quota on the way from `dir` up to `top` (both inside `root`).
template <class ReadQuota>
std::optional<std::size_t> smallest_quota_upwards(std::string mount, std::string rel, ReadQuota read_quota) {
    std::optional<std::size_t> best;
    while (true) {
        if (auto cpus = read_quota(mount + (rel == "/" ? std::string() : rel)))
            best = best ? std::min(*best, *cpus) : *cpus;
        if (rel == "/" || rel.empty()) break;
        const auto slash = rel.rfind('/');
        rel = slash == 0 || slash == std::string::npos ? "/" : rel.substr(0, slash);
    }
    return best;
}

struct CgroupMount {
    std::string root;   // the mount's root inside the hierarchy
    std::string point;  // where it is mounted
};

// The mount of a v2 hierarchy, or of the v1 hierarchy holding the "cpu"
// controller, from /proc/self/mountinfo.
std::optional<CgroupMount> find_cgroup_mount(std::string_view mountinfo, bool v2) {
    for (auto line : lines_of(mountinfo)) {
        const auto dash = line.find(" - ");
        if (dash == std::string_view::npos) continue;
        std::istringstream pre{std::string(line.substr(0, dash))};
        std::string id, parent, dev, root, point;
        if (!(pre >> id >> parent >> dev >> root >> point)) continue;
        std::istringstream post{std::string(line.substr(dash + 3))};
        std::string fstype, source, options;
        if (!(post >> fstype >> source >> options)) continue;
        if (v2 ? fstype != "cgroup2" : fstype != "cgroup") continue;
        if (!v2) {
            auto opts = split(options, ',');
            if (std::find(opts.begin(), opts.end(), "cpu") == opts.end()) continue;
        }
        return CgroupMount{root, point};
    }
    return std::nullopt;
}

// The process's path in the hierarchy, relative to the mount's root.
std::string path_below_mount(std::string path, const std::string& mount_root) {
    if (mount_root != "/" && path.starts_with(mount_root)) path = path.substr(mount_root.size());
    return path.empty() ? "/" : path;
}

}  // namespace

std::string_view to_string(MemoryPressure p) {
    switch (p) {
        case MemoryPressure::Normal: return "normal";
        case MemoryPressure::Warning: return "warning";
        case MemoryPressure::Critical: return "critical";
    }
    return "normal";
}

std::optional<std::uint64_t> parse_meminfo_kb(std::string_view meminfo, std::string_view key) {
    for (auto line : lines_of(meminfo)) {
        auto kv = split_colon(line);
        if (!kv || kv->first != key) continue;
        std::string_view value = kv->second;
        if (!value.ends_with(" kB")) return std::nullopt;
        value.remove_suffix(3);
        auto n = parse_u64(trim_unicode_space(value));
        if (!n || *n == 0) return std::nullopt;
        return *n > kU64Max / 1024 ? kU64Max : *n * 1024;
    }
    return std::nullopt;
}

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

std::optional<std::uint64_t> count_physical_cores_in(std::string_view text) {
    std::set<std::pair<std::uint64_t, std::uint64_t>> pairs;
    std::optional<std::uint64_t> physical, core;
    for (auto line : lines_of(text)) {
        auto kv = split_colon(line);
        if (!kv) {
            physical.reset();
            core.reset();
            continue;
        }
        std::optional<std::uint64_t>* slot = nullptr;
        if (kv->first == "physical id") slot = &physical;
        else if (kv->first == "core id") slot = &core;
        if (!slot) continue;
        *slot = parse_u64(kv->second);
        if (*slot && physical && core) pairs.emplace(*physical, *core);
    }
    if (pairs.empty()) return std::nullopt;
    return pairs.size();
}

std::optional<std::uint64_t> count_physical_cores(const std::filesystem::path& root) {
    auto text = read_text(root, "/proc/cpuinfo");
    if (!text) return std::nullopt;
    return count_physical_cores_in(*text);
}

std::optional<std::size_t> cgroup_cpu_limit(const std::filesystem::path& root) {
    auto cgroups = read_text(root, "/proc/self/cgroup");
    auto mountinfo = read_text(root, "/proc/self/mountinfo");
    if (!cgroups || !mountinfo) return std::nullopt;
    auto file_number = [&](const std::string& path) -> std::optional<std::int64_t> {
        auto t = read_text(root, path);
        return t ? parse_i64(trim_unicode_space(*t)) : std::nullopt;
    };
    std::optional<std::size_t> best;
    auto keep = [&](std::optional<std::size_t> cpus) {
        if (cpus) best = best ? std::min(*best, *cpus) : *cpus;
    };
    for (auto line : lines_of(*cgroups)) {
        // "<id>:<controllers>:<path>"
        const auto first = line.find(':');
        const auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos) continue;
        const std::string_view hierarchy = line.substr(0, first);
        const auto controllers = split(line.substr(first + 1, second - first - 1), ',');
        const std::string path(line.substr(second + 1));
        if (path.empty() || path.front() != '/') continue;
        if (hierarchy == "0" && controllers.size() == 1 && controllers[0].empty()) {
            auto mount = find_cgroup_mount(*mountinfo, true);
            if (!mount) continue;
            keep(smallest_quota_upwards(mount->point, path_below_mount(path, mount->root),
                                        [&](const std::string& dir) -> std::optional<std::size_t> {
                                            auto t = read_text(root, dir + "/cpu.max");
                                            if (!t) return std::nullopt;
                                            std::istringstream fields(*t);
                                            std::string quota, period;
                                            fields >> quota >> period;
                                            return quota_cpus(parse_i64(quota), parse_i64(period));
                                        }));
        } else if (std::find(controllers.begin(), controllers.end(), "cpu") != controllers.end()) {
            auto mount = find_cgroup_mount(*mountinfo, false);
            if (!mount) continue;
            keep(smallest_quota_upwards(mount->point, path_below_mount(path, mount->root),
                                        [&](const std::string& dir) {
                                            return quota_cpus(file_number(dir + "/cpu.cfs_quota_us"),
                                                              file_number(dir + "/cpu.cfs_period_us"));
                                        }));
        }
    }
    return best;
}

std::optional<std::size_t> available_parallelism(const std::filesystem::path& root) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return std::nullopt;
    std::size_t n = static_cast<std::size_t>(CPU_COUNT(&set));
    if (n == 0) return std::nullopt;
    if (auto limit = cgroup_cpu_limit(root)) n = std::min(n, *limit);
    return n;
}

std::optional<std::vector<std::string>> detect_isa() {
#if defined(__x86_64__) || defined(__i386__)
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
    if (p.find('\0') != std::string::npos || ::statvfs(p.c_str(), &st) != 0) return std::nullopt;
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
    if (sources.loadavg(l, 3) != 3) return std::nullopt;
    for (double v : l)
        if (!std::isfinite(v) || v < 0) return std::nullopt;
    // -0.0 counts as zero
    return LoadAverage{l[0] + 0.0, l[1] + 0.0, l[2] + 0.0};
}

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
    const std::string_view os = release ? trim_unicode_space(*release) : std::string_view();
    inv.os_version = os.empty() ? Text::unavailable(why::kNoOsVersion) : Text::estimated(std::string(os), why::kLinuxCaveat);

    inv.chip = Text::unavailable(why::kNoChip);
    if (auto cpuinfo = read_text(sources.root, "/proc/cpuinfo")) {
        const auto lines = lines_of(*cpuinfo);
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

    const auto physical = count_physical_cores(sources.root);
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
    auto isa = sources.isa ? sources.isa() : std::nullopt;
    inv.isa = isa ? Isa::measured(std::move(*isa)) : Isa::unavailable(why::kNoIsa);

    inv.free_disk_bytes = read_free_disk_bytes(app_data_dir);
    return inv;
}

}  // namespace kesu
