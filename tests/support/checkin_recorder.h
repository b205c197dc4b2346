#pragma once
// A local HTTPS endpoint (tests/support/checkin_recorder.py) on 127.0.0.1 that
// records each request's path and ordered headers and answers as told.
#include "support/local_server.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kesu::test {

// A self-signed certificate for 127.0.0.1 ("cert.pem", "key.pem" in the
// directory), made once per process; `which` picks one of two unrelated ones.
const std::filesystem::path& loopback_cert_dir(int which = 0);

// Seconds on the monotonic clock, the recorder's clock.
double monotonic_now();

struct RecordedRequest {
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<double> answered;  // when the head went out

    // The header's value, none when absent (names compared without case).
    std::optional<std::string> header(std::string_view name) const;
};

struct RecorderOptions {
    enum class Mode { Answer, StallBody, Silent };
    int status = 200;
    Mode mode = Mode::Answer;
    std::string location;  // a Location header when not empty
    int cert = 0;          // which loopback_cert_dir it serves

    RecorderOptions& with_status(int s) { return status = s, *this; }
    RecorderOptions& with_mode(Mode m) { return mode = m, *this; }
    RecorderOptions& with_location(std::string l) { return location = std::move(l), *this; }
    RecorderOptions& with_cert(int c) { return cert = c, *this; }
};

class CheckinRecorder {
public:
    explicit CheckinRecorder(RecorderOptions options = {});
    ~CheckinRecorder();
    CheckinRecorder(const CheckinRecorder&) = delete;
    CheckinRecorder& operator=(const CheckinRecorder&) = delete;

    // "127.0.0.1:PORT"
    std::string host() const;
    std::vector<RecordedRequest> requests() const;
    // Waits until `n` requests arrived (and, with `answered`, were answered);
    // gives what arrived by then.
    std::vector<RecordedRequest> wait_for(std::size_t n, bool answered = false,
                                          std::chrono::seconds limit = std::chrono::seconds(90)) const;

private:
    std::filesystem::path dir_;
    ServerProcess server_;
};

}  // namespace kesu::test
