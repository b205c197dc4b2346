#include "platform/utf8.h"
#include "stt/threads.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include "platform/log.h"

namespace kesu {

namespace {

constexpr std::size_t kFloor = 4;
constexpr std::size_t kCap = 8;

std::string_view trim(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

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

std::optional<std::string> read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(ss).str();
}

// CPUs allowed by the cgroup v2 quota of this process, walking up the
// hierarchy; none when no quota applies.
std::optional<std::size_t> cgroup_cpu_limit() {
    auto cg = read_file("/proc/self/cgroup");
    if (!cg) return std::nullopt;
    std::string path;
    std::istringstream lines(*cg);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("0::", 0) == 0) {
            path = line.substr(3);
            break;
        }
    }
    if (path.empty()) return std::nullopt;
    std::optional<std::size_t> best;
    while (true) {
        const std::string file = "/sys/fs/cgroup" + (path == "/" ? std::string() : path) + "/cpu.max";
        if (auto text = read_file(file.c_str())) {
            std::istringstream fields(*text);
            std::string quota, period;
            fields >> quota >> period;
            auto q = parse_u64(quota);
            auto p = parse_u64(period);
            if (q && p && *p > 0) {
                const std::size_t cpus = std::max<std::uint64_t>(1, *q / *p);
                best = best ? std::min(*best, cpus) : cpus;
            }
        }
        if (path == "/" || path.empty()) break;
        const auto slash = path.rfind('/');
        path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
    }
    return best;
}

std::optional<std::size_t> available_parallelism() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return std::nullopt;
    std::size_t n = static_cast<std::size_t>(CPU_COUNT(&set));
    if (n == 0) return std::nullopt;
    if (auto limit = cgroup_cpu_limit()) n = std::min(n, *limit);
    return n;
}

}  // namespace

std::optional<std::uint64_t> count_physical_cores_in(std::string_view text) {
    std::set<std::pair<std::uint64_t, std::uint64_t>> pairs;
    std::optional<std::uint64_t> physical, core;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) {
            physical.reset();
            core.reset();
            continue;
        }
        const auto key = trim(line.substr(0, colon));
        const auto value = trim(line.substr(colon + 1));
        std::optional<std::uint64_t>* slot = nullptr;
        if (key == "physical id") slot = &physical;
        else if (key == "core id") slot = &core;
        if (!slot) continue;
        *slot = parse_u64(value);
        if (*slot && physical && core) pairs.emplace(*physical, *core);
    }
    if (pairs.empty()) return std::nullopt;
    return pairs.size();
}

std::optional<std::uint64_t> count_physical_cores() {
    auto text = read_file("/proc/cpuinfo");
    if (!text || !is_valid_utf8(*text)) return std::nullopt;
    return count_physical_cores_in(*text);
}

std::size_t choose_stt_thread_count(std::optional<std::uint64_t> physical,
                                    std::optional<std::size_t> logical_query) {
    const std::size_t logical = logical_query
        ? *logical_query
        : (physical ? std::max<std::size_t>(*physical, kFloor) : kFloor);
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
        const auto physical = count_physical_cores();
        const auto logical_query = available_parallelism();
        value = choose_stt_thread_count(physical, logical_query);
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
