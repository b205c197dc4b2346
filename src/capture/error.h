#pragma once
// The capture area's failures: one type whose display() is the message the
// session code shows; `cause` keeps the underlying text when there is one.
#include <string>
#include <utility>

namespace kesu {

struct CaptureError {
    enum class Kind {
        DeviceNotFound,     // "device not found: {}"
        InputConfig,        // "failed to get input config: {}"
        UnsupportedFormat,  // "unsupported sample format: {}"
        StreamBuild,        // the audio layer's own text
        PipelineInit,       // "failed to initialize the capture pipeline"
        NoStream,           // "no audio stream could be created"
        VadProcessing,      // "VAD processing failed: {}"
        StopFailed,         // "failed to stop some streams: {}"
    };

    Kind kind;
    std::string message;
    std::string cause;  // the source error's text, empty when there is none

    const std::string& display() const { return message; }

    static CaptureError make(Kind k, std::string msg, std::string cause = {}) {
        return CaptureError{k, std::move(msg), std::move(cause)};
    }
};

}  // namespace kesu
