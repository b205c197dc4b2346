/*
 * Ties an open descriptor to one owner that closes it on destruction, and wraps errno values as
 * std::error_code.
 */
#pragma once
// Small POSIX helpers of the models area.
#include <unistd.h>

#include <system_error>
#include <utility>

namespace kesu::models_posix {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) {
            // Closes the descriptor held so far; the self-assignment test above keeps this from
            // closing the one being moved.
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Closes now, answering close()'s errno (0 when it succeeded).
    int close() {
        if (fd_ < 0) return 0;
        // Ownership is dropped before the result is known, so a failed close is not retried by the
        // destructor.
        const int rc = ::close(std::exchange(fd_, -1));
        return rc == 0 ? 0 : errno;
    }
    void reset() {
        if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    }

private:
    int fd_ = -1;
};

inline std::error_code errno_code(int err) { return {err, std::system_category()}; }

}  // namespace kesu::models_posix
