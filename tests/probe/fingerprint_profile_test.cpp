/*
 * Pins exact results of the hardware fingerprint and of the sorting of machines into buckets. The
 * fingerprint checks start from golden_inventory; the bucket checks mostly start from
 * linux_example, which builds on it, and alter a reading before calling bucket_machine. Further
 * checks go straight to classify_machine, memory_band and the profile table. Each test builds its
 * own inventory by value, so no change leaks into another test.
 */
#include <gtest/gtest.h>

#include "probe/fingerprint.h"
#include "probe/profile.h"
#include "probe/state.h"
#include "probe_fixture.h"

namespace kesu::test {
namespace {

TEST(Fingerprint, GoldenValues) {
    EXPECT_EQ(fmt::format("{:016x}", fnv1a64("")), "cbf29ce484222325");
    EXPECT_EQ(fmt::format("{:016x}", fnv1a64("a")), "af63dc4c8601ec8c");
    EXPECT_EQ(fmt::format("{:016x}", fnv1a64("10")), "07f89207b4ba08a4");  // the leading zero stays

    auto inv = golden_inventory();
    EXPECT_EQ(reading_text(inv.os_version), R"(Estimated { value: "6.1.0", why: "w" })");
    EXPECT_EQ(reading_text(inv.logical_cpus), "Measured { value: 8 }");
    EXPECT_EQ(reading_text(inv.isa), R"(Measured { value: ["avx", "avx2"] })");
    EXPECT_EQ(reading_text(inv.chip), R"(Unavailable { why: "no chip" })");
    EXPECT_EQ(reading_text(Reading<std::vector<std::string>>::measured({})), "Measured { value: [] }");
    EXPECT_EQ(reading_text(Reading<std::string>::estimated("a\"b\\c", "w")), R"(Estimated { value: "a\"b\\c", why: "w" })");
    EXPECT_EQ(hardware_fingerprint(inv), "be748347c2c310d5");

    // Pressure, load and free disk vary while a machine runs, so they must stay out of the hash:
    // even a drop from 40000000000 free bytes to 1 leaves it unchanged.
    auto changed = inv;
    changed.memory_pressure = Reading<MemoryPressure>::estimated(MemoryPressure::Critical, "w");
    changed.load_average = Reading<LoadAverage>::unavailable("x");
    changed.free_disk_bytes = Reading<std::uint64_t>::estimated(1, "w");
    EXPECT_EQ(hardware_fingerprint(changed), "be748347c2c310d5");

