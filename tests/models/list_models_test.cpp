/*
 * Runs list_models against a scratch models directory and checks both what it returns and what it
 * does to the disk. The first tests lay out weights files and compare the JSON rows. The encoder
 * tests rely on the same call also deleting packaging junk from unpacked encoder folders, so they
 * look at the files left behind and at the log record. A test has to put its files in place, and
 * open its log capture, before it lists, because the listing reads and changes the directory as it
 * stands then.
 */
#include "models/manager.h"
#include "models/models_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kesu {
namespace {

using test::LogCapture;
using test::ModelsDirTest;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Handed to each LogCapture below to pick out the manager's records.
constexpr std::string_view kTarget = "kesu_ovel_lib::models::manager";

class ListModelsTest : public ModelsDirTest {
protected:
    // Uses EXPECT because gtest's ASSERT macros need a function returning void. A failed listing
    // is recorded here and yields a null value of size 0, so a caller's size check stops the test.
    nlohmann::ordered_json list() {
        auto r = list_models(root());
        EXPECT_TRUE(r) << r.error().display();
        return r ? *r : nlohmann::ordered_json();
    }
    // The result points into the list passed in, so callers keep that list in a named variable; a
    // temporary would leave the reference dangling.
    static const nlohmann::ordered_json& entry(const nlohmann::ordered_json& list, std::string_view id) {
        for (const auto& e : list)
            if (e["id"] == id) return e;
        ADD_FAILURE() << "no entry " << id;
        // Static, so the fallback reference stays valid after the return. Indexing this const null
        // by key throws, which ends a test whose id is absent.
        static const nlohmann::ordered_json none;
        return none;
    }
};

TEST_F(ListModelsTest, EntriesHaveTheirKeysInOrderAndFollowTheCatalogue) {
    const auto j = list();
    ASSERT_TRUE(j.is_array());
    ASSERT_EQ(j.size(), 12u);
    const std::vector<std::string> keys = {"id", "displayName", "sizeMb", "encoderSizeMb",
                                           "totalDownloadMb", "remainingDownloadMb", "status", "coreMlEncoder"};
    const auto catalog = model_catalog();
    for (std::size_t i = 0; i < j.size(); ++i) {
        const auto& e = j[i];
        std::vector<std::string> got;
        // ordered_json iterates in insertion order, so comparing the two vectors checks the order
        // of the keys as well as their names.
        for (auto it = e.begin(); it != e.end(); ++it) got.push_back(it.key());
        EXPECT_EQ(got, keys);
        EXPECT_EQ(e["id"], catalog[i].id);
        EXPECT_EQ(e["displayName"], e["id"]);
        // Checked apart from the value, since nlohmann compares signed and unsigned numbers as
        // equal.
        EXPECT_TRUE(e["sizeMb"].is_number_unsigned());
        EXPECT_EQ(e["sizeMb"], catalog[i].size_mb);
    }
    // The exact wire form of one row.
    EXPECT_EQ(j[0].dump(),
              R"({"id":"tiny","displayName":"tiny","sizeMb":74,"encoderSizeMb":null,"totalDownloadMb":74,)"
              R"("remainingDownloadMb":74,"status":"notDownloaded","coreMlEncoder":"notApplicable"})");
}

TEST_F(ListModelsTest, OnlyBaseDownloaded) {
    // The file has the full catalogue size, 142 MiB, and a valid structure; both are needed for
    // "downloaded".
    write_sound_weights(root() / "ggml-base.bin", 142ull * 1048576);
    const auto j = list();
    ASSERT_EQ(j.size(), 12u);
    for (const auto& e : j) {
        // Adds the whole row to a failure message, which otherwise would not tell which model
        // failed.
        SCOPED_TRACE(e.dump());
        EXPECT_TRUE(e["encoderSizeMb"].is_null());
        EXPECT_EQ(e["coreMlEncoder"], "notApplicable");
        EXPECT_EQ(e["totalDownloadMb"], e["sizeMb"]);
        if (e["id"] == "base") {
            EXPECT_EQ(e["status"], "downloaded");
            EXPECT_EQ(e["remainingDownloadMb"], 0);
            EXPECT_EQ(e["totalDownloadMb"], 142);
        } else {
            EXPECT_EQ(e["status"], "notDownloaded");
            EXPECT_EQ(e["remainingDownloadMb"], e["sizeMb"]);
        }
    }
}

TEST_F(ListModelsTest, PartialAndInvalidFilesStillCountInFull) {
    // Too short for its model, hence "partial", while the next file has tiny's full 74 MiB but a
    // wrong head and counts as not downloaded.
    write_file(root() / "ggml-medium.bin", "ggml", 500ull * 1048576);
    write_file(root() / "ggml-tiny.bin", "GGUG", 74ull * 1048576);
    // Complete-sized with another ggml format's magic, not a model the engine loads: offered for download again.
    write_sound_weights(root() / "ggml-base.bin", 142ull * 1048576, "GGUF");
    // Bytes of a download still running show as they stand.
    write_file(root() / "ggml-small.bin", "GGUF", 1000);
    const auto j = list();
    const auto& medium = entry(j, "medium");
    EXPECT_EQ(medium["status"], "partial");
    // The whole size, not 1463 - 500 = 963: bytes already on disk earn no credit.
    EXPECT_EQ(medium["remainingDownloadMb"], 1463);
    const auto& tiny = entry(j, "tiny");
    EXPECT_EQ(tiny["status"], "notDownloaded");
    EXPECT_EQ(tiny["remainingDownloadMb"], 74);
    const auto& base = entry(j, "base");
    EXPECT_EQ(base["status"], "notDownloaded");
    EXPECT_EQ(base["remainingDownloadMb"], 142);
    const auto& small = entry(j, "small");
    // The foreign head makes no difference here; a file this short is "partial" whatever it starts
    // with.
    EXPECT_EQ(small["status"], "partial");
    EXPECT_EQ(small["remainingDownloadMb"], 466);
}

TEST_F(ListModelsTest, MissingModelsDirectoryListsEverythingAsNotDownloaded) {
    // Naming "base" in the second argument must not lift its status above "notDownloaded" when
    // there is no file.
    const auto r = list_models(root() / "models", {"base"});
    ASSERT_TRUE(r) << r.error().display();
    ASSERT_EQ(r->size(), 12u);
    for (const auto& e : *r) EXPECT_EQ(e["status"], "notDownloaded");
    // Listing must not create the directory it looks for.
    EXPECT_FALSE(fs::exists(root() / "models"));
}

TEST_F(ListModelsTest, AStatusErrorFailsTheWholeList) {
    write_file(root() / "models", "a file where the directory should be");
    const auto r = list_models(root() / "models");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ModelError::Kind::Io);
    // Looking up a path beneath a regular file gives ENOTDIR, number 20, whereas a missing
    // directory gives ENOENT, which the test above expects to be tolerated.
    EXPECT_EQ(r.error().display(), "Not a directory (os error 20)");
}

