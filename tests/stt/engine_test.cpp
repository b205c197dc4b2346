#include <gtest/gtest.h>

#include <unicode/utf8.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "model_fixture.h"
#include "stt/engine.h"

namespace kesu {
namespace {

namespace fs = std::filesystem;

fs::path scratch_dir() {
    auto dir = test::minimal_model_path().parent_path() / "scratch";
    fs::create_directories(dir);
    return dir;
}

SttEngineConfig config_with(std::optional<std::string> language = std::nullopt) {
    SttEngineConfig c;
    c.language = std::move(language);
    c.n_threads = 2;
    return c;
}

bool valid_utf8(const std::string& s) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    int32_t i = 0;
    const auto n = static_cast<int32_t>(s.size());
    while (i < n) {
        UChar32 c;
        U8_NEXT(p, i, n, c);
        if (c < 0) return false;
    }
    return true;
}

TEST(LoadSttEngine, BadFilesFailWithTheLoadText) {
    const auto dir = scratch_dir();
    const auto model = test::minimal_model_path();

    const auto truncated = dir / "truncated.bin";
    fs::copy_file(model, truncated, fs::copy_options::overwrite_existing);
    fs::resize_file(truncated, fs::file_size(model) / 2);  // inside the tensors

    const auto text_file = dir / "notes.txt";
    std::ofstream(text_file) << "this is not a whisper model\n";

    const auto empty = dir / "empty.bin";
    std::ofstream(empty).flush();

    // Cut inside the vocabulary: whisper.cpp alone would load it as a model without weights.
    const auto no_weights = dir / "no-weights.bin";
    fs::copy_file(model, no_weights, fs::copy_options::overwrite_existing);
    fs::resize_file(no_weights, 100000);

    // Right magic, impossible weight type: whisper.cpp alone aborts the process on it.
    const auto bad_ftype = dir / "bad-ftype.bin";
    {
        std::ofstream f(bad_ftype, std::ios::binary);
        const std::int32_t header[12] = {0x67676d6c, 51865, 1500, 64, 2, 1, 448, 64, 2, 1, 80, 5};
        f.write(reinterpret_cast<const char*>(header), sizeof header);
        f << std::string(4096, '\x01');
    }

    // A tensor of rank 100: whisper.cpp alone writes past its shape array.
    const auto bad_rank = dir / "bad-rank.bin";
    {
        std::ifstream in(model, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto name_at = bytes.find("encoder.positional_embedding");
        ASSERT_NE(name_at, std::string::npos);
        const std::int32_t rank = 100;
        std::memcpy(bytes.data() + name_at - 20, &rank, sizeof rank);  // n_dims, 3 ints + 2 dims before the name
        std::ofstream(bad_rank, std::ios::binary) << bytes;
    }

    const std::string expected = "failed to load whisper model: Failed to create a new whisper context.";
    for (const auto& path : {dir / "missing.bin", truncated, text_file, empty, dir, no_weights, bad_ftype, bad_rank}) {
        auto engine = load_stt_engine(path.string(), config_with());
        ASSERT_FALSE(engine) << path;
        EXPECT_EQ(engine.error().kind(), SttEngineError::Kind::ModelLoad) << path;
        EXPECT_EQ(engine.error().display(), expected) << path;
    }
}

TEST(LoadSttEngine, PathWithNulReportsItsOffset) {
    const std::string path = std::string("/tmp/model") + '\0' + "x.bin";
    auto engine = load_stt_engine(path, config_with());
    ASSERT_FALSE(engine);
    EXPECT_EQ(engine.error().kind(), SttEngineError::Kind::ModelLoad);
    EXPECT_EQ(engine.error().display(),
              "failed to load whisper model: A null byte was detected in a user-provided string. Index: 10");
}

TEST(LoadSttEngine, LanguagesWhisperCannotTakeFailTheLoad) {
    for (const std::string& lang : {std::string(""), std::string("   "), std::string("xx"), std::string("d\0e", 3)}) {
        auto engine = load_stt_engine(test::minimal_model_path().string(), config_with(lang));
        ASSERT_FALSE(engine) << "language [" << lang << "]";
        EXPECT_EQ(engine.error().kind(), SttEngineError::Kind::InvalidLanguage);
        EXPECT_NE(engine.error().display().find("unsupported transcription language"), std::string::npos);
    }
    EXPECT_NE(load_stt_engine(test::minimal_model_path().string(), config_with(std::string("d\0e", 3)))
                  .error()
                  .display()
                  .find("d\\x00e"),
              std::string::npos);
}

TEST(LoadSttEngine, AcceptedLanguagesLoad) {
    // A no-break space or an em space around the code is trimmed like a blank.
    for (const char* lang : {"auto", "auto-translate", "de", "en", "german", " en\t", "\u00A0de\u2003"}) {
        auto engine = load_stt_engine(test::minimal_model_path().string(), config_with(lang));
        ASSERT_TRUE(engine) << lang << ": " << engine.error().display();
        EXPECT_TRUE((*engine)->has_state());
        EXPECT_EQ((*engine)->config().language, lang);
    }
}

TEST(WarmUpSttEngine, SucceedsOnAModelAndFailsOnAMissingFile) {
    EXPECT_TRUE(warm_up_stt_engine(test::minimal_model_path().string()));
    auto missing = warm_up_stt_engine((scratch_dir() / "nope.bin").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), SttEngineError::Kind::ModelLoad);
}

class TranscribeWindow : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto e = load_stt_engine(test::minimal_model_path().string(), config_with());
        ASSERT_TRUE(e) << e.error().display();
        engine_ = std::move(*e);
    }
    static void TearDownTestSuite() { engine_.reset(); }
    static std::shared_ptr<SttEngine> engine_;
};
std::shared_ptr<SttEngine> TranscribeWindow::engine_;

