/*
 * Checks kesu::read_or_create_install_id by its return value and by what it leaves on disk, then
 * checks how the data and config directories follow from environment variables. Each case works in
 * its own TempDir, so an id stored by one case cannot leak into the next. A typical case plants
 * file contents, makes the call, and compares the answer with the bytes read back. The racing test
 * does the same with eight threads that start together on one directory.
 */
#include "support/temp_dir.h"
#include "checkin/install_id.h"
#include "platform/dirs.h"
#include "support/env_var.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <optional>
#include <regex>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

using kesu::test::TempDir;

using kesu::test::EnvVar;

using kesu::test::read_file;

void write_file(const fs::path& p, const std::string& s) {
    std::ofstream(p, std::ios::binary) << s;
}

const std::regex kUuidV4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

TEST(InstallId, CreatedInMissingDirectoryPrivatelyAndThenReused) {
    TempDir t;
    auto dir = t.path() / "a" / "b" / "com.kesu.ovel";
    auto first = kesu::read_or_create_install_id(dir);
    ASSERT_TRUE(first);
    EXPECT_TRUE(std::regex_match(*first, kUuidV4)) << *first;
    EXPECT_EQ(read_file(dir / "install-id"), *first);  // no line end
    // One struct serves all three stat calls. The type bits in st_mode are masked off with 0777,
    // leaving just the permission bits to compare.
    struct stat st {};
    ASSERT_EQ(stat((dir / "install-id").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The parent "a" did not exist either, so directories created on the way down must be as
    // private as the last one.
    ASSERT_EQ(stat((t.path() / "a").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A generated id would differ with near certainty, so equality shows that the second call read
    // the file.
    EXPECT_EQ(kesu::read_or_create_install_id(dir), first);
}

TEST(InstallId, ExistingFileContents) {
    const std::string valid = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
    struct Case {
        std::string content;
        bool kept;  // the stored id is answered (lower-cased) and the file left alone
    } cases[] = {
        {valid, true},
        {"0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9\n", true},
        {"  " + valid + "\r\n", true},
        {"", false},
        {"0f1e2d3c-4b5a-4978+8695-a4b3c2d1e0f9", false},  // '-' missing at 18
        {"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0fg", false},  // 'g'
        {valid.substr(0, 35), false},
        {std::string("\xff\xfe") + valid.substr(2), false},  // not UTF-8
    };
    for (const auto& c : cases) {
        TempDir t;
        write_file(t.path() / "install-id", c.content);
        auto id = kesu::read_or_create_install_id(t.path());
        ASSERT_TRUE(id) << c.content;
        // Kept rows pass here whatever the id looks like, because the exact comparison below
        // covers them. A replaced id must be a well-formed version 4 UUID.
        EXPECT_TRUE(std::regex_match(*id, kUuidV4) || c.kept) << *id;
        if (c.kept) {
            EXPECT_EQ(*id, valid) << c.content;
            // The upper-case row returns a lower-case id while its file keeps the capitals and the
            // newline, so normalising happens only in the answer.
            EXPECT_EQ(read_file(t.path() / "install-id"), c.content);
        } else {
            EXPECT_NE(*id, valid);
            EXPECT_EQ(read_file(t.path() / "install-id"), *id) << "a damaged id is replaced";
        }
    }
}

TEST(InstallId, UnwritablePlaceGivesNone) {
    TempDir t;
    // A path component that is a regular file makes directory creation fail even for root, which
    // permission bits would not.
    write_file(t.path() / "blocker", "a regular file where the directory should be");
    EXPECT_EQ(kesu::read_or_create_install_id(t.path() / "blocker" / "com.kesu.ovel"), std::nullopt);
}

TEST(InstallId, NewIdsDiffer) {
    TempDir a, b;
    // Two empty results would compare equal, so this also fails if neither call yields an id.
    EXPECT_NE(kesu::read_or_create_install_id(a.path()), kesu::read_or_create_install_id(b.path()));
}

TEST(InstallId, FirstCallersRacingAllAnswerTheKeptId) {
    // Thread timing varies from run to run, so the race is repeated in a fresh directory each
    // round.
    for (int round = 0; round < 20; ++round) {
        TempDir t;
        auto dir = t.path() / "com.kesu.ovel";
        // Each thread writes to its own slot and the vector is not resized meanwhile, so the
        // results need no lock.
        std::vector<std::optional<std::string>> got(8);
        {
            std::vector<std::jthread> callers;
            std::latch go(static_cast<std::ptrdiff_t>(got.size()));
            for (auto& g : got)
                callers.emplace_back([&] {
                    // No thread goes on until the eighth has arrived, which makes the calls
                    // overlap while the file is still missing.
                    go.arrive_and_wait();
                    g = kesu::read_or_create_install_id(dir);
                });
        }
        const std::string kept = read_file(dir / "install-id");
        for (const auto& g : got) EXPECT_EQ(g, kept) << "round " << round;
        // no temporary file is left behind
        EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
    }
}

TEST(XdgDirs, Rules) {
    struct Case {
        std::optional<std::string> xdg_data, xdg_config, home;
        std::optional<std::string> data, config;
    } cases[] = {
        {"/x/data", "/x/conf", "/home/u", "/x/data/com.kesu.ovel", "/x/conf/com.kesu.ovel"},
        {std::nullopt, std::nullopt, "/home/u", "/home/u/.local/share/com.kesu.ovel", "/home/u/.config/com.kesu.ovel"},
        // a relative XDG value is ignored in favour of the home directory
        {"rel/data", "", "/home/u", "/home/u/.local/share/com.kesu.ovel", "/home/u/.config/com.kesu.ovel"},
    };
    for (const auto& c : cases) {
        // The three variables are set together because the home directory matters only when an XDG
        // value is not usable. The third row shows that an empty XDG_CONFIG_HOME falls back just
        // as a relative value does.
        EnvVar d("XDG_DATA_HOME", c.xdg_data), cf("XDG_CONFIG_HOME", c.xdg_config), h("HOME", c.home);
        auto data = kesu::app_data_dir("com.kesu.ovel");
        auto config = kesu::app_config_dir("com.kesu.ovel");
        // The path is turned into an optional string so that a missing directory and a wrong one
        // both show up in a single comparison.
        EXPECT_EQ(data ? std::optional<std::string>(data->string()) : std::nullopt, c.data);
        EXPECT_EQ(config ? std::optional<std::string>(config->string()) : std::nullopt, c.config);
    }
}

}  // namespace