// Here the listing is called for its side effect, so most tests drop the rows list() returns.
class EncoderCleanupTest : public ListModelsTest {
protected:
    fs::path encoder(std::string_view name = "ggml-tiny-encoder.mlmodelc") { return root() / name; }
};

TEST_F(EncoderCleanupTest, RemovesPackagingJunkFromAnUnpackedEncoder) {
    const fs::path enc = encoder();
    // The marker: cleanup touches an encoder folder only if this regular file lies directly in it.
    write_file(enc / "coremldata.bin", "data");
    write_file(enc / "__MACOSX" / "ggml-tiny-encoder.mlmodelc" / "._coremldata.bin", "junk");
    write_file(enc / "._weights", "junk");
    write_file(enc / "weights" / ".DS_Store", "junk");
    write_file(enc / "weights" / "weight.bin", "keep");
    // This name and the next merely begin like junk names. They survive because "__MACOSX" and
    // ".DS_Store" must match in full, while "._" counts as a prefix.
    write_file(enc / "__MACOSX2", "keep");
    write_file(enc / ".DS_Store.bak", "keep");
    write_file(enc / "analytics" / "coremldata.bin", "keep");
    // Another model's directory without its marker is left alone.
    write_file(encoder("ggml-base-encoder.mlmodelc") / "._untouched", "keep");

    LogCapture log(kTarget, spdlog::level::info);
    list();

    EXPECT_FALSE(fs::exists(enc / "__MACOSX"));
    EXPECT_FALSE(fs::exists(enc / "._weights"));
    EXPECT_FALSE(fs::exists(enc / "weights" / ".DS_Store"));
    EXPECT_TRUE(fs::exists(enc / "coremldata.bin"));
    EXPECT_TRUE(fs::exists(enc / "weights" / "weight.bin"));
    EXPECT_TRUE(fs::exists(enc / "__MACOSX2"));
    EXPECT_TRUE(fs::exists(enc / ".DS_Store.bak"));
    EXPECT_TRUE(fs::exists(enc / "analytics" / "coremldata.bin"));
    EXPECT_TRUE(fs::exists(encoder("ggml-base-encoder.mlmodelc") / "._untouched"));

    const auto records = log.records();
    // One record covers the whole listing. ASSERT guards the indexing that follows.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, spdlog::level::info);
    const std::string& text = records[0].text;
    // The "__MACOSX" tree counts once, without the "._" file inside it: one tree, "._weights" and
    // the nested ".DS_Store" make 3.
    EXPECT_THAT(text, HasSubstr("models: removed 3 packaging-junk entries left by an earlier build ("));
    for (const auto& p : {enc / "__MACOSX", enc / "._weights", enc / "weights" / ".DS_Store"})
        EXPECT_THAT(text, HasSubstr(p.string()));
    EXPECT_EQ(text.back(), ')');
}