TEST_F(TranscribeWindow, RealEngineGivesSegmentsWithTextAndTimes) {
    const auto audio = test::speechlike(5 * 16000);
    auto segments = transcribe_window(*engine_, audio);
    ASSERT_TRUE(segments) << segments.error().display();
    ASSERT_FALSE(segments->empty());
    bool any_text = false;
    for (const auto& s : *segments) {
        EXPECT_TRUE(valid_utf8(s.text));
        any_text = any_text || !s.text.empty();
    }
    EXPECT_TRUE(any_text);
    // The engine keeps no context between windows: the same audio gives the same result.
    auto again = transcribe_window(*engine_, audio);
    ASSERT_TRUE(again);
    ASSERT_EQ(again->size(), segments->size());
    for (std::size_t i = 0; i < segments->size(); ++i) {
        EXPECT_EQ((*again)[i].text, (*segments)[i].text);
        EXPECT_EQ((*again)[i].t0, (*segments)[i].t0);
        EXPECT_EQ((*again)[i].t1, (*segments)[i].t1);
    }
}

TEST_F(TranscribeWindow, ShortAndEmptyWindowsAreTranscribed) {
    for (std::size_t n : {std::size_t{0}, kMinWindowSamples - 1, kMinWindowSamples}) {
        auto segments = transcribe_window(*engine_, test::speechlike(n));
        ASSERT_TRUE(segments) << n << ": " << segments.error().display();
    }
}

TEST_F(TranscribeWindow, LanguageOverrideIsCheckedBeforeWhisperSeesIt) {
    const auto audio = test::speechlike(16000);
    for (const std::string& lang : {std::string("klingon"), std::string(""), std::string("d\0e", 3)}) {
        auto r = transcribe_window(*engine_, audio, lang);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), SttEngineError::Kind::InvalidLanguage);
    }
    for (const char* lang : {"de", "auto", "auto-translate"}) {
        auto r = transcribe_window(*engine_, audio, std::string_view(lang));
        EXPECT_TRUE(r) << lang << ": " << r.error().display();
    }
}

