#pragma once
// A hang is a failure, not a stuck suite: ends the test process with status 3
// and `message` when it is not stopped (or destroyed) within `limit`.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace kesu::test {

class ExitGuard {
public:
    ExitGuard(std::chrono::milliseconds limit, std::string message)
        : thread_([limit, message = std::move(message)](std::stop_token st) {
              std::mutex m;
              std::condition_variable_any cv;
              std::unique_lock lk(m);
              if (!cv.wait_for(lk, st, limit, [] { return false; }) && !st.stop_requested()) {
                  std::fprintf(stderr, "%s\n", message.c_str());
                  std::_Exit(3);
              }
          }) {}
    void stop() { thread_.request_stop(); }

private:
    std::jthread thread_;
};

}  // namespace kesu::test
