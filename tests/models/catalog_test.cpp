/*
 * Pins the model catalogue and the helpers built on it: lookup by id, the path of a model's file,
 * the least size that counts as complete weights, and the error texts. The expected rows and texts
 * are spelled out, so a change to either has to be made here too. The lookup cases name rows by
 * index and so depend on the order that the first test fixes. No case needs a server or a file on
 * disk.
 */
#include "models/manager.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

namespace kesu {
namespace {

TEST(ModelCatalog, TwelveModelsInListOrderWithTheirFilesSizesAndEncoders) {
    struct Row {
        std::string_view id;
        std::uint32_t size_mb;
        std::string_view family;
        // Goes with the family, not with the single model: `tiny` and `tiny-q5_1` share one
        // encoder archive and so the same 15037446 bytes.
        std::uint64_t archive_bytes;
    };
    const std::vector<Row> expected = {
        {"tiny", 74, "tiny", 15037446},
        {"base", 142, "base", 37922638},
        {"small", 466, "small", 163083239},
        {"medium", 1463, "medium", 567829413},
        {"large-v3-turbo", 1549, "large-v3-turbo", 1173393014},
        {"large-v3", 2951, "large-v3", 1175711232},
        {"tiny-q5_1", 31, "tiny", 15037446},
        {"base-q5_1", 57, "base", 37922638},
        {"small-q5_1", 181, "small", 163083239},
        {"medium-q5_0", 514, "medium", 567829413},
        {"large-v3-turbo-q5_0", 547, "large-v3-turbo", 1173393014},
        {"large-v3-q5_0", 1031, "large-v3", 1175711232},
    };
    const auto catalog = model_catalog();
    // Fatal, because the loop below indexes the catalogue by the expected count and would run past
    // the end of a shorter one.
    ASSERT_EQ(catalog.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(std::string(expected[i].id));
        const auto& row = catalog[i];
        EXPECT_EQ(row.id, expected[i].id);
        EXPECT_EQ(row.file, "ggml-" + std::string(expected[i].id) + ".bin");
        EXPECT_EQ(row.size_mb, expected[i].size_mb);
        // Sizes are in units of 1048576 bytes: 74 for `tiny` gives 77594624.
        EXPECT_EQ(row.size_bytes(), std::uint64_t{expected[i].size_mb} * 1048576u);
        // Fatal, because the checks below dereference the optional.
        ASSERT_TRUE(row.core_ml.has_value());
        EXPECT_EQ(row.core_ml->family, expected[i].family);
        EXPECT_EQ(row.core_ml->encoder_name, "ggml-" + std::string(expected[i].family) + "-encoder.mlmodelc");
        EXPECT_EQ(row.core_ml->archive_bytes, expected[i].archive_bytes);
        EXPECT_FALSE(row.description.empty());
    }
    // The loop asks only that a description is not empty; the wording is compared just for the
    // first and last rows.
    EXPECT_EQ(catalog[0].accuracy, "Decent");
    EXPECT_EQ(catalog[0].speed, "Very Fast");
    EXPECT_EQ(catalog[0].description, "Fastest processing, good for real-time use");
    EXPECT_EQ(catalog[11].description, "Quantized large model, high accuracy");
}

TEST(ModelCatalog, LookupMatchesWholeIdsByteForByte) {
    struct Case {
        std::string_view id;
        int row;  // index into the catalogue, -1 for none
    };
    // The misses are near ones: another case, a space at either end, a known family with a suffix
    // it does not have, and prefixes of real ids. The explicit length 5 keeps the trailing NUL in
    // the view; built from the bare literal, it would end at `tiny` and match row 0.
    const Case cases[] = {
        {"tiny", 0},
        {"tiny-q5_1", 6},
        {"large-v3", 5},
        {"large-v3-turbo-q5_0", 10},
        {"large-v3-q5_0", 11},
        {"Tiny", -1},
        {" tiny", -1},
        {"tiny ", -1},
        {"tiny-q5_0", -1},
        {"large", -1},
        {"large-v3-turbo-q5_", -1},
        {"", -1},
        {std::string_view("tiny\0", 5), -1},
    };
    const auto catalog = model_catalog();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.id));
        const ModelCatalogEntry* found = find_catalog_entry(c.id);
        if (c.row < 0) {
            EXPECT_EQ(found, nullptr);
        } else {
            // Compares addresses, not contents: the lookup has to return a pointer into the same
            // storage that `model_catalog()` exposes. Returning the catalogue as a container by
            // value would break this.
            EXPECT_EQ(found, &catalog[static_cast<std::size_t>(c.row)]);
        }
    }
}

