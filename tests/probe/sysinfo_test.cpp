/*
 * Checks what is read about the machine: the inventory, the load and memory sample, the CPU limit
 * set by cgroups and the fingerprint built from an inventory. Most tests write kernel files into a
 * fake root and replace the system queries, then compare each reading with its value or with the
 * fixed text that says why there is none. A reading that fails affects itself and those derived
 * from it, and the rest of the inventory is still filled. The last tests read the real machine, so
 * they compare with the scheduler's own answers or check just where a value came from.
 */
#include <gtest/gtest.h>

#include <sched.h>

#include <cmath>
#include <limits>
#include <thread>

#include "probe/fingerprint.h"
#include "probe/network.h"
#include "probe/sysinfo.h"
#include "probe_fixture.h"

namespace kesu::test {
namespace {

using Text = Reading<std::string>;

// Two processors share physical id 0 but differ in core id, which makes two distinct pairs and so
// two physical cores. One model name is empty and the other is blank, so the chip has to come from
// a later key.
constexpr std::string_view kCpuinfo =
    "processor\t: 0\nmodel name\t: \nphysical id\t: 0\ncore id\t\t: 0\n\n"
    "processor\t: 1\nmodel name\t:   \nphysical id\t: 0\ncore id\t\t: 1\n\n"
    "Hardware\t: Some Board Rev 3\n";
// Half of the memory is available, 8192000 of 16384000 kB, which is far enough above the warning
// level to read as Normal.
constexpr std::string_view kMeminfo = "MemTotal:       16384000 kB\nMemFree:  100 kB\nMemAvailable:    8192000 kB\n";

// A fake tree with every kernel file a reader looks at.
struct Tree {
    FakeRoot root;
    Tree() {
        // The spaces in front and the line feed behind must be trimmed, since the expected version
        // has neither.
        root.write("/proc/sys/kernel/osrelease", "  6.1.0-18-amd64\n");
        root.write("/proc/cpuinfo", kCpuinfo);
        root.write("/proc/meminfo", kMeminfo);
    }
    SysinfoSources sources(std::size_t cpus = 8) const {
        auto s = root.sources();
        // The lambda below captures nothing and reads this static. All sources made here therefore
        // share one count, and the latest call sets it, also for those handed out earlier.
        static std::size_t n;
        n = cpus;
        s.parallelism = [](const std::filesystem::path&) -> std::optional<std::size_t> { return n; };
        // Follows the convention of getloadavg: fill the array and return how many values were
        // written.
        s.loadavg = [](double* out, int k) {
            for (int i = 0; i < k; ++i) out[i] = 2.0;
            return k;
        };
        s.isa = []() -> std::optional<std::vector<std::string>> { return std::vector<std::string>{"avx", "avx2"}; };
        return s;
    }
};

TEST(MachineInventory, ReadsEveryFileOfAFakeTree) {
    Tree t;
    const auto inv = read_machine_inventory(t.root.path(), t.sources());
    EXPECT_EQ(inv.os_version, Text::estimated("6.1.0-18-amd64", why::kLinuxCaveat));
    // Empty "model name" values are skipped, then "Hardware" wins.
    EXPECT_EQ(inv.chip, Text::estimated("Some Board Rev 3", why::kLinuxCaveat));
    EXPECT_EQ(inv.physical_cores, Reading<std::uint32_t>::estimated(2, why::kLinuxCaveat));
    // A reading that this tree cannot supply is reported as unavailable with its own reason, not
    // as zero.
    EXPECT_EQ(inv.performance_cores, Reading<std::uint32_t>::unavailable(why::kNoPerformanceCores));
    EXPECT_EQ(inv.logical_cpus, Reading<std::uint32_t>::measured(8));
    // The file counts in kB, the inventory in bytes, hence the factor of 1024.
    EXPECT_EQ(inv.installed_ram_bytes, Reading<std::uint64_t>::estimated(16384000ull * 1024, why::kLinuxCaveat));
    EXPECT_EQ(inv.memory_pressure, Reading<MemoryPressure>::estimated(MemoryPressure::Normal, why::kLinuxCaveat));
    EXPECT_EQ(inv.load_average, Reading<LoadAverage>::estimated({2, 2, 2}, why::kLinuxCaveat));
    EXPECT_EQ(inv.gpu_name, Text::unavailable(why::kNoGpu));
    EXPECT_EQ(inv.gpu_cores, Reading<std::uint32_t>::unavailable(why::kNoGpu));
    EXPECT_EQ(inv.gpu_free_vram_bytes, Reading<std::uint64_t>::unavailable(why::kNoFreeVram));
    EXPECT_EQ(inv.isa, (Reading<std::vector<std::string>>::measured({"avx", "avx2"})));
    // The free space is that of the real disk behind the temporary directory, so just its origin
    // can be checked.
    EXPECT_EQ(inv.free_disk_bytes.provenance, Provenance::Estimated);
    // The fixed texts have the lengths they are known by.
    EXPECT_EQ(why::kLinuxCaveat.size(), 114u);
    EXPECT_EQ(why::kNoGpu.size(), 164u);
    EXPECT_EQ(measure_upload().size(), 186u);
}

TEST(MachineInventory, UnreadableAndMalformedFilesGiveTheirWhyTexts) {
    struct Case {
        std::string name;
        std::string file;
        std::string content;  // empty with `remove`: the file is missing
        bool remove = false;
        // Looks at the fields that the damaged file feeds. The other files of the tree stay
        // intact.
        std::function<void(const MachineInventory&)> check;
    };
    const std::string bad_utf8 = "model name : \xff\xfe chip\n";
    const std::vector<Case> cases = {
        {"osrelease missing", "/proc/sys/kernel/osrelease", "", true,
         [](auto& inv) { EXPECT_EQ(inv.os_version, Text::unavailable(why::kNoOsVersion)); }},
        {"osrelease blank", "/proc/sys/kernel/osrelease", " \n\t", false,
         [](auto& inv) { EXPECT_EQ(inv.os_version, Text::unavailable(why::kNoOsVersion)); }},
        {"osrelease not utf-8", "/proc/sys/kernel/osrelease", "6.1\xff", false,
         [](auto& inv) { EXPECT_EQ(inv.os_version, Text::unavailable(why::kNoOsVersion)); }},
        {"cpuinfo not utf-8", "/proc/cpuinfo", bad_utf8, false,
         [](auto& inv) {
             // Bad bytes in one line make the whole file unusable, so the core count is lost
             // together with the chip name.
             EXPECT_EQ(inv.chip, Text::unavailable(why::kNoChip));
             EXPECT_EQ(inv.physical_cores, Reading<std::uint32_t>::unavailable(why::kNoPhysicalCores));
         }},
        {"cpuinfo Model key, no pairs", "/proc/cpuinfo", "processor : 0\nModel : Pi 4\nmodel : 1\n", false,
         [](auto& inv) {
             // "Model" is accepted as a key, while the lower-case "model" after it is not taken
             // for the name. Without pairs of physical id and core id the core count is
             // unavailable; it is not guessed from the processor lines.
             EXPECT_EQ(inv.chip, Text::estimated("Pi 4", why::kLinuxCaveat));
             EXPECT_EQ(inv.physical_cores, Reading<std::uint32_t>::unavailable(why::kNoPhysicalCores));
         }},
        {"cpuinfo key case matters", "/proc/cpuinfo", "Model Name : x\nhardware : y\n", false,
         [](auto& inv) { EXPECT_EQ(inv.chip, Text::unavailable(why::kNoChip)); }},
        {"meminfo first MemTotal without kB", "/proc/meminfo", "MemTotal: 1000\nMemTotal: 2000 kB\nMemAvailable: 10 kB\n",
         false,
         [](auto& inv) {
             // The first MemTotal line has no unit and settles the matter, so the good second line
             // is not tried. Memory pressure needs the total as well and is lost with it, although
             // MemAvailable could be read.
             EXPECT_EQ(inv.installed_ram_bytes, Reading<std::uint64_t>::unavailable(why::kNoMemorySize));
             EXPECT_EQ(inv.memory_pressure, Reading<MemoryPressure>::unavailable(why::kNoMemoryPressure));
         }},
        {"meminfo missing", "/proc/meminfo", "", true,
         [](auto& inv) {
             EXPECT_EQ(inv.installed_ram_bytes, Reading<std::uint64_t>::unavailable(why::kNoMemorySize));
             EXPECT_EQ(inv.memory_pressure, Reading<MemoryPressure>::unavailable(why::kNoMemoryPressure));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Tree t;
        // The leading slash has to go: joining a path with an absolute one drops the left side,
        // and the removal would then aim at the real file instead of the one in the fake tree.
        if (c.remove) std::filesystem::remove(t.root.path() / std::filesystem::path(c.file).relative_path());
        else t.root.write(c.file, c.content);
        c.check(read_machine_inventory(t.root.path(), t.sources()));
    }
}

TEST(MachineInventory, SystemQueriesThatDeclineGiveTheirWhyTexts) {
    Tree t;
    auto s = t.sources();
    s.parallelism = [](const std::filesystem::path&) -> std::optional<std::size_t> { return std::nullopt; };
    // Two values instead of three: a partial answer counts as none.
    s.loadavg = [](double*, int) { return 2; };
    s.isa = []() -> std::optional<std::vector<std::string>> { return std::nullopt; };
    // A directory that does not exist has no free space to report. The other readings do not
    // depend on it.
    auto inv = read_machine_inventory(t.root.path() / "missing-dir", s);
    EXPECT_EQ(inv.logical_cpus, Reading<std::uint32_t>::unavailable(why::kNoLogicalCpus));
    EXPECT_EQ(inv.load_average, Reading<LoadAverage>::unavailable(why::kNoLoadAverage));
    EXPECT_EQ(inv.isa, Reading<std::vector<std::string>>::unavailable(why::kNoIsa));
    EXPECT_EQ(inv.free_disk_bytes, Reading<std::uint64_t>::unavailable(why::kNoFreeDisk));

    // A count of zero CPUs is treated like no answer at all.
    s.parallelism = [](const std::filesystem::path&) -> std::optional<std::size_t> { return 0; };
    s.isa = []() -> std::optional<std::vector<std::string>> { return std::vector<std::string>{}; };
    // The explicit length keeps the zero byte inside the path. System calls end a path at such a
    // byte, so it cannot name a real directory, and the free space must come out as unavailable.
    inv = read_machine_inventory(std::string("a\0b", 3), s);
    EXPECT_EQ(inv.logical_cpus, Reading<std::uint32_t>::unavailable(why::kNoLogicalCpus));
    EXPECT_EQ(inv.isa, Reading<std::vector<std::string>>::measured({}));  // no AVX: measured, empty
    EXPECT_EQ(inv.free_disk_bytes, Reading<std::uint64_t>::unavailable(why::kNoFreeDisk));
}

// The key must match as a whole, so MemTotalX is passed over, but blanks around it are allowed.
// Once a line matches, its value is final, good or bad.
TEST(ParseMeminfo, FirstMatchingLineDecides) {
    struct Case {
        std::string text;
        std::optional<std::uint64_t> expected;
    };
    // The number and the unit must be separate words: "5 kB" gives 5 * 1024 = 5120, while "5kB"
    // gives nothing. Zero counts as no value. The largest 64-bit number can still be parsed and
    // then stays at the maximum instead of wrapping when multiplied; one more no longer fits and
    // gives nothing.
    const Case cases[] = {
        {"MemTotal: 5 kB\n", 5120},
        {"MemTotal:\t+5 kB\r\n", 5120},
        {"MemTotal: 0 kB\n", std::nullopt},
        {"MemTotal: 5kB\n", std::nullopt},
        {"MemTotal: 5 MB\n", std::nullopt},
        {"MemTotal: -5 kB\n", std::nullopt},
        {"MemTotal: 18446744073709551616 kB\n", std::nullopt},           // overflow
        {"MemTotal: 18446744073709551615 kB\n", 18446744073709551615ull},  // saturates
        {"MemTotalX: 5 kB\nMemTotal: 7 kB", 7168},                         // last line without LF
        {"no colon here\n MemTotal : 9 kB\n", 9216},
        {"MemTotal: 1 x kB\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_meminfo_kb(c.text, "MemTotal"), c.expected) << c.text;
}

// The limits are 20 and 10 percent of the total, and a value exactly on a limit gets the milder
// level: 200 of 1000 is Normal, 199 is a Warning, 100 still is, and 99 is Critical. An available
// amount of zero, or one above the total, gives no level.
TEST(MemoryPressure, RatioThresholds) {
    struct Case {
        std::string available;
        std::optional<MemoryPressure> expected;
    };
    // MemTotal 1000 kB.
    const Case cases[] = {
        {"200", MemoryPressure::Normal},   {"199", MemoryPressure::Warning}, {"100", MemoryPressure::Warning},
        {"99", MemoryPressure::Critical}, {"1", MemoryPressure::Critical},  {"0", std::nullopt},
        {"1001", std::nullopt},           {"1000", MemoryPressure::Normal},
    };
    for (const auto& c : cases) {
        // A new root for each case, so no meminfo of the case before is read.
        FakeRoot root;
        root.write("/proc/meminfo", "MemTotal: 1000 kB\nMemAvailable: " + c.available + " kB\n");
        EXPECT_EQ(read_memory_pressure(root.sources()), c.expected) << c.available;
    }
}

TEST(LoadAverage, EveryValueMustBeFiniteAndNotNegative) {
    struct Case {
        std::string name;
        int returned;
        // Just the last of the three values varies, which shows that one bad value spoils the
        // whole reading.
        double fifteen;
        bool usable;
    };
    const Case cases[] = {
        {"three good", 3, 1.0, true},
        {"two samples", 2, 1.0, false},
        {"nan fifteen", 3, std::nan(""), false},
        {"negative fifteen", 3, -0.5, false},
        {"negative zero", 3, -0.0, true},
        {"infinite", 3, std::numeric_limits<double>::infinity(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Tree t;
        // The lambda below has no captures and reaches the case through this static, so it must be
        // set before either reader runs.
        static Case current;
        current = c;
        // Four CPUs and a one-minute load of 2.0 give the busy share expected below, 2.0 / 4 =
        // 0.5.
        auto s = t.sources(4);
        s.loadavg = [](double* out, int) {
            out[0] = 2.0;
            out[1] = 1.0;
            out[2] = current.fifteen;
            return current.returned;
        };
        const auto inv = read_machine_inventory(t.root.path(), s);
        const auto q = sample_quietness(s);
        if (c.usable) {
            EXPECT_EQ(inv.load_average.provenance, Provenance::Estimated);
            // Negative zero is accepted, but its sign must be gone from the stored value.
            EXPECT_FALSE(std::signbit(inv.load_average.value->fifteen));
            EXPECT_EQ(q.busy, Reading<double>::estimated(0.5, why::kBusyDerived));
        } else {
            EXPECT_EQ(inv.load_average, Reading<LoadAverage>::unavailable(why::kNoLoadAverage));
            EXPECT_EQ(q.busy, Reading<double>::unavailable(why::kNoBusy));
        }
        // The memory reading comes from a file and not from the load, so it holds in the failing
        // cases too.
        EXPECT_EQ(q.memory_pressure, Reading<MemoryPressure>::estimated(MemoryPressure::Normal, why::kLinuxCaveat));
    }
    Tree t;
    auto s = t.sources();
    // Without a CPU count there is nothing to divide the load by, so the busy share is unavailable
    // although the load itself is good.
    s.parallelism = [](const std::filesystem::path&) -> std::optional<std::size_t> { return std::nullopt; };
    EXPECT_EQ(sample_quietness(s).busy, Reading<double>::unavailable(why::kNoBusy));
}

TEST(CgroupQuota, V1AndV2QuotasUnderTheirMounts) {
    struct Case {
        std::string name;
        std::string cgroup;
        std::string mountinfo;
        std::vector<std::pair<std::string, std::string>> files;
        // In whole CPUs; empty when no limit applies or none can be read.
        std::optional<std::size_t> expected;
    };
    // The fourth field is the part of the cgroup tree that is mounted and the fifth is where it is
    // mounted. In the container case the fourth equals the process's own path, so the quota files
    // lie directly in the mount point.
    const std::string v1_mount = "33 32 0:30 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n";
    // In version 2 the quota and the period share one file, cpu.max, and the word "max" means no
    // limit.
    const std::string v2_mount = "42 32 0:39 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n";
    // The limit is the quota divided by the period, rounded down but at least one: 250000 / 100000
    // gives 2 and 50000 / 100000 gives 1. Parent groups count as well and the tightest wins, so a
    // 4 below a 3 gives 3. In the hybrid case the version 2 group sets no limit and the version 1
    // quota decides, with 6.
    const std::vector<Case> cases = {
        {"v1 quota", "2:cpu,cpuacct:/job\n", v1_mount,
         {{"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "250000\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"}},
         2},
        {"v1 no quota (-1)", "2:cpu,cpuacct:/job\n", v1_mount,
         {{"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "-1\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"}},
         std::nullopt},
        {"v1 parent is tighter", "2:cpu,cpuacct:/a/b\n", v1_mount,
         {{"/sys/fs/cgroup/cpu,cpuacct/a/b/cpu.cfs_quota_us", "400000"},
          {"/sys/fs/cgroup/cpu,cpuacct/a/b/cpu.cfs_period_us", "100000"},
          {"/sys/fs/cgroup/cpu,cpuacct/a/cpu.cfs_quota_us", "300000"},
          {"/sys/fs/cgroup/cpu,cpuacct/a/cpu.cfs_period_us", "100000"}},
         3},
        {"v1 mount root is the container's cgroup", "2:cpu:/docker/abc\n",
         "33 32 0:30 /docker/abc /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n",
         {{"/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "50000"}, {"/sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000"}},
         1},
        {"hybrid: v1 cpu and an unlimited v2", "0::/\n1:cpu:/\n",
         "42 32 0:39 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n"
         "33 32 0:30 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n",
         {{"/sys/fs/cgroup/unified/cpu.max", "max 100000\n"},
          {"/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "600000"},
          {"/sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000"}},
         6},
        {"v2 quota", "0::/user.slice/app\n", v2_mount,
         {{"/sys/fs/cgroup/user.slice/app/cpu.max", "200000 100000\n"}}, 2},
        {"v2 max", "0::/app\n", v2_mount, {{"/sys/fs/cgroup/app/cpu.max", "max 100000\n"}}, std::nullopt},
        {"v2 malformed", "0::/app\n", v2_mount, {{"/sys/fs/cgroup/app/cpu.max", "+x 0\n"}}, std::nullopt},
        {"no cpu controller mounted", "2:cpu:/job\n", "", {}, std::nullopt},
        {"garbage cgroup file", "\xff\xfe", v1_mount, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRoot root;
        root.write("/proc/self/cgroup", c.cgroup);
        root.write("/proc/self/mountinfo", c.mountinfo);
        // The names begin at the root as the kernel shows them, and the limit is then looked up
        // under the same fake root.
        for (auto& [f, content] : c.files) root.write(f, content);
        EXPECT_EQ(cgroup_cpu_limit(root.path()), c.expected);
    }
}

// ---- the real machine ------------------------------------------------------------------

std::size_t affinity_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Process id 0 means the calling thread, so the count follows a mask that was set on that
    // thread alone.
    EXPECT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    return static_cast<std::size_t>(CPU_COUNT(&set));
}

TEST(MachineInventoryReal, ReadsThisMachine) {
    TempDir dir;
    const auto inv = read_machine_inventory(dir.path());
    ASSERT_EQ(inv.logical_cpus.provenance, Provenance::Measured);
    const auto quota = cgroup_cpu_limit("/");
    // The count is the smaller of the affinity mask and the cgroup quota. Without a quota both
    // sides of the minimum are the affinity count, so the same line holds inside and outside a
    // container.
    EXPECT_EQ(*inv.logical_cpus.value, std::min(affinity_count(), quota.value_or(affinity_count())));
    ASSERT_TRUE(inv.isa.value);
    EXPECT_NE(std::ranges::find(*inv.isa.value, "avx2"), inv.isa.value->end());  // the build needs it
    EXPECT_EQ(inv.free_disk_bytes.provenance, Provenance::Estimated);
    EXPECT_GT(*inv.free_disk_bytes.value, 0u);
    // The same call on a missing directory shows that the free space belongs to the path passed
    // in, not to the machine as a whole.
    EXPECT_EQ(read_machine_inventory(dir.path() / "not-there").free_disk_bytes.provenance, Provenance::Unavailable);
    EXPECT_EQ(inv.os_version.provenance, Provenance::Estimated);
    EXPECT_EQ(sample_quietness().busy.provenance, Provenance::Estimated);
}

TEST(MachineInventoryReal, NarrowedAffinityChangesCountAndFingerprint) {
    // The test narrows the mask to two CPUs, so with fewer than three there would be no change to
    // see.
    if (affinity_count() < 3) GTEST_SKIP() << "needs at least 3 CPUs";
    TempDir dir;
    const auto wide = read_machine_inventory(dir.path());
    MachineInventory narrow;
    // On a thread of its own, so the test's thread keeps its mask.
    std::thread([&] {
        cpu_set_t set;
        // The two CPUs are picked from those this thread may already use, since the numbers need
        // not start at 0 or be adjacent.
        sched_getaffinity(0, sizeof set, &set);
        cpu_set_t two;
        CPU_ZERO(&two);
        int kept = 0;
        for (int cpu = 0; cpu < CPU_SETSIZE && kept < 2; ++cpu)
            if (CPU_ISSET(cpu, &set)) {
                CPU_SET(cpu, &two);
                ++kept;
            }
        // Applies to this thread alone and must come before the read. If it fails, the assertion
        // returns from the lambda only, and the checks after the join still run.
        ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
        narrow = read_machine_inventory(dir.path());
    }).join();
    // The thread has been joined, so its result can be read here without a lock.
    EXPECT_EQ(narrow.logical_cpus, Reading<std::uint32_t>::measured(2));
    // The CPU count is part of what the fingerprint covers, so a verdict taken with the wide mask
    // does not match the narrowed machine.
    EXPECT_NE(hardware_fingerprint(narrow), hardware_fingerprint(wide));
}

}  // namespace
}  // namespace kesu::test
