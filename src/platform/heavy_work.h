#pragma once
// The machine does one heavy job at a time: a capture session or the
// capability probe's measurement, and a session always goes first. The gate
// sits below both. Whoever composes them tells it how to ask whether a
// session holds the machine (running, or a start under way) and how to stop
// a measurement; the session and the probe each talk only to the gate.
#include <functional>
#include <utility>

namespace kesu {

class HeavyWorkGate {
public:
    HeavyWorkGate() = default;
    HeavyWorkGate(std::function<bool()> session_holds, std::function<void()> stop_measurement)
        : session_holds_(std::move(session_holds)), stop_measurement_(std::move(stop_measurement)) {}

    // A session start that has reserved its place: a measurement under way stops.
    void session_claims() const {
        if (stop_measurement_) stop_measurement_();
    }

    // A measurement about to begin, its stop already cleared (so a session
    // claiming after this look still stops it): false while a session holds
    // the machine.
    bool measurement_may_begin() const { return !(session_holds_ && session_holds_()); }

private:
    std::function<bool()> session_holds_;
    std::function<void()> stop_measurement_;
};

}  // namespace kesu