    // The copy above was the one altered, so inv still holds the golden readings here and the
    // added instruction set is the only cause of the new hash.
    inv.isa.value->push_back("avx512f");
    EXPECT_EQ(hardware_fingerprint(inv), "3f97c53090247d74");
    EXPECT_EQ(hardware_fingerprint(MachineInventory{}).size(), 16u);
}

// ---- profile and bucket ------------------------------------------------------------

MachineInventory linux_example() {
    // The bucket tests also lean on what is inherited here: an isa list with avx2, and performance
    // cores that are unavailable. Physical cores rise from 4 to 8, while memory stays at 16 GiB.
    MachineInventory inv = golden_inventory();
    inv.chip = Reading<std::string>::estimated("AMD EPYC", why::kLinuxCaveat);
    inv.physical_cores = Reading<std::uint32_t>::estimated(8, why::kLinuxCaveat);
    inv.installed_ram_bytes = Reading<std::uint64_t>::estimated(16ull << 30, why::kLinuxCaveat);
    inv.free_disk_bytes = Reading<std::uint64_t>::estimated(40000000000ull, why::kLinuxCaveat);
    inv.gpu_cores = Reading<std::uint32_t>::unavailable(why::kNoGpu);
    return inv;
}

TEST(Bucket, TheLinuxExample) {
    const auto b = bucket_machine(linux_example());
    EXPECT_EQ(b.bucket_id, "pc-avx2");
    EXPECT_EQ(b.profile, (BucketProfile{ChipClass::PcAvx2, CoreClass::Many, MemoryBand::Adequate, DiskClass::Ample}));
    EXPECT_EQ(b.suggested_model, "small-q5_1");
    EXPECT_EQ(b.faster_alternative, "base-q5_1");
    ASSERT_TRUE(b.expected_throughput);
    EXPECT_EQ(b.expected_throughput->low, 2);
    EXPECT_EQ(b.expected_throughput->high, 4);
    EXPECT_EQ(b.expected_throughput->provenance, "estimated");
    // Vector equality makes the order of the reasons part of the contract. The inherited OS
    // version, memory pressure and load are estimated too, and performance cores and GPU name are
    // unread, yet the last two reasons do not name them.
    const std::vector<BucketReason> reasons = {
        reason::Chip{"AMD EPYC"},
        reason::Cores{8, std::nullopt},
        reason::Memory{16ull << 30, MemoryBand::Adequate},
        reason::FreeDisk{40000000000ull},
        reason::Avx2{},
        reason::AccuracyFloor{"base-q5_1", 17.9, 10.2},
        reason::EstimatedInputs{{"chip", "physical cores", "memory", "free disk"}},
        reason::UnreadInputs{{"GPU cores"}},
    };
    EXPECT_EQ(b.reasons, reasons);

    OrderedJson j;
    serialize_bucket_reasons(j, b.reasons);
    // Performance cores have no reading, so the key stays and carries null. Comparing the dumped
    // text fixes the key order as well.
    EXPECT_EQ(j["reasons"][1].dump(), R"({"reason":"cores","physical":8,"performance":null})");
    EXPECT_EQ(j["reasons"][2].dump(), R"({"reason":"memory","bytes":17179869184,"band":"adequate"})");
    EXPECT_EQ(bucket_json(b)["profile"].dump(), R"({"class":"pc_avx2","cores":"many","ram":"adequate","disk":"ample"})");
}

TEST(Bucket, ThresholdsAndRows) {
    struct Case {
        std::string name;
        std::function<void(MachineInventory&)> change;
        std::string bucket;
        std::optional<std::string> suggested;
        bool has_throughput;
    };
    using U32 = Reading<std::uint32_t>;
    using U64 = Reading<std::uint64_t>;
    // Thresholds are tried from both sides: 3 cores fall into the limited bucket and 4 do not,
    // though logical CPUs stay at 8. A reading of 0 cores lands where an unavailable one does. For
    // isa the two differ: an empty list is a known lack of avx2 and gives pc-legacy, while no
    // reading gives unidentified. An unknown disk does not block a suggestion.
    const std::vector<Case> cases = {
        {"3 cores few", [](auto& i) { i.physical_cores = U32::estimated(3, "w"); }, "pc-avx2-limited", "small-q5_1", false},
        {"4 cores modest", [](auto& i) { i.physical_cores = U32::estimated(4, "w"); }, "pc-avx2", "small-q5_1", true},
        {"0 cores unknown", [](auto& i) { i.physical_cores = U32::estimated(0, "w"); }, "pc-avx2-limited", "small-q5_1", false},
        {"cores unavailable", [](auto& i) { i.physical_cores = U32::unavailable("x"); }, "pc-avx2-limited", "small-q5_1", false},
        {"7.4 GiB minimal", [](auto& i) { i.installed_ram_bytes = U64::estimated(7945689497ull, "w"); }, "pc-avx2-limited", "small-q5_1", false},
        {"7.5 GiB constrained", [](auto& i) { i.installed_ram_bytes = U64::estimated(15ull << 29, "w"); }, "pc-avx2", "small-q5_1", true},
        {"disk one byte short", [](auto& i) { i.free_disk_bytes = U64::estimated(1263534079, "w"); }, "disk-insufficient", std::nullopt, false},
        {"disk exactly small", [](auto& i) { i.free_disk_bytes = U64::estimated(1263534080, "w"); }, "pc-avx2", "small-q5_1", true},
        {"disk unknown", [](auto& i) { i.free_disk_bytes = U64::unavailable("x"); }, "pc-avx2", "small-q5_1", true},
        {"no avx2", [](auto& i) { i.isa.value = std::vector<std::string>{"avx", "fma"}; }, "pc-legacy", "small-q5_1", false},
        {"empty isa", [](auto& i) { i.isa.value = std::vector<std::string>{}; }, "pc-legacy", "small-q5_1", false},
        {"no isa reading", [](auto& i) { i.isa = Reading<std::vector<std::string>>::unavailable("x"); }, "unidentified", "small-q5_1", false},
        {"macos", [](auto& i) { i.os_family = "macos"; }, "intel-mac", "small-q5_1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh inventory for each case keeps one change from adding to the next.
        auto inv = linux_example();
        c.change(inv);
        const auto b = bucket_machine(inv);
        EXPECT_EQ(b.bucket_id, c.bucket);
        EXPECT_EQ(b.suggested_model, c.suggested);
        EXPECT_EQ(b.expected_throughput.has_value(), c.has_throughput);
        const bool never_measured = std::ranges::any_of(
            b.reasons, [](auto& r) { return std::holds_alternative<reason::NeverMeasuredOnThisClass>(r); });
        // The reason must appear exactly when a model is suggested without a throughput. With too
        // little disk there is no suggestion, so it must be absent there too.
        EXPECT_EQ(never_measured, c.suggested && !c.has_throughput);
    }
    EXPECT_EQ(classify_machine(linux_example()).disk, DiskClass::Ample);
    auto inv = linux_example();
    // The smallest size that avoids disk-insufficient is only SmallOnly; 1647312896 bytes already
    // count as Ample.
    inv.free_disk_bytes = Reading<std::uint64_t>::estimated(1263534080, "w");
    EXPECT_EQ(classify_machine(inv).disk, DiskClass::SmallOnly);
    inv.free_disk_bytes = Reading<std::uint64_t>::estimated(1647312896, "w");
    EXPECT_EQ(classify_machine(inv).disk, DiskClass::Ample);
    // Shifting by 29 counts in half GiB: 23 gives 11.5 GiB and 47 gives 23.5 GiB.
    EXPECT_EQ(memory_band(23ull << 29), MemoryBand::Adequate);
    EXPECT_EQ(memory_band(47ull << 29), MemoryBand::Ample);
    EXPECT_EQ(profile_table().size(), 13u);
}

TEST(Bucket, DiskInsufficientAndLoweredSuggestion) {
    auto inv = linux_example();
    inv.free_disk_bytes = Reading<std::uint64_t>::estimated(1000, "w");
    auto b = bucket_machine(inv);
    EXPECT_FALSE(b.faster_alternative);
    // Indices 0 to 4 hold chip, cores, memory, free disk and avx2, so this reason takes the place
    // the accuracy floor has in the full example. It carries the bytes needed, then the bytes
    // free.
    EXPECT_EQ(std::get<reason::DiskInsufficient>(b.reasons[5]), (reason::DiskInsufficient{1263534080, 1000}));
    EXPECT_TRUE(std::holds_alternative<reason::EstimatedInputs>(b.reasons[6]));

    // Only the Apple rows suggest the large model; an unknown disk lowers it there.
    BucketProfile apple{ChipClass::AppleAccelerated, CoreClass::Many, MemoryBand::Ample, DiskClass::Unknown};
    const auto& table = profile_table();
    // The match accepts an Unknown disk and the row still names the large model, so the lowering
    // is not stored in the table.
    auto row = std::ranges::find_if(table, [&](const ProfileRow& r) { return r.matches(apple); });
    EXPECT_EQ(row->id, "apple-accelerated");
    EXPECT_EQ(row->suggested, "large-v3-turbo-q5_0");
    for (auto& r : table) {
        if (r.id.starts_with("pc-") || r.id == "unidentified") {
            EXPECT_NE(r.suggested, "large-v3-turbo-q5_0");
        }
    }

    // The result covers only some readings: performance cores and GPU name are unavailable here
    // but not listed, and the measured logical CPUs and isa do not show up in the next check.
    EXPECT_EQ(readings_of_provenance(golden_inventory(), Provenance::Unavailable),
              (std::vector<std::string>{"chip", "GPU cores"}));
    EXPECT_EQ(readings_of_provenance(golden_inventory(), Provenance::Measured), std::vector<std::string>{});
}

}  // namespace
}  // namespace kesu::test
