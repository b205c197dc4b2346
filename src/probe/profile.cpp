/*
 * Turns an inventory into a model suggestion with its reasons. bucket_machine reduces the readings
 * to four classes through classify_machine, takes the first row of the table whose predicate
 * accepts them, and then corrects that row's suggestion for the free disk space. The reasons come
 * mostly from the raw readings and not from the classes, so they can quote exact figures. A
 * reading that is missing lowers the result or adds a reason, but does not stop the process.
 */
#include "probe/profile.h"

#include <algorithm>

namespace kesu {
namespace {

constexpr std::string_view kLargeTurbo = "large-v3-turbo-q5_0";
constexpr std::string_view kSmall = "small-q5_1";
constexpr std::string_view kBase = "base-q5_1";

// Unknown disk space passes here. Only a reading known to be too small blocks a suggestion.
bool disk_ok(const BucketProfile& p) { return p.disk != DiskClass::Insufficient; }
// Relies on MemoryBand being declared in rising order. Unknown is the lowest value, so an unread
// memory size fails each floor used in the table.
bool ram_at_least(const BucketProfile& p, MemoryBand b) { return static_cast<int>(p.ram) >= static_cast<int>(b); }
// Unknown cores count as not modest, so such a machine falls into a limited row.
bool cores_modest(const BucketProfile& p) { return p.cores == CoreClass::Modest || p.cores == CoreClass::Many; }

// A template, because the table stores plain function pointers and a lambda that captured the chip
// class could not be converted to one.
template <ChipClass C>
bool chip_only(const BucketProfile& p) {
    return disk_ok(p) && p.chip == C;
}

}  // namespace

// The names are indexed by enumerator value, so their order must follow the declaration of the
// enum. The same holds for the three overloads below.
std::string_view to_string(ChipClass c) {
    constexpr std::string_view names[] = {"apple_accelerated", "apple_baseline", "apple_unidentified", "intel_mac",
                                          "pc_avx2",           "pc_legacy",      "pc_arm",             "unidentified"};
    return names[static_cast<int>(c)];
}
std::string_view to_string(CoreClass c) {
    constexpr std::string_view names[] = {"unknown", "few", "modest", "many"};
    return names[static_cast<int>(c)];
}
std::string_view to_string(MemoryBand b) {
    constexpr std::string_view names[] = {"unknown", "minimal", "constrained", "adequate", "ample"};
    return names[static_cast<int>(b)];
}
std::string_view to_string(DiskClass d) {
    constexpr std::string_view names[] = {"unknown", "insufficient", "small_only", "ample"};
    return names[static_cast<int>(d)];
}

// Built on the first call and shared afterwards, so references to rows stay valid for the rest of
// the program. The disk row comes first and the others repeat disk_ok, which makes each of them
// correct on its own. Where a chip class has two rows, the second condition is the exact negation
// of the first, leaving no gap between them.
const std::vector<ProfileRow>& profile_table() {
    static const std::vector<ProfileRow> rows = {
        {"disk-insufficient", [](const BucketProfile& p) { return p.disk == DiskClass::Insufficient; }, {}, {}, {},
         {}, 0, 0},
        {"apple-accelerated",
         [](const BucketProfile& p) {
             return disk_ok(p) && p.chip == ChipClass::AppleAccelerated && ram_at_least(p, MemoryBand::Adequate);
         },
         kLargeTurbo, kSmall, "measured floor, estimated ceiling",
         "research §2.2 row A: 11x measured on Apple Silicon Pro/Max/Ultra with large-v3-turbo-q5_0; 15-20x "
         "estimated with flash-attention",
         11, 20},
        {"apple-accelerated-memory-bound",
         [](const BucketProfile& p) {
             // Also takes machines whose memory could not be read, since Unknown is below
             // Adequate.
             return disk_ok(p) && p.chip == ChipClass::AppleAccelerated && !ram_at_least(p, MemoryBand::Adequate);
         },
         kSmall, kBase, "measured", "research §2.2 row C: 15.49x, WhisperKit on an M1 with small", 15.49, 15.49},
        {"apple-baseline",
         [](const BucketProfile& p) {
             return disk_ok(p) && p.chip == ChipClass::AppleBaseline && ram_at_least(p, MemoryBand::Adequate);
         },
         kLargeTurbo, kSmall, "estimated",
         "research §2.2 row B: 10-17x estimated on a base Apple chip with large-v3-turbo-q5_0 and Core ML", 10, 17},
        {"apple-baseline-memory-bound",
         [](const BucketProfile& p) {
             return disk_ok(p) && p.chip == ChipClass::AppleBaseline && !ram_at_least(p, MemoryBand::Adequate);
         },
         kSmall, kBase, "measured", "research §2.2 row C: 15.49x, WhisperKit on an 8 GB M1 with small", 15.49, 15.49},
        {"apple-unidentified", chip_only<ChipClass::AppleUnidentified>, kSmall, kBase, {}, {}, 0, 0},
        {"intel-mac",
         [](const BucketProfile& p) {
             return disk_ok(p) && p.chip == ChipClass::IntelMac && cores_modest(p) &&
                    ram_at_least(p, MemoryBand::Constrained);
         },
         kSmall, kBase, "estimated",
         "research §2.2 row D: small 3-4x estimated, CPU-only (ggml-metal refuses an Intel Mac: it needs "
         "MTLGPUFamilyApple7)",
         3, 4},
        {"intel-mac-limited",
         [](const BucketProfile& p) {
             // One shortfall is enough. A machine with 6 cores and memory in the Minimal band
             // lands here, and so does one with 2 cores and ample memory.
             return disk_ok(p) && p.chip == ChipClass::IntelMac &&
                    (!cores_modest(p) || !ram_at_least(p, MemoryBand::Constrained));
         },
         kSmall, kBase, {}, {}, 0, 0},
        {"pc-avx2",
         [](const BucketProfile& p) {
             return disk_ok(p) && p.chip == ChipClass::PcAvx2 && cores_modest(p) &&
                    ram_at_least(p, MemoryBand::Constrained);
         },
         kSmall, kBase, "estimated", "research §2.2 row F: 2-4x estimated, CPU + OpenMP with small-q5_1", 2, 4},
        {"pc-avx2-limited",
         [](const BucketProfile& p) {
             return disk_ok(p) && p.chip == ChipClass::PcAvx2 &&
                    (!cores_modest(p) || !ram_at_least(p, MemoryBand::Constrained));
         },
         kSmall, kBase, {}, {}, 0, 0},
        {"pc-legacy", chip_only<ChipClass::PcLegacy>, kSmall, kBase, {}, {}, 0, 0},
        {"pc-arm", chip_only<ChipClass::PcArm>, kSmall, kBase, {}, {}, 0, 0},
        {"unidentified", chip_only<ChipClass::Unidentified>, kSmall, kBase, {}, {}, 0, 0},
    };
    return rows;
}

// The index of the variant selects the name, so a new reason must be inserted at the same position
// in both lists.
std::string_view reason_name(const BucketReason& r) {
    constexpr std::string_view names[] = {
        "chip",   "chip_unknown", "gpu_cores",      "cores", "cores_unknown", "memory",
        "memory_unknown", "free_disk", "free_disk_unknown", "disk_limited_suggestion", "disk_insufficient",
        "avx2",   "no_avx2",      "never_measured_on_this_class", "accuracy_floor", "estimated_inputs",
        "unread_inputs",
    };
    return names[r.index()];
}

MemoryBand memory_band(std::uint64_t bytes) {
    // Shifting by 29 divides by 512 MiB and rounds down, which allows limits at half gibibytes.
    const std::uint64_t g = bytes >> 29;  // whole 512 MiB units
    // The limits are 7.5, 11.5 and 23.5 GiB, just under the usual module sizes, because systems
    // often report a little less than is fitted. A machine reporting 7.7 GiB gives 15 units and is
    // Constrained, and one reporting 15.6 GiB gives 31 and is Adequate.
    if (g < 15) return MemoryBand::Minimal;
    if (g < 23) return MemoryBand::Constrained;
    if (g < 47) return MemoryBand::Adequate;
    return MemoryBand::Ample;
}

BucketProfile classify_machine(const MachineInventory& inv) {
    BucketProfile p;
    // A count of zero is treated like a missing reading and leaves the class Unknown.
    if (inv.physical_cores.value && *inv.physical_cores.value != 0) {
        const auto n = *inv.physical_cores.value;
        // Up to 3 cores are Few, 4 to 7 are Modest, and 8 or more are Many.
        p.cores = n < 4 ? CoreClass::Few : n < 8 ? CoreClass::Modest : CoreClass::Many;
    }
    if (inv.installed_ram_bytes.value) p.ram = memory_band(*inv.installed_ram_bytes.value);
    if (inv.free_disk_bytes.value) {
        const auto b = *inv.free_disk_bytes.value;
        // Both comparisons are strict, so having exactly the needed bytes is enough. With 1400 MiB
        // free the result is SmallOnly, as that lies between 1205 and 1571 MiB.
        p.disk = b < kDiskNeededSmallBytes ? DiskClass::Insufficient
                 : b < kDiskNeededLargeBytes ? DiskClass::SmallOnly
                                             : DiskClass::Ample;
    }
    if (inv.os_family == "macos") {
        p.chip = ChipClass::IntelMac;
    } else if ((inv.os_family == "linux" || inv.os_family == "windows") && inv.isa.value) {
        const auto& list = *inv.isa.value;
        // An instruction set list that was read but lacks "avx2" means PcLegacy. A list that could
        // not be read leads to Unidentified below.
        p.chip = std::find(list.begin(), list.end(), "avx2") != list.end() ? ChipClass::PcAvx2 : ChipClass::PcLegacy;
    } else {
        p.chip = ChipClass::Unidentified;
    }
    return p;
}

// The candidates stand in the order promised to callers, so the output needs no sorting. It is
// empty when no reading has the given provenance.
std::vector<std::string> readings_of_provenance(const MachineInventory& inv, Provenance p) {
    std::vector<std::string> out;
    const std::pair<std::string_view, Provenance> candidates[] = {
        {"chip", inv.chip.provenance},
        {"physical cores", inv.physical_cores.provenance},
        {"memory", inv.installed_ram_bytes.provenance},
        {"GPU cores", inv.gpu_cores.provenance},
        {"free disk", inv.free_disk_bytes.provenance},
    };
    for (auto& [label, prov] : candidates)
        if (prov == p) out.emplace_back(label);
    return out;
}

MachineBucket bucket_machine(const MachineInventory& inv) {
    MachineBucket b;
    b.profile = classify_machine(inv);
    const auto& table = profile_table();
    const auto row = std::find_if(table.begin(), table.end(), [&](const ProfileRow& r) { return r.matches(b.profile); });
    // The last rows cover every chip class, so a row always matches.
    b.bucket_id = std::string(row->id);
    // Provenance decides whether the row's figures mean anything. The strings are copied because
    // the bucket owns its text.
    if (row->provenance)
        b.expected_throughput = ExpectedThroughput{row->low, row->high, std::string(*row->provenance),
                                                   std::string(row->source.value_or(""))};

    // Reasons are appended in a fixed order: first the readings, then the instruction set, the
    // suggestion and the quality of the inputs. Equality of buckets compares this order too.
    auto& rs = b.reasons;
    if (inv.chip.value) rs.emplace_back(reason::Chip{*inv.chip.value});
    else rs.emplace_back(reason::ChipUnknown{});
    // A missing GPU core count adds no "unknown" reason of its own. It can still appear among the
    // unread inputs below.
    if (inv.gpu_cores.value) rs.emplace_back(reason::GpuCores{*inv.gpu_cores.value});
    if (inv.physical_cores.value) rs.emplace_back(reason::Cores{*inv.physical_cores.value, inv.performance_cores.value});
    else rs.emplace_back(reason::CoresUnknown{});
    if (inv.installed_ram_bytes.value)
        rs.emplace_back(reason::Memory{*inv.installed_ram_bytes.value, memory_band(*inv.installed_ram_bytes.value)});
    else rs.emplace_back(reason::MemoryUnknown{});
    if (inv.free_disk_bytes.value) rs.emplace_back(reason::FreeDisk{*inv.free_disk_bytes.value});
    else rs.emplace_back(reason::FreeDiskUnknown{});
    if (b.profile.chip == ChipClass::PcAvx2) rs.emplace_back(reason::Avx2{});
    else if (b.profile.chip == ChipClass::PcLegacy) rs.emplace_back(reason::NoAvx2{});
    // The row for insufficient disk has no suggestion, so it does not get this reason even though
    // it has no provenance either.
    if (row->suggested && !row->provenance) rs.emplace_back(reason::NeverMeasuredOnThisClass{});

    std::optional<std::string_view> suggestion = row->suggested;
    bool lowered = false;
    if (b.profile.disk == DiskClass::Insufficient) {
        rs.emplace_back(reason::DiskInsufficient{kDiskNeededSmallBytes, inv.free_disk_bytes.value});
        suggestion.reset();
    } else if (suggestion == kLargeTurbo && b.profile.disk != DiskClass::Ample) {
        rs.emplace_back(reason::DiskLimitedSuggestion{std::string(kLargeTurbo), kDiskNeededLargeBytes,
                                                      inv.free_disk_bytes.value.value_or(0)});
        suggestion = kSmall;
        lowered = true;
    }
    // After lowering, the row's faster model is the one now suggested, so the alternative has to
    // move down one step to the base model.
    std::optional<std::string_view> faster = lowered ? std::optional(kBase) : row->faster;
    if (!suggestion) faster.reset();
    // Added only when the base model is really offered, hence after the disk correction. The two
    // figures are error rates in percent, first for the offered model and then for the suggested
    // one.
    if (suggestion && faster == kBase) rs.emplace_back(reason::AccuracyFloor{std::string(kBase), 17.9, 10.2});

    if (auto est = readings_of_provenance(inv, Provenance::Estimated); !est.empty())
        rs.emplace_back(reason::EstimatedInputs{std::move(est)});
    if (auto unread = readings_of_provenance(inv, Provenance::Unavailable); !unread.empty())
        rs.emplace_back(reason::UnreadInputs{std::move(unread)});

    if (suggestion) b.suggested_model = std::string(*suggestion);
    if (faster) b.faster_alternative = std::string(*faster);
    return b;
}

}  // namespace kesu
