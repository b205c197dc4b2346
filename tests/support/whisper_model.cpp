/*
 * Writes a ggml Whisper model front to back in one pass: the header numbers, the mel filter bank,
 * the vocabulary, then the encoder and decoder tensors. The loader reads by position, so the order
 * of the writes is the format. One Rng, seeded by the caller, feeds the token texts first and the
 * random weights after them, so an added or moved draw changes the bytes that follow it.
 * TensorWriter borrows the Writer and the Rng, and Writer throws on a failed write, which leaves
 * the partial file on disk.
 */
#include "whisper_model.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace kesu::test {

namespace {

constexpr std::uint32_t kMagic = 0x67676d6c;
// The file-wide type in the header; kTypeF32 and kTypeF16 below mark a single tensor's record
// instead.
constexpr std::int32_t kFtypeF16 = 1;
constexpr std::int32_t kTypeF32 = 0;
constexpr std::int32_t kTypeF16 = 1;
constexpr std::int32_t kFftBins = 201;

// Deterministic and fast; quality does not matter for random weights.
class Rng {
public:
    explicit Rng(std::uint64_t seed) : s_(seed ^ 0x9e3779b97f4a7c15ull) {}
    // The splitmix64 step: the state only advances by a constant and the mixing works on a copy,
    // so any seed, zero included, gives a usable sequence.
    std::uint64_t next() {
        std::uint64_t z = (s_ += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    // Uniform in [-1, 1).
    float unit() { return static_cast<float>(next() >> 40) / static_cast<float>(1u << 23) - 1.0f; }

private:
    std::uint64_t s_;
};

// Converts a float to IEEE half bits, rounding halves away from zero. 1.0f has the exponent 127,
// rebiased to 15, and no mantissa bits, so it gives 15 << 10 = 0x3c00.
std::uint16_t to_half(float f) {
    const std::uint32_t x = std::bit_cast<std::uint32_t>(f);
    const std::uint32_t sign = (x >> 16) & 0x8000u;
    const std::int32_t exp = static_cast<std::int32_t>((x >> 23) & 0xff) - 127 + 15;
    std::uint32_t mant = x & 0x7fffffu;
    // Too small for a normal half: the implicit leading one is made explicit and shifted into
    // place. 2^-15 has exp 0 and shift 14, and 0x800000 >> 14 = 0x200, which is 512 steps of
    // 2^-24. Under exp -10 even rounding gives zero, so only the sign stays.
    if (exp <= 0) {
        if (exp < -10) return static_cast<std::uint16_t>(sign);
        mant |= 0x800000u;
        const int shift = 14 - exp;
        std::uint32_t half = mant >> shift;
        if ((mant >> (shift - 1)) & 1u) ++half;
        return static_cast<std::uint16_t>(sign | half);
    }
    // Exponent 31 is reserved, so overflow becomes infinity; a NaN ends here too and loses its
    // mantissa.
    if (exp >= 31) return static_cast<std::uint16_t>(sign | 0x7c00u);
    std::uint32_t half = (static_cast<std::uint32_t>(exp) << 10) | (mant >> 13);
    if (mant & 0x1000u) ++half;  // round half up; carries into the exponent correctly
    return static_cast<std::uint16_t>(sign | half);
}

// Closes the file when an exception unwinds; the result of fclose is dropped here, which is why
// Writer::close() exists.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

class Writer {
public:
    explicit Writer(const std::filesystem::path& path) : f_(std::fopen(path.c_str(), "wb")) {
        if (!f_) throw std::runtime_error("cannot create model file " + path.string());
    }
    // A zero length is skipped, since an empty vector's data() may be null.
    void bytes(const void* p, std::size_t n) {
        if (n && std::fwrite(p, 1, n, f_.get()) != n) throw std::runtime_error("model file write failed");
    }
    void i32(std::int32_t v) { bytes(&v, sizeof v); }
    void u32(std::uint32_t v) { bytes(&v, sizeof v); }
    void close() {
        // release() comes first so the destructor does not close the file again. Buffered data may
        // reach the disk only now, so this result matters; nothing may be written afterwards.
        if (std::fclose(f_.release()) != 0) throw std::runtime_error("model file close failed");
    }

private:
    std::unique_ptr<std::FILE, FileCloser> f_;
};

// Ones and Zeros draw nothing from the Rng, so they do not shift the random values after them.
enum class Fill { Random, Ones, Zeros };

class TensorWriter {
public:
    TensorWriter(Writer& w, Rng& rng) : w_(w), rng_(rng) {}

    // `ne` is innermost first, as ggml stores it.
    void tensor(const std::string& name, std::vector<std::int32_t> ne, bool f16, float scale,
                Fill fill = Fill::Random) {
        // A record is the dimension count, the name length, the type, the sizes, the name without
        // a terminator, then the values with no padding.
        w_.i32(static_cast<std::int32_t>(ne.size()));
        w_.i32(static_cast<std::int32_t>(name.size()));
        w_.i32(f16 ? kTypeF16 : kTypeF32);
        std::size_t n = 1;
        for (auto d : ne) {
            w_.i32(d);
            n *= static_cast<std::size_t>(d);
        }
        w_.bytes(name.data(), name.size());
        // Values go out in pieces of 65536, so a large tensor is never whole in memory: 64 x 51865
        // = 3319360 values make 50 full pieces and one of 42560.
        constexpr std::size_t kChunk = 1 << 16;
        if (f16) {
            std::vector<std::uint16_t> buf;
            buf.reserve(kChunk);
            for (std::size_t i = 0; i < n; ++i) {
                buf.push_back(to_half(value(fill, scale)));
                if (buf.size() == kChunk) flush(buf);
            }
            // The rest; it is empty when n is a multiple of kChunk, and then Writer::bytes()
            // writes nothing.
            flush(buf);
        } else {
            std::vector<float> buf;
            buf.reserve(kChunk);
            for (std::size_t i = 0; i < n; ++i) {
                buf.push_back(value(fill, scale));
                if (buf.size() == kChunk) flush(buf);
            }
            flush(buf);
        }
    }

private:
    float value(Fill fill, float scale) {
        switch (fill) {
            case Fill::Ones: return 1.0f;
            case Fill::Zeros: return 0.0f;
            case Fill::Random: break;
        }
        return rng_.unit() * scale;
    }
    template <class T>
    void flush(std::vector<T>& buf) {
        w_.bytes(buf.data(), buf.size() * sizeof(T));
        buf.clear();
    }
    Writer& w_;
    Rng& rng_;
};

// Pronounceable pseudo-words, so decoded text looks like (nonsense) speech.
std::string token_text(std::int32_t id, Rng& rng) {
    static constexpr std::array<const char*, 20> kSyllables = {
        "ka", "lo", "mi", "ne", "su", "ta", "ri", "po", "de", "an",
        "el", "or", "un", "is", "ba", "ve", "go", "chi", "tra", "sen"};
    // Returns before any draw, so this id takes nothing from the generator.
    if (id == 220) return " ";
    std::string s;
    if (id % 4 != 0) s.push_back(' ');
    const int n = 1 + static_cast<int>(rng.next() % 3);
    for (int i = 0; i < n; ++i) s += kSyllables[rng.next() % kSyllables.size()];
    if (id % 97 == 0) s.push_back('.');
    return s;
}

void write_block(TensorWriter& t, const std::string& prefix, std::int32_t s, bool cross) {
    // For s = 64, w is 1/64 and a 4 * w weight lies within 0.0625 either way.
    const float w = 1.0f / static_cast<float>(s);  // keeps activations in range
    // Weight one and bias zero leave the normalised values as they are; the scale 0 is not used by
    // these fills.
    auto ln = [&](const std::string& name) {
        t.tensor(prefix + name + ".weight", {s}, false, 0, Fill::Ones);
        t.tensor(prefix + name + ".bias", {s}, false, 0, Fill::Zeros);
    };
    auto attn = [&](const std::string& name) {
        t.tensor(prefix + name + ".query.weight", {s, s}, true, 4 * w);
        t.tensor(prefix + name + ".query.bias", {s}, false, 0.02f);
        // The key projection has no bias tensor in Whisper, unlike query, value and out.
        t.tensor(prefix + name + ".key.weight", {s, s}, true, 4 * w);
        t.tensor(prefix + name + ".value.weight", {s, s}, true, 4 * w);
        t.tensor(prefix + name + ".value.bias", {s}, false, 0.02f);
        t.tensor(prefix + name + ".out.weight", {s, s}, true, 4 * w);
        t.tensor(prefix + name + ".out.bias", {s}, false, 0.02f);
    };
    ln("mlp_ln");
    // Sizes are innermost first: s inputs to 4 * s outputs here, and back again in mlp.2.
    t.tensor(prefix + "mlp.0.weight", {s, 4 * s}, true, 4 * w);
    t.tensor(prefix + "mlp.0.bias", {4 * s}, false, 0.02f);
    t.tensor(prefix + "mlp.2.weight", {4 * s, s}, true, 2 * w);
    t.tensor(prefix + "mlp.2.bias", {s}, false, 0.02f);
    ln("attn_ln");
    attn("attn");
    if (cross) {
        ln("cross_attn_ln");
        attn("cross_attn");
    }
}

}  // namespace

WhisperModelShape WhisperModelShape::minimal() {
    WhisperModelShape s;
    s.n_text_ctx = 128;  // random weights never stop early: a short context bounds each decode
    return s;
}

WhisperModelShape WhisperModelShape::tiny() {
    WhisperModelShape s;
    s.n_text_ctx = 448;
    s.n_audio_state = s.n_text_state = 384;
    s.n_audio_head = s.n_text_head = 6;
    s.n_audio_layer = s.n_text_layer = 4;
    return s;
}

WhisperModelShape WhisperModelShape::tiny_sized() {
    WhisperModelShape s = minimal();
    s.n_audio_state = s.n_text_state = 512;
    s.n_text_ctx = 64;
    return s;
}

void write_whisper_model(const std::filesystem::path& path, const WhisperModelShape& shape,
                         std::uint64_t seed) {
    Rng rng(seed);
    Writer w(path);
    w.u32(kMagic);
    for (std::int32_t v : {shape.n_vocab, shape.n_audio_ctx, shape.n_audio_state, shape.n_audio_head,
                           shape.n_audio_layer, shape.n_text_ctx, shape.n_text_state, shape.n_text_head,
                           shape.n_text_layer, shape.n_mels, kFtypeF16}) {
        w.i32(v);
    }

    // Mel filters: a sparse, positive bank like the real one.
    w.i32(shape.n_mels);
    w.i32(kFftBins);
    {
        std::vector<float> filters(static_cast<std::size_t>(shape.n_mels) * kFftBins, 0.0f);
        for (std::int32_t m = 0; m < shape.n_mels; ++m) {
            // Stays inside the row: with 80 mels the first centre is 1 and the last is 1 + 79 *
            // 199 / 80 = 197, of 201 bins.
            const std::int32_t centre = 1 + m * (kFftBins - 2) / std::max(1, shape.n_mels);
            filters[static_cast<std::size_t>(m) * kFftBins + centre] = 0.02f;
        }
        w.bytes(filters.data(), filters.size() * sizeof(float));
    }

    // Text tokens only; the loader names the special tokens itself.
    const bool multilingual = shape.n_vocab >= 51865;
    // Fewer strings than the header's n_vocab: 50257 for 51865. A vocabulary smaller than that is
    // written whole.
    const std::int32_t n_text_tokens = std::min(shape.n_vocab, multilingual ? 50257 : 50256);
    w.i32(n_text_tokens);
    for (std::int32_t id = 0; id < n_text_tokens; ++id) {
        const std::string s = token_text(id, rng);
        w.u32(static_cast<std::uint32_t>(s.size()));
        w.bytes(s.data(), s.size());
    }

    TensorWriter t(w, rng);
    const std::int32_t s = shape.n_audio_state;
    t.tensor("encoder.positional_embedding", {s, shape.n_audio_ctx}, false, 0.1f);
    t.tensor("encoder.conv1.weight", {3, shape.n_mels, s}, true, 0.2f);
    t.tensor("encoder.conv1.bias", {1, s}, false, 0.02f);
    t.tensor("encoder.conv2.weight", {3, s, s}, true, 2.0f / static_cast<float>(s));
    t.tensor("encoder.conv2.bias", {1, s}, false, 0.02f);
    t.tensor("encoder.ln_post.weight", {s}, false, 0, Fill::Ones);
    t.tensor("encoder.ln_post.bias", {s}, false, 0, Fill::Zeros);
    for (std::int32_t i = 0; i < shape.n_audio_layer; ++i)
        write_block(t, "encoder.blocks." + std::to_string(i) + ".", s, false);

    const std::int32_t d = shape.n_text_state;
    t.tensor("decoder.positional_embedding", {d, shape.n_text_ctx}, false, 0.1f);
    // One row for each of the n_vocab ids, special tokens included, not just for the strings
    // written above.
    t.tensor("decoder.token_embedding.weight", {d, shape.n_vocab}, true, 0.05f);
    t.tensor("decoder.ln.weight", {d}, false, 0, Fill::Ones);
    t.tensor("decoder.ln.bias", {d}, false, 0, Fill::Zeros);
    for (std::int32_t i = 0; i < shape.n_text_layer; ++i)
        write_block(t, "decoder.blocks." + std::to_string(i) + ".", d, true);

    // Closed by hand, so that a failed last flush throws instead of being lost in the destructor.
    w.close();
}

}  // namespace kesu::test
