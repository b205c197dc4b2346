/*
 * Carries the result of the placement as plain values that own their text and can be compared for
 * equality, so two buckets from different runs can be checked against each other. The order of
 * declaration matters: enumerators and variant alternatives index name tables in the
 * implementation, and memory bands are compared by number. An empty optional means there is
 * nothing to suggest or report, which differs from the Unknown class of a reading.
 */
#pragma once
// Places the machine in a hardware profile: four small classes from the
// inventory, the first matching row of a fixed table, the suggestion that row
// makes and the reasons behind it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "probe/sysinfo.h"

namespace kesu {

enum class ChipClass { AppleAccelerated, AppleBaseline, AppleUnidentified, IntelMac, PcAvx2, PcLegacy, PcArm, Unidentified };
enum class CoreClass { Unknown, Few, Modest, Many };
// Declared from least to most memory, with Unknown lowest, so a floor test on the number also
// rejects an unread size.
enum class MemoryBand { Unknown, Minimal, Constrained, Adequate, Ample };
// Unknown is kept apart from Insufficient: it still allows the small model, while Insufficient
// allows none.
enum class DiskClass { Unknown, Insufficient, SmallOnly, Ample };

std::string_view to_string(ChipClass c);
std::string_view to_string(CoreClass c);
std::string_view to_string(MemoryBand b);
std::string_view to_string(DiskClass d);

// The defaults describe a machine about which nothing was read, and such a profile still matches
// the "unidentified" row.
struct BucketProfile {
    ChipClass chip = ChipClass::Unidentified;
    CoreClass cores = CoreClass::Unknown;
    MemoryBand ram = MemoryBand::Unknown;
    DiskClass disk = DiskClass::Unknown;
    friend bool operator==(const BucketProfile&, const BucketProfile&) = default;
};

// One line of the table. The views point at string literals, so a row can be copied freely without
// owning text.
struct ProfileRow {
    std::string_view id;
    // A plain function pointer, so a predicate can depend on the profile and on compile-time
    // values only.
    bool (*matches)(const BucketProfile&);
    std::optional<std::string_view> suggested;
    std::optional<std::string_view> faster;
    // When this is empty, source is empty too and low and high carry no meaning.
    std::optional<std::string_view> provenance;
    std::optional<std::string_view> source;
    double low = 0;
    double high = 0;
};

// The thirteen rows, first match wins.
const std::vector<ProfileRow>& profile_table();

// A speed range as a multiple of real time: 11 to 20 means one minute of audio takes between about
// 3 and 5.5 seconds. Both ends are equal when a single measured figure is used, such as 15.49.
struct ExpectedThroughput {
    double low = 0;
    double high = 0;
    std::string provenance;
    std::string source;
    friend bool operator==(const ExpectedThroughput&, const ExpectedThroughput&) = default;
};

namespace reason {
struct Chip { std::string name; friend bool operator==(const Chip&, const Chip&) = default; };
struct ChipUnknown { friend bool operator==(const ChipUnknown&, const ChipUnknown&) = default; };
struct GpuCores { std::uint32_t cores = 0; friend bool operator==(const GpuCores&, const GpuCores&) = default; };
struct Cores {
    std::uint32_t physical = 0;
    // Stays empty when the number of performance cores was not read, even if the physical count is
    // known.
    std::optional<std::uint32_t> performance;
    friend bool operator==(const Cores&, const Cores&) = default;
};
struct CoresUnknown { friend bool operator==(const CoresUnknown&, const CoresUnknown&) = default; };
struct Memory {
    std::uint64_t bytes = 0;
    MemoryBand band = MemoryBand::Unknown;
    friend bool operator==(const Memory&, const Memory&) = default;
};
struct MemoryUnknown { friend bool operator==(const MemoryUnknown&, const MemoryUnknown&) = default; };
struct FreeDisk { std::uint64_t bytes = 0; friend bool operator==(const FreeDisk&, const FreeDisk&) = default; };
struct FreeDiskUnknown { friend bool operator==(const FreeDiskUnknown&, const FreeDiskUnknown&) = default; };
struct DiskLimitedSuggestion {
    std::string wanted;
    std::uint64_t needed_bytes = 0;
    // Holds 0 both for a reading of zero and for free space that could not be read.
    std::uint64_t free_bytes = 0;
    friend bool operator==(const DiskLimitedSuggestion&, const DiskLimitedSuggestion&) = default;
};
struct DiskInsufficient {
    std::uint64_t needed_bytes = 0;
    std::optional<std::uint64_t> free_bytes;
    friend bool operator==(const DiskInsufficient&, const DiskInsufficient&) = default;
};
struct Avx2 { friend bool operator==(const Avx2&, const Avx2&) = default; };
struct NoAvx2 { friend bool operator==(const NoAvx2&, const NoAvx2&) = default; };
struct NeverMeasuredOnThisClass {
    friend bool operator==(const NeverMeasuredOnThisClass&, const NeverMeasuredOnThisClass&) = default;
};
// A warning that the faster model makes more errors than the suggested one, with both rates in
// percent.
struct AccuracyFloor {
    std::string offered;
    double german_wer_percent = 0;
    double suggested_wer_percent = 0;
    friend bool operator==(const AccuracyFloor&, const AccuracyFloor&) = default;
};
// The fields are the labels from readings_of_provenance. This reason is added only when there is
// at least one.
struct EstimatedInputs { std::vector<std::string> fields; friend bool operator==(const EstimatedInputs&, const EstimatedInputs&) = default; };
struct UnreadInputs { std::vector<std::string> fields; friend bool operator==(const UnreadInputs&, const UnreadInputs&) = default; };
}  // namespace reason

using BucketReason =
    std::variant<reason::Chip, reason::ChipUnknown, reason::GpuCores, reason::Cores, reason::CoresUnknown,
                 reason::Memory, reason::MemoryUnknown, reason::FreeDisk, reason::FreeDiskUnknown,
                 reason::DiskLimitedSuggestion, reason::DiskInsufficient, reason::Avx2, reason::NoAvx2,
                 reason::NeverMeasuredOnThisClass, reason::AccuracyFloor, reason::EstimatedInputs,
                 reason::UnreadInputs>;

// The "reason" text of a reason.
std::string_view reason_name(const BucketReason& r);

// If suggested_model is empty, faster_alternative is empty as well, since an alternative needs
// something to be compared with.
struct MachineBucket {
    std::string bucket_id;
    BucketProfile profile;
    std::optional<std::string> suggested_model;
    std::optional<std::string> faster_alternative;
    std::optional<ExpectedThroughput> expected_throughput;
    // Kept in the order in which the reasons were added, and a reader that depends on the type
    // should go by the variant and not by position.
    std::vector<BucketReason> reasons;
    friend bool operator==(const MachineBucket&, const MachineBucket&) = default;
};

// Free space below this gives Insufficient, and exactly this amount already gives SmallOnly.
inline constexpr std::uint64_t kDiskNeededSmallBytes = 1263534080;  // 1205 MiB
// From this amount on the disk class is Ample, the only class that keeps a large suggestion.
inline constexpr std::uint64_t kDiskNeededLargeBytes = 1647312896;  // 1571 MiB

// Also used for the memory reason, so the band shown there cannot differ from the one that chose
// the row.
MemoryBand memory_band(std::uint64_t bytes);
BucketProfile classify_machine(const MachineInventory& inv);
MachineBucket bucket_machine(const MachineInventory& inv);

// Labels of the inputs ("chip", "physical cores", "memory", "GPU cores", "free
// disk") whose reading has this provenance, in that order.
std::vector<std::string> readings_of_provenance(const MachineInventory& inv, Provenance p);

}  // namespace kesu