TEST_F(TranscribeWindow, DecodingPastItsTimeLimitIsAbortedAndTheEngineStaysUsable) {
    using std::chrono::milliseconds;
    using Clock = std::chrono::steady_clock;
    const auto audio = test::speechlike(3 * 16000);
    // The stop hook is asked just before the clock is read: the first ask
    // comes before the encoder, the second from inside its computation. At
    // `wait_at` the hook waits until the limit has certainly passed (the
    // deadline was set before the first ask), so the clock ends the decode
    // there. A fixed language: no detection pass comes first.
    const auto decode = [&](milliseconds limit, int wait_at, int& asked) {
        asked = 0;
        Clock::time_point first;
        return transcribe_window(*engine_, audio, std::string_view("en"), limit, [&] {
            if (++asked == 1) first = Clock::now();
            if (asked == wait_at) {
                while (Clock::now() < first + limit) std::this_thread::sleep_for(milliseconds(1));
            }
            return false;
        });
    };
    const auto expect_timed_out = [&](const auto& r, milliseconds limit) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), SttEngineError::Kind::TimedOut);
        EXPECT_EQ(r.error().display(), "whisper transcription was aborted after its time limit of " +
                                           std::to_string(limit.count()) + " ms");
        EXPECT_TRUE(engine_->has_state());
    };
    int asked = 0;
    {
        SCOPED_TRACE("0 ms: stopped before the encoder");
        expect_timed_out(decode(milliseconds(0), 0, asked), milliseconds(0));
        EXPECT_EQ(asked, 1);
    }
    {
        SCOPED_TRACE("stopped inside the encoder's computation");
        // Only a limit that outlasts the way to the encoder ends the decode
        // inside it: a longer one until it does.
        for (milliseconds limit(50);; limit *= 2) {
            SCOPED_TRACE(limit.count());
            const auto r = decode(limit, 2, asked);
            expect_timed_out(r, limit);
            if (r || asked != 1 || limit > std::chrono::minutes(2)) break;
        }
        EXPECT_EQ(asked, 2) << "the limit never passed inside the computation";
    }
    auto next = transcribe_window(*engine_, audio);
    EXPECT_TRUE(next) << next.error().display();
}

TEST_F(TranscribeWindow, ADecodeStoppedThroughTheHookIsStoppedWhateverWhisperReturns) {
    const auto audio = test::speechlike(3 * 16000);
    // The first ask comes before the encoder; later ones come from inside its
    // and the decoder's computations, where whisper.cpp answers with an error code.
    for (int ask : {1, 2, 40}) {
        SCOPED_TRACE(ask);
        int asked = 0;
        auto r = transcribe_window(*engine_, audio, std::string_view("en"), std::nullopt, [&] { return ++asked >= ask; });
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), SttEngineError::Kind::Stopped);
        EXPECT_EQ(r.error().display(), "whisper transcription was stopped");
        EXPECT_TRUE(engine_->has_state());
    }
}

TEST(WindowTimeLimit, GenerousFloorAndProportionalAboveIt) {
    EXPECT_EQ(window_time_limit(0), std::chrono::milliseconds(120000));
    EXPECT_EQ(window_time_limit(7 * 16000), std::chrono::milliseconds(120000));
    // Still well under the drain's 600 s stall limit for the longest window whisper takes at once.
    EXPECT_EQ(window_time_limit(30 * 16000), std::chrono::milliseconds(480000));
}

TEST(SttEngineErrorDisplay, TextsOfEveryKind) {
    using K = WhisperBackendError::Kind;
    struct Case {
        SttEngineError error;
        const char* text;
    };
    const Case cases[] = {
        {SttEngineError::backend(WhisperBackendError(K::ContextCreation)),
         "whisper backend error: Failed to create a new whisper context."},
        {SttEngineError::state_destroyed(), "whisper decoding state was destroyed by the backend"},
        {SttEngineError::model_load("x"), "failed to load whisper model: x"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

// The return codes of whisper_full_with_state in the whisper.cpp we build.
TEST(SttEngineErrorDisplay, ReturnCodesOfTheFullTranscription) {
    using K = WhisperBackendError::Kind;
    struct Case {
        int code;
        K kind;
        const char* text;
    };
    const char* const generic = "Generic whisper error. Varies depending on the function. Error code: ";
    const Case cases[] = {
        {-2, K::Spectrogram, "Failed to calculate the spectrogram for some reason."},
        {-6, K::Encoder, "Failed to run the encoder."},
        {-8, K::Decoder, "Failed to run the decoder."},
        {-9, K::Decoder, "Failed to run the decoder."},
        // the decoding state released by whisper.cpp itself
        {-7, K::Generic, "-7"},
        // language detection, too many decoders, audio context too large
        {-3, K::Generic, "-3"},
        {-4, K::Generic, "-4"},
        {-5, K::Generic, "-5"},
        // codes this whisper.cpp never returns
        {-1, K::Generic, "-1"},
        {7, K::Generic, "7"},
        {8, K::Generic, "8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        const auto e = WhisperBackendError::from_code(c.code);
        EXPECT_EQ(e.kind(), c.kind);
        const std::string expected = c.kind == K::Generic ? std::string(generic) + c.text : c.text;
        EXPECT_EQ(SttEngineError::backend(e).display(), "whisper backend error: " + expected);
    }
}

}  // namespace
}  // namespace kesu
