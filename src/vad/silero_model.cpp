// The embedded voice-activity model on ONNX Runtime's C API.
#include <onnxruntime_c_api.h>

#include <array>
#include <mutex>

#include <fmt/format.h>

#include "vad/model_bytes.h"
#include "vad/vad_session.h"

namespace kesu {

namespace {

// 128 floats, the element count of the {2, 1, 64} shape given to the state tensors; the two have
// to change together.
constexpr std::size_t kStateSize = 2 * 1 * 64;

constexpr std::uint32_t kOrtApiVersion = 22;

// Null when the library loaded is older than the API we were built for.
const OrtApi* ort_api() {
    // Looked up once; a null result is kept as well, so a library that is too old fails on later
    // calls too.
    static const OrtApi* api = OrtGetApiBase()->GetApi(kOrtApiVersion);
    return api;
}

// Only reached once process_env() has checked ort_api().
const OrtApi& ort() { return *ort_api(); }

// Takes ownership of a status and turns it into its message.
std::optional<VadError> take_error(OrtStatus* status) {
    if (!status) return std::nullopt;
    // The message text belongs to the status, so it is read before the release.
    VadError e{ort().GetErrorMessage(status)};
    ort().ReleaseStatus(status);
    return e;
}

struct EnvDeleter {
    void operator()(OrtEnv* p) const { ort().ReleaseEnv(p); }
};
// Release goes through ort(), so these deleters may run only once the API is known to exist.
// unique_ptr skips the deleter for null, so a half-built model can be destroyed at any step.
struct OptionsDeleter {
    void operator()(OrtSessionOptions* p) const { ort().ReleaseSessionOptions(p); }
};
struct SessionDeleter {
    void operator()(OrtSession* p) const { ort().ReleaseSession(p); }
};
struct MemoryInfoDeleter {
    void operator()(OrtMemoryInfo* p) const { ort().ReleaseMemoryInfo(p); }
};
struct ValueDeleter {
    void operator()(OrtValue* p) const { ort().ReleaseValue(p); }
};
struct ShapeDeleter {
    void operator()(OrtTensorTypeAndShapeInfo* p) const { ort().ReleaseTensorTypeAndShapeInfo(p); }
};
using ValuePtr = std::unique_ptr<OrtValue, ValueDeleter>;

// One environment for the process, created on first use. It is never
// released: a session detached at shutdown may still be running on it.
std::expected<OrtEnv*, VadError> process_env() {
    static std::mutex mu;
    static OrtEnv* env = nullptr;
    std::lock_guard lk(mu);
    if (env) return env;
    if (!ort_api())
        return std::unexpected(VadError{fmt::format(
            "ONNX Runtime does not offer API version {}: the library loaded is older than 1.{}", kOrtApiVersion,
            kOrtApiVersion)});
    OrtEnv* e = nullptr;
    if (auto err = take_error(ort().CreateEnv(ORT_LOGGING_LEVEL_ERROR, "kesu-vad", &e))) {
        return std::unexpected(*err);
    }
    // Stored only after success, so a failed CreateEnv is tried again by the next caller.
    env = e;
    return env;
}

// Runs one 30 ms frame at a time through a recurrent network whose state carries over from call to
// call. An instance therefore serves one audio stream, with its frames in order, and calls must
// not overlap, since they share the frame and state buffers without a lock.
class SileroModel final : public SpeechProbabilityModel {
public:
    static std::expected<std::unique_ptr<SpeechProbabilityModel>, VadError> create(std::uint64_t rate) {
        auto env = process_env();
        if (!env) return std::unexpected(env.error());
        std::unique_ptr<SileroModel> m(new SileroModel());
        m->rate_tensor_[0] = static_cast<std::int64_t>(rate);
        // 30 ms is 240 samples at 8000 Hz and 480 at 16000 Hz. The size is set before the input
        // tensor is made and must stay fixed, because a reallocation would leave the tensor
        // pointing at freed memory.
        m->frame_.assign(static_cast<std::size_t>(rate * 30 / 1000), 0.0f);

        OrtSessionOptions* raw_opts = nullptr;
        if (auto err = take_error(ort().CreateSessionOptions(&raw_opts))) return std::unexpected(*err);
        std::unique_ptr<OrtSessionOptions, OptionsDeleter> opts(raw_opts);
        if (auto err = take_error(ort().SetSessionGraphOptimizationLevel(opts.get(), ORT_ENABLE_ALL)))
            return std::unexpected(*err);
        if (auto err = take_error(ort().SetIntraOpNumThreads(opts.get(), 4))) return std::unexpected(*err);
        // Frames come every 30 ms; idle workers that spin between them burn
        // about a core for nothing.
        for (const char* key : {"session.intra_op.allow_spinning", "session.inter_op.allow_spinning"}) {
            if (auto err = take_error(ort().AddSessionConfigEntry(opts.get(), key, "0"))) return std::unexpected(*err);
        }

        const std::span<const std::uint8_t> bytes = embedded_vad_model();
        OrtSession* raw_session = nullptr;
        if (auto err = take_error(
                ort().CreateSessionFromArray(*env, bytes.data(), bytes.size(), opts.get(), &raw_session)))
            return std::unexpected(*err);
        m->session_.reset(raw_session);

        // Describes plain CPU memory; make_tensor needs it, so it has to exist before the four
        // tensors.
        OrtMemoryInfo* raw_mem = nullptr;
        if (auto err = take_error(ort().CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &raw_mem)))
            return std::unexpected(*err);
        m->memory_.reset(raw_mem);