TEST_F(EncoderCleanupTest, WithoutTheMarkerFileNothingIsTouched) {
    const fs::path enc = encoder();
    write_file(enc / "__MACOSX" / "x", "junk");
    write_file(enc / "._weights", "junk");
    // A marker that is a directory is not a finished unpack either.
    fs::create_directories(encoder("ggml-small-encoder.mlmodelc") / "coremldata.bin");
    write_file(encoder("ggml-small-encoder.mlmodelc") / ".DS_Store", "junk");

    LogCapture log(kTarget, spdlog::level::info);
    list();
    EXPECT_TRUE(fs::exists(enc / "__MACOSX" / "x"));
    EXPECT_TRUE(fs::exists(enc / "._weights"));
    EXPECT_TRUE(fs::exists(encoder("ggml-small-encoder.mlmodelc") / ".DS_Store"));
    EXPECT_TRUE(log.records().empty());
}

TEST_F(EncoderCleanupTest, OneRemovedEntryIsReportedInTheSingular) {
    // Names need not be UTF-8; the record shows U+FFFD in their place.
    const fs::path enc = encoder("ggml-large-v3-encoder.mlmodelc");
    write_file(enc / "coremldata.bin", "data");
    write_file(enc / "._\xFF", "junk");

    LogCapture log(kTarget, spdlog::level::info);
    list();
    // The deletion must use the raw byte name; only the logged text is converted.
    EXPECT_FALSE(fs::exists(enc / "._\xFF"));
    const auto records = log.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, "models: removed 1 packaging-junk entry left by an earlier build (" +
                                   (enc / "._\xEF\xBF\xBD").string() + ")");
}

TEST_F(EncoderCleanupTest, SymbolicLinksAreNeverFollowed) {
    const fs::path enc = encoder();
    write_file(enc / "coremldata.bin", "data");
    const fs::path outside = root() / "outside";
    write_file(outside / ".DS_Store", "not ours");
    write_file(outside / "__MACOSX" / "x", "not ours");
    fs::create_directory_symlink(outside, enc / "._x");       // junk link: unlinked, target kept
    fs::create_directory_symlink(outside, enc / "resources");  // ordinary link: not walked
    const fs::path junk_dir = enc / "__MACOSX";
    write_file(junk_dir / "file", "junk");
    fs::create_directory_symlink(outside, junk_dir / "link");  // inside a removed tree: link removed only

    LogCapture log(kTarget, spdlog::level::info);
    list();
    // symlink_status examines the link itself. Plain exists would follow it and report a dangling
    // link as gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(enc / "._x")));
    EXPECT_FALSE(fs::exists(junk_dir));
    EXPECT_TRUE(fs::is_symlink(enc / "resources"));
    // Its name is junk, so it would have vanished had the walk entered "resources".
    EXPECT_TRUE(fs::exists(outside / ".DS_Store"));
    EXPECT_TRUE(fs::exists(outside / "__MACOSX" / "x"));
    const auto records = log.records();
    ASSERT_EQ(records.size(), 1u);
    // The two are "._x" and "__MACOSX"; the link inside that tree is not counted separately.
    EXPECT_THAT(records[0].text, HasSubstr("removed 2 packaging-junk entries"));
}

TEST_F(EncoderCleanupTest, ASymlinkedEncoderFolderIsSkipped) {
    // The folder itself is a link to a directory outside the models directory.
    const fs::path outside = root().parent_path() / (root().filename().string() + "-outside");
    // With the marker present, the link is the only reason left to skip this folder.
    write_file(outside / "coremldata.bin", "data");
    write_file(outside / "._x", "not ours");
    write_file(outside / "__MACOSX" / "y", "not ours");
    fs::create_directory_symlink(outside, encoder());

    LogCapture log(kTarget, spdlog::level::info);
    list();
    EXPECT_TRUE(fs::exists(outside / "._x"));
    EXPECT_TRUE(fs::exists(outside / "__MACOSX" / "y"));
    EXPECT_TRUE(log.records().empty());
    // The folder lies beside root(), not under it, so the test deletes it itself.
    fs::remove_all(outside);
}

TEST_F(EncoderCleanupTest, AModelsDirectoryThatIsALinkIsFollowed) {
    const fs::path real = root() / "real";
    write_file(real / "ggml-tiny-encoder.mlmodelc" / "coremldata.bin", "data");
    write_file(real / "ggml-tiny-encoder.mlmodelc" / "._x", "junk");
    fs::create_directory_symlink(real, root() / "linked");
    // Calls list_models directly because list() always passes root(). Unlike a linked encoder
    // folder, a linked models directory is cleaned through the link.
    ASSERT_TRUE(list_models(root() / "linked"));
    EXPECT_FALSE(fs::exists(real / "ggml-tiny-encoder.mlmodelc" / "._x"));
    EXPECT_TRUE(fs::exists(real / "ggml-tiny-encoder.mlmodelc" / "coremldata.bin"));
}

}  // namespace
}  // namespace kesu
