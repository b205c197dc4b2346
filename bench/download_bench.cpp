// A loopback HTTPS download of the tiny-shape model (about 78 MB) from nginx
// through download_model, against a bare libcurl GET of the same URL with the
// same options written to a file; plus how long a running download takes to
// end once the program's stop flag is set.
//
//   build/bench_download_bench [runs]
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "ipc/commands.h"
#include "models/download.h"
#include "platform/http.h"
#include "support/local_server.h"
#include "support/nginx_server.h"
#include "support/whisper_model.h"
#include "stats.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Compares two ways of fetching the same model file over loopback HTTPS, then times cancellation.
// Each round runs download_model and then a bare libcurl GET, with wall time from a steady clock
// and CPU time from the process clock, which counts all threads of this process and no other
// process. A second loop starts a download on its own thread, sets the stop flag and waits for the
// return. A failure in either loop is kept in the exit code, which ends the loops and skips the
// report but still lets the temporary directory be removed.
double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Run {
    double wall_s = 0;
    double cpu_s = 0;
};

using kesu::bench::median;

// libcurl aborts the transfer when the returned count differs from the bytes it passed. fwrite
// counts whole items, so the result is multiplied by the item size.
size_t write_to_file(char* data, size_t size, size_t n, void* user) {
    return std::fwrite(data, size, n, static_cast<std::FILE*>(user)) * size;
}

// The same request options the downloader sets, written with stdio.
bool bare_get(const std::string& url, const std::string& ca_file, const fs::path& out) {
    std::FILE* f = std::fopen(out.c_str(), "wb");
    if (!f) return false;
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    // Keeps libcurl from using signals for its timeouts, which do not mix well with a process that
    // runs several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
    // With the next option: give up once the rate stays below 1024 bytes per second for 60 s. A
    // stalled transfer ends this way without a cap on the total time.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1024L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_to_file);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, f);
    const CURLcode rc = curl_easy_perform(c);
    curl_easy_cleanup(c);
    // Flushing and syncing happen inside the caller's timed span, so the figure includes writing
    // to disk. Both are skipped after a failed transfer.
    const bool ok = rc == CURLE_OK && std::fflush(f) == 0 && ::fsync(fileno(f)) == 0;
    // fclose comes first in the expression so that the file is closed even when ok is already
    // false.
    return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for text that is not a number; max lifts that and negative counts to 1, so the
    // medians have at least one value.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    kesu::test::bypass_proxies_for_loopback();
    std::string tmpl = (fs::temp_directory_path() / "kesu-dl-bench-XXXXXX").string();
    // mkdtemp replaces the trailing X characters in place, so tmpl holds the real directory name
    // afterwards.
    if (!::mkdtemp(tmpl.data())) return 1;
    const fs::path dir = tmpl;
    const fs::path root = dir / "root";
    fs::create_directories(root);
    if (!kesu::test::make_loopback_certificate(dir)) {
        std::fprintf(stderr, "could not make a certificate\n");
        return 1;
    }
    kesu::test::write_whisper_model(root / "ggml-tiny.bin", kesu::test::WhisperModelShape::tiny(), 7);
    const double mb = static_cast<double>(fs::file_size(root / "ggml-tiny.bin")) / 1e6;
    int code = 0;
    {
        // Lives in an inner scope so that the server and the state are gone before the final
        // removal of the directory they use.
        kesu::test::NginxServer nginx(dir / "nginx", root, dir);
        if (!nginx.started()) {
            std::fprintf(stderr, "nginx did not start (run scripts/setup)\n");
            fs::remove_all(dir);
            return 1;
        }
        kesu::OvelState state;
        state.models_dir = dir / "models";
        state.http_client = *kesu::HttpClient::create();
        state.downloads.base_url = nginx.url("/files");
        state.downloads.ca_file = (dir / "cert.pem").string();

        std::vector<double> ours_wall, ours_cpu, bare_wall, bare_cpu;
        std::size_t events = 0;
        for (int i = 0; i < runs && code == 0; ++i) {
            // Each round starts without the model file that the previous one left behind.
            fs::remove_all(state.models_dir);
            std::size_t n = 0;
            auto t0 = Clock::now();
            double c0 = cpu_seconds();
            auto r = kesu::download_model(state, "tiny", [&](const kesu::DownloadProgress&) { ++n; });
            ours_cpu.push_back(cpu_seconds() - c0);
            ours_wall.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
            if (!r) {
                std::fprintf(stderr, "download failed: %s\n", r.error().display().c_str());
                code = 1;
            }
            // Overwritten each round, so the report shows the event count of the last run, not a
            // median.
            events = n;

            t0 = Clock::now();
            c0 = cpu_seconds();
            if (!bare_get(nginx.url("/files/ggml-tiny.bin"), state.downloads.ca_file, dir / "bare.bin")) {
                std::fprintf(stderr, "bare GET failed\n");
                code = 1;
            }
            bare_cpu.push_back(cpu_seconds() - c0);
            bare_wall.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        }

        // Time from setting the stop flag to the download's return, mid-transfer.
        std::vector<double> stop_ms;
        state.downloads.base_url = nginx.url("/crawl");
        for (int i = 0; i < runs && code == 0; ++i) {
            fs::remove_all(state.models_dir);
            // The previous round left the flag set.
            state.stopping = false;
            // Atomic because the download reports from outside this thread while this thread polls
            // the count.
            std::atomic<int> reports{0};
            auto running = std::async(std::launch::async, [&] {
                return kesu::download_model(state, "tiny", [&](const kesu::DownloadProgress&) { ++reports; });
            });
            while (reports.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            const auto t0 = Clock::now();
            state.stopping = true;
            auto r = running.get();
            stop_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            // A download that completes despite the flag also counts as a failure, since its time
            // would not measure a cancellation.
            if (r || r.error().kind != kesu::ModelError::Kind::Cancelled) code = 1;
        }

        if (code == 0) {
            const double ow = median(ours_wall), bw = median(bare_wall);
            std::printf("file: %.1f MB over HTTPS from nginx on 127.0.0.1, %d runs, medians\n", mb, runs);
            // For example, 78 MB in 0.52 s of wall time and 0.39 s of CPU time prints 150 MB/s and
            // 5.00 ms per MB.
            std::printf("download_model: %.0f MB/s, CPU %.2f ms per MB, %zu events\n", mb / ow,
                        median(ours_cpu) * 1000 / mb, events);
            std::printf("bare libcurl:   %.0f MB/s, CPU %.2f ms per MB\n", mb / bw, median(bare_cpu) * 1000 / mb);
            std::printf("ours / bare (wall time): %.3f\n", ow / bw);
            std::printf("stop flag to return: median %.0f ms, max %.0f ms\n", median(stop_ms),
                        *std::max_element(stop_ms.begin(), stop_ms.end()));
        }
    }
    fs::remove_all(dir);
    return code;
}
