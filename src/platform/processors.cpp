/*
 * Works out how many processors the process may use and how many physical cores the machine has.
 * available_parallelism takes the CPU affinity mask and caps it with the CPU quota of the
 * process's control groups. cgroup_cpu_limit finds that quota by joining the group path from
 * /proc/self/cgroup to its mount point from /proc/self/mountinfo. The core count is separate and
 * comes from /proc/cpuinfo. Files are read under `root`, while the affinity mask comes from the
 * running system.
 */
#include "platform/processors.h"

#include "platform/kernel_text.h"
#include "platform/utf8.h"

#include <sched.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace kesu {
namespace {

using namespace kernel_text;

// Empty pieces are kept and there is at least one: "" gives one empty piece. cgroup_cpu_limit
// relies on this to recognise a v2 line.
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

// Rounds down but not below 1: 150000 over 100000 gives 1, and so does 50000 over 100000. A v1
// quota of -1 means no limit and gives none.
std::optional<std::size_t> quota_cpus(std::optional<std::int64_t> quota, std::optional<std::int64_t> period) {
    if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
    return std::max<std::int64_t>(1, *quota / *period);
}

// The smallest quota on the way from `dir` up to `top` (both inside `root`).
template <class ReadQuota>
std::optional<std::size_t> smallest_quota_upwards(std::string mount, std::string rel, ReadQuota read_quota) {
    // A parent group's quota binds its children too, so every level counts. For "/a/b" the loop
    // reads "/a/b", then "/a", then the mount point itself.
    std::optional<std::size_t> best;
    while (true) {
        // "/" is replaced by nothing so that the mount point is read without a trailing slash.
        if (auto cpus = read_quota(mount + (rel == "/" ? std::string() : rel)))
            best = best ? std::min(*best, *cpus) : *cpus;
        if (rel == "/" || rel.empty()) break;
        const auto slash = rel.rfind('/');
        // "/a" becomes "/", which gets one last pass before the loop ends.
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
        // The number of optional fields before " - " varies, so the part after it is parsed
        // separately.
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
            // Compares whole options: "rw,cpu,cpuacct" matches, "rw,cpuset" does not.
            auto opts = split(options, ',');
            if (std::find(opts.begin(), opts.end(), "cpu") == opts.end()) continue;
        }
        return CgroupMount{root, point};
    }
    return std::nullopt;
}

// The process's path in the hierarchy, relative to the mount's root.
std::string path_below_mount(std::string path, const std::string& mount_root) {
    // A mount may show just a subtree. With mount root "/pod", the path "/pod/app" becomes "/app"
    // and "/pod" becomes "/".
    if (mount_root != "/" && path.starts_with(mount_root)) path = path.substr(mount_root.size());
    return path.empty() ? "/" : path;
}

}  // namespace

std::optional<std::uint64_t> count_physical_cores_in(std::string_view text) {
    // Core ids repeat across packages, so a core is identified by the pair. Two packages of two
    // cores with two threads each list 8 processors but leave 4 pairs.
    std::set<std::pair<std::uint64_t, std::uint64_t>> pairs;
    std::optional<std::uint64_t> physical, core;
    for (auto line : lines_of(text)) {
        auto kv = split_colon(line);
        if (!kv) {
            // The blank line between processors has no colon; the reset keeps one processor's ids
            // from pairing with the next one's.
            physical.reset();
            core.reset();
            continue;
        }
        std::optional<std::uint64_t>* slot = nullptr;
        if (kv->first == "physical id") slot = &physical;
        else if (kv->first == "core id") slot = &core;
        if (!slot) continue;
        *slot = parse_u64(kv->second);
        // Runs after either id is read, so their order does not matter. An unparsable id leaves
        // its slot empty and adds no pair.
        if (*slot && physical && core) pairs.emplace(*physical, *core);
    }
    // Text without these ids gives none rather than a count of zero.
    if (pairs.empty()) return std::nullopt;
    return pairs.size();
}

std::optional<std::uint64_t> count_physical_cores(const std::filesystem::path& root) {
    auto text = read_text(root, "/proc/cpuinfo");
    if (!text) return std::nullopt;
    return count_physical_cores_in(*text);
}

// Handles v2 and v1 lines in one pass, as a system may use both, and keeps the smallest limit
// found.
std::optional<std::size_t> cgroup_cpu_limit(const std::filesystem::path& root) {
    auto cgroups = read_text(root, "/proc/self/cgroup");
    auto mountinfo = read_text(root, "/proc/self/mountinfo");
    if (!cgroups || !mountinfo) return std::nullopt;
    auto file_number = [&](const std::string& path) -> std::optional<std::int64_t> {
        auto t = read_text(root, path);
        // The trim removes the file's final line feed, which parse_i64 would reject.
        return t ? parse_i64(trim_unicode_space(*t)) : std::nullopt;
    };
    std::optional<std::size_t> best;
    auto keep = [&](std::optional<std::size_t> cpus) {
        if (cpus) best = best ? std::min(*best, *cpus) : *cpus;
    };
    for (auto line : lines_of(*cgroups)) {
        // "<id>:<controllers>:<path>"
        const auto first = line.find(':');
        // When the first colon is missing, npos is passed on; npos + 1 would wrap to 0 and search
        // from the start.
        const auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos) continue;
        const std::string_view hierarchy = line.substr(0, first);
        const auto controllers = split(line.substr(first + 1, second - first - 1), ',');
        // Everything after the second colon is the path, further colons included.
        const std::string path(line.substr(second + 1));
        if (path.empty() || path.front() != '/') continue;
        // A v2 line looks like "0::/path": hierarchy 0 and an empty controller list.
        if (hierarchy == "0" && controllers.size() == 1 && controllers[0].empty()) {
            auto mount = find_cgroup_mount(*mountinfo, true);
            if (!mount) continue;
            keep(smallest_quota_upwards(mount->point, path_below_mount(path, mount->root),
                                        [&](const std::string& dir) -> std::optional<std::size_t> {
                                            auto t = read_text(root, dir + "/cpu.max");
                                            if (!t) return std::nullopt;
                                            std::istringstream fields(*t);
                                            std::string quota, period;
                                            // cpu.max holds the quota and the period, such as
                                            // "200000 100000" for 2 CPUs. The word "max" in place
                                            // of a quota fails parse_i64 and so means no limit at
                                            // this level.
                                            fields >> quota >> period;
                                            return quota_cpus(parse_i64(quota), parse_i64(period));
                                        }));
        } else if (std::find(controllers.begin(), controllers.end(), "cpu") != controllers.end()) {
            auto mount = find_cgroup_mount(*mountinfo, false);
            if (!mount) continue;
            keep(smallest_quota_upwards(mount->point, path_below_mount(path, mount->root),
                                        [&](const std::string& dir) {
                                            // v1 keeps the two numbers in separate files; if
                                            // either is missing, this level sets no limit.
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
    // Pid 0 means the calling thread. If the call fails, for instance because the kernel's mask is
    // larger than cpu_set_t, the answer is none.
    if (sched_getaffinity(0, sizeof set, &set) != 0) return std::nullopt;
    std::size_t n = static_cast<std::size_t>(CPU_COUNT(&set));
    if (n == 0) return std::nullopt;
    // With 8 CPUs in the mask a limit of 2 gives 2 and a limit of 12 leaves 8. The result is at
    // least 1, since neither side can be 0 here.
    if (auto limit = cgroup_cpu_limit(root)) n = std::min(n, *limit);
    return n;
}

}  // namespace kesu
