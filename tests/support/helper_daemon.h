#pragma once
// A daemon a test process needs for its whole life (a session bus, an X
// server). It runs in a process group of its own with its output sent to
// /dev/null, and it gets SIGTERM when the test process dies: an orphan could
// otherwise keep the test runner waiting on the test's output pipe.
#include <sys/types.h>

#include <expected>
#include <string>
#include <vector>

namespace kesu::test {

class HelperDaemon {
public:
    // Starts `argv` (looked up in PATH) and waits for the first line it
    // writes to descriptor 3, which says where it can be reached. Start it
    // from the thread that lives longest (the main thread): the kernel ties
    // the death signal to the thread that forked.
    explicit HelperDaemon(const std::vector<std::string>& argv);
    ~HelperDaemon();
    HelperDaemon(const HelperDaemon&) = delete;
    HelperDaemon& operator=(const HelperDaemon&) = delete;

    // The ready line without its newline; empty when it did not start.
    const std::string& ready_line() const { return line_; }
    const std::string& error() const { return error_; }

private:
    pid_t pid_ = -1;
    std::string line_;
    std::string error_;
};

// Points DISPLAY at a virtual X server of this process's own (started at the
// first call, ended with the process), so windows of tests that run side by
// side share no clipboard and no root-window properties.
std::expected<void, std::string> use_private_display();

}  // namespace kesu::test
