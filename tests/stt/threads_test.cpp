/*
 * Pins down, with tables of inputs, how physical cores are counted from processor-listing text and
 * how a thread count follows from the core counts. The first two tests feed fixed text and
 * numbers, so they do not depend on the machine they run on. The last one asks the real machine,
 * and so can check only the bounds and that a second call agrees with the first.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "stt/threads.h"

namespace kesu {
namespace {

std::string block(int physical, const std::string& core) {
    return "processor\t: 0\nphysical id\t: " + std::to_string(physical) + "\ncore id\t\t: " + core + "\n\n";
}

TEST(CountPhysicalCores, PairsOfPhysicalAndCoreIds) {
    struct Case {
        std::string name;
        std::string text;
        std::optional<std::uint64_t> expected;
    };
    std::string eight_over_four;
    // Each core appears twice, as two logical processors would share it: the eight blocks hold
    // four distinct pairs, (0,0) to (0,3).
    for (int c = 0; c < 4; ++c) eight_over_four += block(0, std::to_string(c)) + block(0, std::to_string(c));
    const Case cases[] = {
        {"eight_logical_four_cores", eight_over_four, 4},
        {"two_sockets", block(0, "0") + block(1, "0"), 2},
        // A bad core id pairs nothing, and the blank line keeps its physical id
        // from pairing with the next block's core id.
        {"bad_core_id", block(0, "x") + "core id : 5\n", std::nullopt},
        {"bad_core_id_then_good", block(0, "x") + block(0, "1"), 1},
        {"crlf_and_plus", "physical id : +3\r\ncore id : 2\r\n", 1},
        {"no_physical_ids", "processor : 0\nmodel name : vm\n\nprocessor : 1\n", std::nullopt},
        {"empty", "", std::nullopt},
        {"overflow_rejected", "physical id : 18446744073709551616\ncore id : 0\n", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(count_physical_cores_in(c.text), c.expected) << c.name;
}

TEST(ChooseSttThreadCount, FloorCapAndFallbacks) {
    struct Case {
        std::optional<std::uint64_t> physical;
        std::optional<std::size_t> logical;
        std::size_t expected;
    };
    // The rows fit one rule: take the physical count, or else half the logical one, hold it within
    // 4 to 8, then cut it to the logical count. So 12 logical alone give 6, and 8 physical with 3
    // logical give 3.
    const Case cases[] = {
        {8, 16, 8}, {16, 32, 8}, {2, 2, 2}, {std::nullopt, 6, 4}, {std::nullopt, 12, 6},
        {8, 3, 3},  {6, std::nullopt, 6}, {std::nullopt, std::nullopt, 4}, {1, 1, 1}, {2, 8, 4},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(choose_stt_thread_count(c.physical, c.logical), c.expected)
            << "physical " << (c.physical ? std::to_string(*c.physical) : "none") << ", logical "
            << (c.logical ? std::to_string(*c.logical) : "none");
    }
}

TEST(SttThreadCount, StableAndWithinBounds) {
    const auto n = stt_thread_count();
    EXPECT_GE(n, 1u);
    EXPECT_LE(n, 8u);
    EXPECT_EQ(stt_thread_count(), n);
}

}  // namespace
}  // namespace kesu
