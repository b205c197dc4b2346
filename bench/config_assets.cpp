// Serving the interface's files: every request decodes its file anew, and a
// page response also draws a nonce and rewrites the policy.
#include <benchmark/benchmark.h>

#include "config/app_context.h"

namespace {

// Times what one request for an interface file costs, how long the whole context takes to build,
// and one permission check. All but the build benchmark share a single context, made on the first
// call and kept for the process, and they fetch it before their timed loops so its construction is
// not measured.
const kesu::AppContext& context() {
    static const kesu::AppContext ctx = kesu::build_app_context();
    return ctx;
}

std::string largest_asset() {
    std::string key;
    std::size_t size = 0;
    // The strict comparison keeps the first of several equally large entries; with no entry above
    // zero bytes the key stays empty.
    for (const auto& e : context().assets.entries())
        if (e.decoded_size > size) size = e.decoded_size, key = std::string(e.key);
    return key;
}

void BM_ServePage(benchmark::State& state) {
    const auto& c = context();
    for (auto _ : state) {
        auto r = kesu::serve_asset(c.assets, c.csp, "/");
        benchmark::DoNotOptimize(r.body.data());
    }
}
BENCHMARK(BM_ServePage);

void BM_ServeLargestAsset(benchmark::State& state) {
    const auto& c = context();
    // Looked up before the loop, so the scan over the entries is not timed.
    const std::string key = largest_asset();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto r = kesu::serve_asset(c.assets, c.csp, key);
        bytes += r.body.size();
        benchmark::DoNotOptimize(r.body.data());
    }
    // The total over all iterations, from which the library derives bytes per second.
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.SetLabel(key);
}
BENCHMARK(BM_ServeLargestAsset);

void BM_UnknownPathFallback(benchmark::State& state) {
    const auto& c = context();
    for (auto _ : state) {
        auto r = kesu::serve_asset(c.assets, c.csp, "/settings/account");
        benchmark::DoNotOptimize(r.body.data());
    }
}
BENCHMARK(BM_UnknownPathFallback);

void BM_BuildAppContext(benchmark::State& state) {
    for (auto _ : state) {
        auto ctx = kesu::build_app_context();
        benchmark::DoNotOptimize(ctx.default_window_icon.rgba.data());
    }
}
BENCHMARK(BM_BuildAppContext);

void BM_CheckBuiltinCommand(benchmark::State& state) {
    const auto& c = context();
    for (auto _ : state) {
        auto r = kesu::check_builtin_command(c.permissions, "plugin:window|set_title", "main", true);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_CheckBuiltinCommand);

}  // namespace

BENCHMARK_MAIN();
