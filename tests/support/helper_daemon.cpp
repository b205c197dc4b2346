/*
 * Starts a daemon with fork and exec and learns from a pipe on its descriptor 3 that it is ready.
 * The constructor blocks until a whole line has come or the pipe closes, and leaves either a ready
 * line or an error. The destructor ends the daemon's process group and reaps the daemon.
 */
#include "support/helper_daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace kesu::test {

HelperDaemon::HelperDaemon(const std::vector<std::string>& argv) {
    // built before the fork: the child of a threaded process may not allocate
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        error_ = "pipe failed";
        return;
    }
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(1);  // the test died before the line above
        // Makes the child a group leader, which is what lets kill(-pid_) reach its descendants.
        setpgid(0, 0);
        const int null = open("/dev/null", O_RDWR);
        if (null < 0 || dup2(null, STDIN_FILENO) < 0 || dup2(null, STDOUT_FILENO) < 0 ||
            dup2(null, STDERR_FILENO) < 0)
            _exit(126);
        // dup2 onto the same number does nothing and would leave close-on-exec set, so here the
        // flag is cleared by hand. Otherwise the copy dup2 makes has no such flag.
        if (ready[1] == 3) {
            fcntl(3, F_SETFD, 0);
        } else if (dup2(ready[1], 3) < 0) {
            _exit(126);
        }
        close_range(4, ~0U, 0);
        execvp(args[0], args.data());
        _exit(127);
    }
    // With this end left open, the read below would never see end of file when the daemon dies
    // early.
    close(ready[1]);
    if (pid_ < 0) {
        close(ready[0]);
        error_ = "fork failed";
        return;
    }
    char buf[512];
    for (ssize_t n; line_.find('\n') == std::string::npos;) {
        n = read(ready[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        line_.append(buf, static_cast<std::size_t>(n));
    }
    close(ready[0]);
    if (auto nl = line_.find('\n'); nl != std::string::npos) {
        line_.resize(nl);
    } else {
        // A line cut off before its newline counts as no line.
        line_.clear();
    }
    if (line_.empty()) {
        error_ = "could not start " + argv.front();
        kill(-pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

HelperDaemon::~HelperDaemon() {
    if (pid_ > 0) {
        // the group: what the daemon started itself goes too
        kill(-pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

std::expected<void, std::string> use_private_display() {
    // Started once per process, so a failure is also kept and returned by later calls. A ready
    // line of 99 gives the display :99.
    static const HelperDaemon x({"Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
    if (!x.error().empty()) return std::unexpected(x.error());
    setenv("DISPLAY", (":" + x.ready_line()).c_str(), 1);
    return {};
}

}  // namespace kesu::test
