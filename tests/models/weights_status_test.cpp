/*
 * Writes model files of chosen sizes and contents into a test directory and checks how they are
 * judged. weights_status finds the file for a model id, weighs its length against the catalogue
 * size, and looks into the content once the length is large enough. A missing or empty file sends
 * it to the ".part" beside it. validate_model_magic is tested separately on small files, since it
 * does not ask for a catalogue size. An incomplete or unsound file is a status and not an error;
 * errors are left for unknown ids and for paths the system refuses.
 */
#include "models/manager.h"
#include "probe/sysinfo.h"
#include "models/models_fixture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <functional>

namespace kesu {
namespace {

using test::ModelsDirTest;
namespace fs = std::filesystem;
using namespace std::string_literals;
using Kind = WeightsStatus::Kind;

// The length from which a tiny file counts as complete in size: nine tenths of kTinyFull, 77594624
// * 0.9 = 69835161.6, rounded down. One byte less is Partial, whatever the content.
constexpr std::uint64_t kTinyThreshold = 69835161;
constexpr std::uint64_t kTinyFull = 74ull * 1048576;

class WeightsStatusTest : public ModelsDirTest {};

TEST_F(WeightsStatusTest, FileStatesOnDisk) {
    struct Case {
        std::string name;
        std::string_view id;
        std::function<void(const fs::path&)> make;  // given the weights path
        // The byte counts are filled in for two kinds. Partial carries the length found and the
        // full catalogue size; CompleteSizedInvalid carries the length found and the threshold it
        // had passed. Downloaded and NotDownloaded leave both at 0.
        WeightsStatus expected;
    };
    // The ull suffix makes this a 64-bit product; 2951 * 1048576 = 3094347776 does not fit in a
    // 32-bit int.
    const std::uint64_t large_full = 2951ull * 1048576;
    // The rows follow the order of the decision. Below the threshold the content plays no part, so
    // "ggml" at 1000 bytes is Partial although the same magic at the threshold is invalid. From
    // the threshold on, the magic, the header and the tensor table have to be sound, and a file
    // above the catalogue size is accepted if they are.
    const std::vector<Case> cases = {
        {"missing", "tiny", [](const fs::path&) {}, {Kind::NotDownloaded, 0, 0}},
        {"empty", "tiny", [](const fs::path& p) { write_file(p, ""); }, {Kind::NotDownloaded, 0, 0}},
        {"small partial", "tiny", [](const fs::path& p) { write_file(p, "ggml", 1000); },
         {Kind::Partial, 1000, kTinyFull}},
        {"one byte short", "tiny", [](const fs::path& p) { write_file(p, "ggml", kTinyThreshold - 1); },
         {Kind::Partial, kTinyThreshold - 1, kTinyFull}},
        {"threshold, sound", "tiny", [](const fs::path& p) { write_sound_weights(p, kTinyThreshold); },
         {Kind::Downloaded, 0, 0}},
        {"larger than the catalogue size", "tiny", [](const fs::path& p) { write_sound_weights(p, kTinyFull + 4096); },
         {Kind::Downloaded, 0, 0}},
        // Magics of other ggml formats, and the right magic before a bad header:
        // the engine would refuse all of these.
        {"GGUF", "tiny", [](const fs::path& p) { write_sound_weights(p, kTinyThreshold, "GGUF"); },
         {Kind::CompleteSizedInvalid, kTinyThreshold, kTinyThreshold}},
        {"FUGG", "tiny", [](const fs::path& p) { write_sound_weights(p, kTinyThreshold, "FUGG"); },
         {Kind::CompleteSizedInvalid, kTinyThreshold, kTinyThreshold}},
        {"ggml", "tiny", [](const fs::path& p) { write_sound_weights(p, kTinyThreshold, "ggml"); },
         {Kind::CompleteSizedInvalid, kTinyThreshold, kTinyThreshold}},
        {"ggmf", "tiny", [](const fs::path& p) { write_sound_weights(p, kTinyThreshold, "ggmf"); },
         {Kind::CompleteSizedInvalid, kTinyThreshold, kTinyThreshold}},
        {"fmgg", "tiny", [](const fs::path& p) { write_sound_weights(p, kTinyThreshold, "fmgg"); },
         {Kind::CompleteSizedInvalid, kTinyThreshold, kTinyThreshold}},
        {"lmgg and nothing after it", "tiny", [](const fs::path& p) { write_file(p, "lmgg\x01\x02\x03\x04", kTinyThreshold); },
         {Kind::CompleteSizedInvalid, kTinyThreshold, kTinyThreshold}},
        // Header sound, tensor table cut short by a byte, or padded by one.
        {"one byte missing at the end", "tiny",
         [](const fs::path& p) {
             // Writes a sound file and then takes its last byte. At 77594623 bytes it is still far
             // above the threshold, so a check of the length alone would accept it.
             write_sound_weights(p, kTinyFull);
             fs::resize_file(p, kTinyFull - 1);
         },
         {Kind::CompleteSizedInvalid, kTinyFull - 1, kTinyThreshold}},
        {"one byte too many at the end", "tiny",
         [](const fs::path& p) {
             // The header and table are as sound as before; what gives the file away is the byte
             // left over after the last tensor.
             write_sound_weights(p, kTinyFull);
             fs::resize_file(p, kTinyFull + 1);
         },
         {Kind::CompleteSizedInvalid, kTinyFull + 1, kTinyThreshold}},
        {"bad magic GGUG", "tiny", [](const fs::path& p) { write_file(p, "GGUG", kTinyThreshold); },
         {Kind::CompleteSizedInvalid, kTinyThreshold, kTinyThreshold}},
        {"magic in the wrong place", "tiny", [](const fs::path& p) { write_file(p, "xggml", kTinyFull); },
         {Kind::CompleteSizedInvalid, kTinyFull, kTinyThreshold}},
        {"zero bytes", "tiny", [](const fs::path& p) { write_file(p, "", kTinyThreshold); },
         {Kind::CompleteSizedInvalid, kTinyThreshold, kTinyThreshold}},
        // A multi-gigabyte model, sparse on disk.
        {"large complete", "large-v3", [&](const fs::path& p) { write_sound_weights(p, large_full); },
         {Kind::Downloaded, 0, 0}},
        {"large partial", "large-v3", [&](const fs::path& p) { write_file(p, "GGUF", large_full / 2); },
         {Kind::Partial, large_full / 2, large_full}},
        // A download's ".part" counts while the final name is absent or empty.
        {"part only", "tiny", [](const fs::path& p) { write_file(p.string() + ".part", "ggml", 1000); },
         {Kind::Partial, 1000, kTinyFull}},
        {"part beside an empty file", "tiny",
         [](const fs::path& p) {
             // The empty final file is passed over and the part is judged. Even at the full
             // catalogue size the part stays Partial, because it has not got its final name yet.
             write_file(p, "");
             write_file(p.string() + ".part", "ggml", kTinyFull);
         },
         {Kind::Partial, kTinyFull, kTinyFull}},
        {"empty part", "tiny", [](const fs::path& p) { write_file(p.string() + ".part", ""); },
         {Kind::NotDownloaded, 0, 0}},
        {"stale part beside a complete file", "tiny",
         [](const fs::path& p) {
             // A usable final file settles the matter, and the leftover part changes neither the
             // kind nor the counts.
             write_sound_weights(p, kTinyFull);
             write_file(p.string() + ".part", "ggml", 1000);
         },
         {Kind::Downloaded, 0, 0}},
        {"part beside a short file", "tiny",
         [](const fs::path& p) {
             // Ten bytes under the final name are enough to hide the part: the answer is 10, not
             // 1000 and not the sum.
             write_file(p, "ggml", 10);
             write_file(p.string() + ".part", "ggml", 1000);
         },
         {Kind::Partial, 10, kTinyFull}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets a directory of its own, named after it, so that files of one row cannot
        // affect another. The names therefore have to differ and be valid file names.
        const fs::path dir = root() / c.name;
        fs::create_directories(dir);
        const auto path = model_file_path(dir, c.id);
        ASSERT_TRUE(path);
        c.make(*path);
        const auto status = weights_status(dir, c.id);
        // Every row, the broken files included, must come back as a status and not as an error.
        ASSERT_TRUE(status) << status.error().display();
        EXPECT_EQ(status->kind, c.expected.kind);
        EXPECT_EQ(status->on_disk_bytes, c.expected.on_disk_bytes);
        EXPECT_EQ(status->expected_bytes, c.expected.expected_bytes);
    }
}

TEST_F(WeightsStatusTest, FreeDiskBytesReadsTheFileSystem) {
    const auto here = free_disk_bytes(root());
    ASSERT_TRUE(here);
    struct statvfs vfs {};
    // The expected figure is the blocks open to ordinary users times the fragment size, the unit
    // in which statvfs counts them. Using f_bfree would add the space reserved for root.
    ASSERT_EQ(::statvfs(root().c_str(), &vfs), 0);
    // Other processes write meanwhile; the figure is the same within a margin.
    const std::uint64_t now = std::uint64_t{vfs.f_bavail} * vfs.f_frsize;
    // The margin is 256 MiB in either direction.
    EXPECT_NEAR(static_cast<double>(*here), static_cast<double>(now), 256.0 * 1048576);
    EXPECT_GT(*here, 0u);
    // A path that cannot be looked up gives an empty result, so a caller can tell it from a full
    // disk with 0 bytes free.
    EXPECT_FALSE(free_disk_bytes(root() / "no" / "such" / "dir"));
}

TEST_F(WeightsStatusTest, ListTextHidesAnInvalidCompleteFile) {
    // The extra parentheses keep the macro from splitting its arguments at the commas inside the
    // braces.
    EXPECT_EQ((WeightsStatus{Kind::Downloaded, 0, 0}.list_text()), "downloaded");
    EXPECT_EQ((WeightsStatus{Kind::Partial, 1, 2}.list_text()), "partial");
    EXPECT_EQ((WeightsStatus{Kind::NotDownloaded, 0, 0}.list_text()), "notDownloaded");
    // The list has no text of its own for this kind: the file is useless to the engine, so the
    // model is shown as one still to be fetched.
    EXPECT_EQ((WeightsStatus{Kind::CompleteSizedInvalid, 3, 3}.list_text()), "notDownloaded");
}

TEST_F(WeightsStatusTest, LinksAreFollowed) {
    const fs::path store = root() / "elsewhere" / "tiny.bin";
    write_sound_weights(store, kTinyFull);
    fs::create_directories(root() / "models");
    // The link has the file name looked up for "tiny". Had the link's own length been taken, a few
    // dozen bytes at most, the status would be Partial.
    fs::create_symlink(store, root() / "models" / "ggml-tiny.bin");
    // A dangling link is a missing file.
    fs::create_symlink(root() / "nowhere.bin", root() / "models" / "ggml-base.bin");

    auto tiny = weights_status(root() / "models", "tiny");
    ASSERT_TRUE(tiny);
    EXPECT_EQ(tiny->kind, Kind::Downloaded);
    auto base = weights_status(root() / "models", "base");
    ASSERT_TRUE(base);
    EXPECT_EQ(base->kind, Kind::NotDownloaded);
}

TEST_F(WeightsStatusTest, ADirectoryAtTheWeightsPathIsJudgedByItsLength) {
    const fs::path dir = root() / "ggml-tiny.bin";
    fs::create_directories(dir);
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    // A length of 0 would count as an empty file and give NotDownloaded, so the expectation below
    // needs a file system that gives directories a length.
    ASSERT_GT(st.st_size, 0);
    const auto status = weights_status(root(), "tiny");
    ASSERT_TRUE(status);
    // The expected count comes from stat, since the length of a directory differs between file
    // systems. It is far below the threshold, so the content is not read.
    EXPECT_EQ(*status, (WeightsStatus{Kind::Partial, static_cast<std::uint64_t>(st.st_size), kTinyFull}));
}

TEST_F(WeightsStatusTest, MissingModelsDirectoryMeansNotDownloaded) {
    // No models directory yet is an ordinary state, before the first download for instance, and is
    // treated like a missing file.
    const auto status = weights_status(root() / "no" / "such" / "dir", "small");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->kind, Kind::NotDownloaded);
}

TEST_F(WeightsStatusTest, ModelsPathThroughARegularFileIsAnIoError) {
    // A regular file stands where the directory should be, so looking up a name beneath it fails
    // with ENOTDIR, error 20. That is kept apart from ENOENT, which would mean NotDownloaded.
    write_file(root() / "models", "not a directory");
    const auto status = weights_status(root() / "models", "tiny");
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().kind, ModelError::Kind::Io);
    EXPECT_EQ(status.error().display(), "Not a directory (os error 20)");
}

TEST_F(WeightsStatusTest, UnknownIdIsRefusedByBothChecks) {
    // Ids are matched exactly, with case and spaces counting. The message puts the id between
    // quotes as it was given, which makes the trailing space in the next check visible.
    const auto weights = weights_status(root(), "Tiny");
    ASSERT_FALSE(weights);
    EXPECT_EQ(weights.error().display(), "unknown model `Tiny` — not in the ggml catalog");
    const auto encoder = encoder_status(root(), "tiny ");
    ASSERT_FALSE(encoder);
    EXPECT_EQ(encoder.error().display(), "unknown model `tiny ` — not in the ggml catalog");

    // The same call with a known id succeeds, so the refusal above came from the id and not from
    // the empty directory.
    const auto known = encoder_status(root(), "tiny");
    ASSERT_TRUE(known);
    EXPECT_EQ(*known, EncoderStatus::NotApplicable);
}

class ValidateMagicTest : public ModelsDirTest {};

TEST_F(ValidateMagicTest, HeaderChecks) {
    struct Case {
        std::string name;
        // Literals with zero bytes need the s suffix, which keeps their full length. Without it
        // "ggml" and its four zeros would end at the first zero, leave four bytes and fail with
        // "early eof" instead of the missing magic.
        std::string content;
        std::optional<std::string> error;  // display text, none for success
    };
    // The length comes before the magic: five bytes starting with "GGUF" are reported as an early
    // end, eight as a wrong magic. "lmgg" passes that stage and fails one later, when the header
    // runs out of bytes.
    const std::vector<Case> cases = {
        // Only the magic the speech engine reads passes; then comes its own check.
        {"GGUF", "GGUF\x03\x00\x00\x00"s, "model file failed validation: missing GGML/GGUF magic number"},
        {"ggml the other way round", "ggml\x00\x00\x00\x00"s,
         "model file failed validation: missing GGML/GGUF magic number"},
        {"ggmf", "ggmf\x01\x00\x00\x00"s, "model file failed validation: missing GGML/GGUF magic number"},
        {"lmgg cut short", "lmggXXXXtrailing",
         "model file failed validation: the speech engine cannot load it: the file ends inside the model's header"},
        {"five bytes", "GGUF\x03", "model file failed validation: header unreadable: early eof"},
        {"four bytes", "ggml", "model file failed validation: header unreadable: early eof"},
        {"empty", "", "model file failed validation: header unreadable: early eof"},
        {"upper-case ggml", "GGML\x00\x00\x00\x00"s, "model file failed validation: missing GGML/GGUF magic number"},
        {"magic at byte 4", "\x00\x00\x00\x00GGUF"s, "model file failed validation: missing GGML/GGUF magic number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = root() / c.name;
        write_file(p, c.content);
        const auto r = validate_model_magic(p);
        if (!c.error) {
            EXPECT_TRUE(r) << r.error().display();
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, ModelError::Kind::Validation);
            EXPECT_EQ(r.error().display(), *c.error);
        }
    }
    // The one file here that passes. Its 200000 bytes are far below the size of a tiny model,
    // which shows that this check judges the content and leaves the catalogue size to
    // weights_status.
    const fs::path sound = root() / "sound.bin";
    write_sound_weights(sound, 200000);
    const auto r = validate_model_magic(sound);
    EXPECT_TRUE(r) << r.error().display();
}

TEST_F(ValidateMagicTest, OpenAndReadFailures) {
    const auto missing = validate_model_magic(root() / "absent.bin");
    ASSERT_FALSE(missing);
    // A failed open is an Io error with the system's reason alone. A failed read, as with the
    // directory below, is reported as a failed validation with the reason at its end.
    EXPECT_EQ(missing.error().kind, ModelError::Kind::Io);
    EXPECT_EQ(missing.error().display(), "No such file or directory (os error 2)");

    // A directory opens but cannot be read.
    const auto dir = validate_model_magic(root());
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().display(), "model file failed validation: header unreadable: Is a directory (os error 21)");
}

}  // namespace
}  // namespace kesu
