// The barrier our ggml CPU variants wait at between the steps of a graph
// (cmake/ggml_cpu_barrier.inc.c), driven through the CPU back-end the engine
// loads. A thread that leaves a barrier early reads a step's output before it
// is complete, which changes the result; a thread left waiting keeps its
// OpenMP team from ending, so the compute call never returns. Each graph is
// therefore checked against the single-thread result (which never reaches the
// barrier), and every run is watched for returning.
#include <gtest/gtest.h>

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "model_fixture.h"
#include "stt/engine.h"

namespace kesu {
namespace {

constexpr int kSize = 48;    // rows and columns of every matrix
constexpr int kLayers = 24;  // two steps each: a barrier after each
// Far above what a run takes even on a loaded machine; only a stuck thread reaches it.
constexpr auto kStuck = std::chrono::minutes(10);

int usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return std::max(1, CPU_COUNT(&set));
}

// y = tanh(W_k ... tanh(W_1 x)): every step reads all of the previous one's output.
class LayeredGraph {
public:
    LayeredGraph() {
        // The engine loads the CPU back-end (the best variant beside the executable).
        SttEngineConfig config;
        config.n_threads = 2;
        auto engine = load_stt_engine(test::minimal_model_path().string(), config);
        if (!engine) {
            error_ = engine.error().display();
            return;
        }
        ggml_backend_dev_t dev = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
        if (!dev) {
            error_ = "no CPU back-end";
            return;
        }
        backend_ = ggml_backend_dev_init(dev, nullptr);
        ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(dev);
        set_threads_ = reinterpret_cast<ggml_backend_set_n_threads_t>(
            ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads"));
        set_abort_ = reinterpret_cast<SetAbort>(ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_abort_callback"));
        if (!set_threads_ || !set_abort_) {
            error_ = "the CPU back-end lacks its thread count or abort setter";
            return;
        }

        const ggml_init_params params{ggml_tensor_overhead() * (3 * kLayers + 8) + ggml_graph_overhead(), nullptr, true};
        ctx_ = ggml_init(params);
        x_ = ggml_new_tensor_2d(ctx_, GGML_TYPE_F32, kSize, kSize);
        ggml_tensor* y = x_;
        for (int i = 0; i < kLayers; ++i) {
            weights_.push_back(ggml_new_tensor_2d(ctx_, GGML_TYPE_F32, kSize, kSize));
            y = ggml_tanh(ctx_, ggml_mul_mat(ctx_, weights_.back(), y));
        }
        out_ = y;
        graph_ = ggml_new_graph(ctx_);
        ggml_build_forward_expand(graph_, out_);
        buffer_ = ggml_backend_alloc_ctx_tensors(ctx_, backend_);

        for (std::size_t i = 0; i < weights_.size(); ++i)
            fill(weights_[i], static_cast<unsigned>(i) + 1000, 1.5f / std::sqrt(static_cast<float>(kSize)));
        set_input(0);
    }
    ~LayeredGraph() {
        if (buffer_) ggml_backend_buffer_free(buffer_);
        if (ctx_) ggml_free(ctx_);
        if (backend_) ggml_backend_free(backend_);
    }
    LayeredGraph(const LayeredGraph&) = delete;
    LayeredGraph& operator=(const LayeredGraph&) = delete;

    const std::string& error() const { return error_; }

    // Computes with n threads; the abort hook answers true on its abort_at-th call (0: never).
    ggml_status compute(int n_threads, int abort_at = 0) {
        struct Abort {
            int calls = 0;
            int at = 0;
        } abort{0, abort_at};
        set_threads_(backend_, n_threads);
        set_abort_(backend_, abort_at > 0 ? +[](void* d) {
            auto* a = static_cast<Abort*>(d);
            return ++a->calls == a->at;
        } : nullptr, &abort);
        return ggml_backend_graph_compute(backend_, graph_);
    }

    // Every step's output stays in place between graphs: a new input makes
    // whatever a thread reads too early stale.
    void set_input(unsigned seed) { fill(x_, seed, 1.0f); }

    std::vector<float> output() const {
        std::vector<float> v(static_cast<std::size_t>(ggml_nelements(out_)));
        ggml_backend_tensor_get(out_, v.data(), 0, ggml_nbytes(out_));
        return v;
    }
private:
    static void fill(ggml_tensor* t, unsigned seed, float scale) {
        std::mt19937 rng(seed);
        std::normal_distribution<float> normal(0.0f, 1.0f);
        std::vector<float> v(static_cast<std::size_t>(ggml_nelements(t)));
        for (auto& f : v) f = normal(rng) * scale;
        ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
    }

    using SetAbort = void (*)(ggml_backend_t, ggml_abort_callback, void*);
    std::string error_;
    ggml_backend_t backend_ = nullptr;
    ggml_backend_set_n_threads_t set_threads_ = nullptr;
    SetAbort set_abort_ = nullptr;
    ggml_context* ctx_ = nullptr;
    ggml_backend_buffer_t buffer_ = nullptr;
    ggml_tensor* x_ = nullptr;
    ggml_tensor* out_ = nullptr;
    std::vector<ggml_tensor*> weights_;
    ggml_cgraph* graph_ = nullptr;
};

// Runs `scenario` on a thread of its own (pinned to one core when asked: the
// OpenMP threads it starts inherit that) and returns its failures, or a note
// that it never returned.
std::string run_watched(bool one_core, const std::function<std::string()>& scenario) {
    std::promise<std::string> result;
    auto done = result.get_future();
    std::jthread runner([&] {
        if (one_core) {
            cpu_set_t set;
            CPU_ZERO(&set);
            sched_getaffinity(0, sizeof set, &set);
            int first = 0;
            while (!CPU_ISSET(first, &set)) ++first;
            CPU_ZERO(&set);
            CPU_SET(first, &set);
            if (pthread_setaffinity_np(pthread_self(), sizeof set, &set) != 0) {
                result.set_value("cannot pin the thread to one core");
                return;
            }
        }
        result.set_value(scenario());
    });
    if (done.wait_for(kStuck) != std::future_status::ready) {
        // A thread is stuck at the barrier: the runner cannot be joined.
        std::fprintf(stderr, "a graph did not finish within %lld minutes: a thread is left waiting\n",
                     static_cast<long long>(std::chrono::duration_cast<std::chrono::minutes>(kStuck).count()));
        std::fflush(stderr);
        std::_Exit(1);
    }
    return done.get();
}

// Many graphs in a row on new inputs, the thread count changing between them
// (more threads than cores among them), and every few graphs one aborted
// midway; each complete graph must give the single-thread result.
std::string changing_threads_and_aborts(LayeredGraph& g, int rounds) {
    const int cores = usable_cores();
    const std::vector<int> counts = {2, 5, 3, 8, 1, 4, 2 * cores + 1, 7, 2, cores + 1, 6, 3 * cores};
    for (int round = 0; round < rounds; ++round) {
        const int n = counts[static_cast<std::size_t>(round) % counts.size()];
        const std::string where = " (graph " + std::to_string(round) + ", " + std::to_string(n) + " threads)";
        const unsigned input = static_cast<unsigned>(round) * 2 + 1;
        if (round % 3 == 2) {
            g.set_input(input + 1);
            const ggml_status aborted = g.compute(n, kLayers);  // about halfway through the steps
            if (aborted != GGML_STATUS_ABORTED) return "the abort was not reported" + where;
        }
        g.set_input(input);
        if (g.compute(n) != GGML_STATUS_SUCCESS) return "the graph failed" + where;
        const std::vector<float> got = g.output();
        if (g.compute(1) != GGML_STATUS_SUCCESS) return "the single-thread graph failed" + where;
        if (got != g.output()) return "the result differs from the single-thread one" + where;
    }
    return {};
}

TEST(SttEngineBarrier, ManyGraphsChangingThreadsAndAbortsGiveTheSingleThreadResult) {
    LayeredGraph g;
    ASSERT_EQ(g.error(), "");

    struct Case {
        const char* name;
        bool one_core;
        int rounds;
    };
    // On one core every waiting thread waits for one that shares its core.
    for (const Case c : {Case{"all cores", false, 240}, Case{"one core", true, 60}}) {
        EXPECT_EQ(run_watched(c.one_core, [&] { return changing_threads_and_aborts(g, c.rounds); }), "")
            << c.name;
    }
}

}  // namespace
}  // namespace kesu