        // Tensors over memory the model already holds; nothing is copied in.
        const std::array<std::int64_t, 2> input_shape{1, static_cast<std::int64_t>(m->frame_.size())};
        const std::array<std::int64_t, 1> rate_shape{1};
        const std::array<std::int64_t, 3> state_shape{2, 1, 64};
        // The length is in bytes, not elements: 480 samples make 1920 bytes, and each state takes
        // 512.
        if (auto err = m->make_tensor(m->input_, m->frame_.data(), m->frame_.size() * sizeof(float),
                                      input_shape, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT))
            return std::unexpected(*err);
        if (auto err = m->make_tensor(m->sr_, m->rate_tensor_.data(), sizeof(std::int64_t), rate_shape,
                                      ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64))
            return std::unexpected(*err);
        if (auto err = m->make_tensor(m->h_, m->h_state_.data(), kStateSize * sizeof(float), state_shape,
                                      ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT))
            return std::unexpected(*err);
        if (auto err = m->make_tensor(m->c_, m->c_state_.data(), kStateSize * sizeof(float), state_shape,
                                      ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT))
            return std::unexpected(*err);
        // Moving the pointer leaves the object at its heap address, so the tensors' pointers into
        // its arrays stay valid. The object itself must not be copied or moved.
        return std::unique_ptr<SpeechProbabilityModel>(std::move(m));
    }

    std::expected<float, VadError> probability(std::span<const float> frame) override {
        if (frame.size() != frame_.size()) {
            return std::unexpected(VadError{"frame length does not match the model's frame"});
        }
        // Writing into the existing buffer is enough to feed the model, since input_ views it.
        std::copy(frame.begin(), frame.end(), frame_.begin());

        static constexpr std::array<const char*, 4> kInputs{"input", "sr", "h", "c"};
        static constexpr std::array<const char*, 3> kOutputs{"output", "hn", "cn"};
        // Values are paired with names by position, so this order has to match kInputs. The
        // outputs below follow kOutputs in the same way.
        const std::array<const OrtValue*, 4> inputs{input_.get(), sr_.get(), h_.get(), c_.get()};
        // Null entries ask the runtime to allocate the outputs, which then belong to the caller.
        std::array<OrtValue*, 3> raw_out{nullptr, nullptr, nullptr};
        OrtStatus* st = ort().Run(session_.get(), nullptr, kInputs.data(), inputs.data(), inputs.size(),
                                  kOutputs.data(), kOutputs.size(), raw_out.data());
        // Wrapped before the status is looked at, so whatever outputs exist are released on the
        // error path too.
        std::array<ValuePtr, 3> out{ValuePtr(raw_out[0]), ValuePtr(raw_out[1]), ValuePtr(raw_out[2])};
        if (auto err = take_error(st)) return std::unexpected(*err);

        // The new state goes to temporaries first. If an output is missing or has the wrong size,
        // the function returns with the old state intact and the next frame continues from the
        // last good one.
        std::array<float, kStateSize> hn{};
        std::array<float, kStateSize> cn{};
        if (auto err = read_state(out[1].get(), hn, "Shape mismatch for h_tensor")) return std::unexpected(*err);
        if (auto err = read_state(out[2].get(), cn, "Shape mismatch for c_tensor")) return std::unexpected(*err);

        auto prob = read_floats(out[0].get());
        if (!prob) return std::unexpected(prob.error());
        if (prob->empty()) return std::unexpected(VadError{"model output `output` is empty"});
        // Copied in place: h_ and c_ view these arrays, so the next Run starts from this state
        // without new tensors.
        h_state_ = hn;
        c_state_ = cn;
        return prob->front();
    }

private:
    SileroModel() = default;