TEST(ModelCatalog, ModelFilePathJoinsOnceAndReplacesInvalidUtf8) {
    struct Case {
        std::string dir;
        std::string_view id;
        // Empty when the id is not in the catalogue; the directory does not matter then.
        std::optional<std::string> path;
    };
    // An empty directory gives the bare file name, without a leading slash that would make it
    // absolute. For bad bytes the count of U+FFFD matters: in E2 82 `x` the first two bytes begin
    // a valid sequence, so they become one mark and `x` stays. After ED, A0 is not allowed, so ED,
    // A0 and 80 are replaced one by one, giving three.
    const Case cases[] = {
        {"/data/models", "base", "/data/models/ggml-base.bin"},
        {"/data/models/", "base", "/data/models/ggml-base.bin"},
        {"models", "large-v3-turbo-q5_0", "models/ggml-large-v3-turbo-q5_0.bin"},
        {"", "tiny", "ggml-tiny.bin"},
        {"/", "tiny", "/ggml-tiny.bin"},
        {"/data/models", "Base", std::nullopt},
        {"/data/models", "", std::nullopt},
        // Valid multi-byte text passes unchanged.
        {"/home/j\xC3\xBCrgen/models", "tiny", "/home/j\xC3\xBCrgen/models/ggml-tiny.bin"},
        // Each stray byte becomes one U+FFFD...
        {"/data/\xFF\xFE", "tiny", "/data/\xEF\xBF\xBD\xEF\xBF\xBD/ggml-tiny.bin"},
        // ...and a truncated sequence becomes a single one.
        {"/data/\xE2\x82x", "tiny", "/data/\xEF\xBF\xBDx/ggml-tiny.bin"},
        // Surrogates and overlong forms are not UTF-8 either.
        {"/d/\xED\xA0\x80", "tiny", "/d/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD/ggml-tiny.bin"},
        {"/d/\xC0\xAF", "tiny", "/d/\xEF\xBF\xBD\xEF\xBF\xBD/ggml-tiny.bin"},
        {"/d/\xF0\x9F\x98\x80", "tiny", "/d/\xF0\x9F\x98\x80/ggml-tiny.bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dir + " + " + std::string(c.id));
        EXPECT_EQ(model_file_path(c.dir, c.id), c.path);
    }
}

TEST(ModelCatalog, ThresholdIsNinetyPercentWithATwoMebibyteFloor) {
    // The division drops the fraction: 77594624 * 9 / 10 is 69835161.6 and gives 69835161. For 2
    // the result would be 1887436, below the floor of 2097152, so the floor is the answer; 3 is
    // the first size above it.
    EXPECT_EQ(weights_threshold_bytes(74), 69835161u);
    EXPECT_EQ(weights_threshold_bytes(31), 29255270u);
    EXPECT_EQ(weights_threshold_bytes(3), 2831155u);
    EXPECT_EQ(weights_threshold_bytes(2), 2097152u);
    EXPECT_EQ(weights_threshold_bytes(0), 2097152u);
    // No 32-bit overflow for the largest size a row could carry.
    EXPECT_EQ(weights_threshold_bytes(UINT32_MAX), std::uint64_t{UINT32_MAX} * 1048576u * 9u / 10u);
}

TEST(ModelError, DisplayTexts) {
    struct Case {
        ModelError error;
        std::string text;
    };
    // `http` and `io` texts are shown without a prefix. An `io` error made from an error code ends
    // in its number, as in "(os error 2)"; one made from a string stays as given.
    const Case cases[] = {
        {ModelError::unknown_model("Tiny"), "unknown model `Tiny` — not in the ggml catalog"},
        {ModelError::already_downloading("base"), "download already in progress for model `base`"},
        {ModelError::cancelled(), "download cancelled — partial file kept for resume"},
        {ModelError::http_status(404), "download failed with HTTP status 404"},
        {ModelError::validation("missing GGML/GGUF magic number"),
         "model file failed validation: missing GGML/GGUF magic number"},
        {ModelError::core_ml("no archive"), "Core ML encoder unavailable: no archive"},
        {ModelError::http("Couldn't connect to server"), "Couldn't connect to server"},
        {ModelError::io(std::error_code(ENOENT, std::system_category())), "No such file or directory (os error 2)"},
        {ModelError::io(std::error_code(EACCES, std::system_category())), "Permission denied (os error 13)"},
        {ModelError::io("background task failed"), "background task failed"},
    };
    for (const auto& c : cases) {
        // The member and the free function must give the same text, since callers use either.
        EXPECT_EQ(c.error.display(), c.text);
        EXPECT_EQ(display_model_error(c.error), c.text);
    }
}

}  // namespace
}  // namespace kesu