    template <std::size_t N>
    std::optional<VadError> make_tensor(ValuePtr& dst, void* data, std::size_t bytes,
                                        const std::array<std::int64_t, N>& shape, ONNXTensorElementDataType type) {
        // dst is replaced only on success, and the memory behind `data` has to outlive it.
        OrtValue* v = nullptr;
        if (auto err = take_error(ort().CreateTensorWithDataAsOrtValue(memory_.get(), data, bytes, shape.data(),
                                                                        shape.size(), type, &v)))
            return err;
        dst.reset(v);
        return std::nullopt;
    }

    // Returns a view into the tensor, valid only while v lives, and takes the elements to be
    // floats without checking the type. The count is the product of the dimensions, so {2, 1, 64}
    // gives 128.
    static std::expected<std::span<const float>, VadError> read_floats(OrtValue* v) {
        if (!v) return std::unexpected(VadError{"model output missing"});
        OrtTensorTypeAndShapeInfo* raw_info = nullptr;
        if (auto err = take_error(ort().GetTensorTypeAndShape(v, &raw_info))) return std::unexpected(*err);
        std::unique_ptr<OrtTensorTypeAndShapeInfo, ShapeDeleter> info(raw_info);
        std::size_t count = 0;
        if (auto err = take_error(ort().GetTensorShapeElementCount(info.get(), &count))) return std::unexpected(*err);
        void* data = nullptr;
        if (auto err = take_error(ort().GetTensorMutableData(v, &data))) return std::unexpected(*err);
        return std::span<const float>(static_cast<const float*>(data), count);
    }

    static std::optional<VadError> read_state(OrtValue* v, std::array<float, kStateSize>& dst, const char* mismatch) {
        auto f = read_floats(v);
        if (!f) return f.error();
        if (f->size() != kStateSize) return VadError{mismatch};
        std::copy(f->begin(), f->end(), dst.begin());
        return std::nullopt;
    }

    std::unique_ptr<OrtSession, SessionDeleter> session_;
    std::unique_ptr<OrtMemoryInfo, MemoryInfoDeleter> memory_;
    std::vector<float> frame_;
    std::array<std::int64_t, 1> rate_tensor_{16000};
    // Zeros mean that the first frame has no history behind it.
    std::array<float, kStateSize> h_state_{};
    std::array<float, kStateSize> c_state_{};
    // Declared after the memory they view, so they are released first.
    ValuePtr input_, sr_, h_, c_;
};

}  // namespace

std::expected<std::unique_ptr<SpeechProbabilityModel>, VadError> create_embedded_vad_model(std::uint64_t rate) {
    // Checked before the model is built, because the frame length and the rate tensor both follow
    // from the rate; other input has to be resampled to one of these two first.
    if (rate != 8000 && rate != 16000) {
        return std::unexpected(VadError{"the voice-activity model runs at 8000 or 16000 Hz only"});
    }
    return SileroModel::create(rate);
}

}  // namespace kesu
