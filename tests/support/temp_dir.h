#pragma once
// A fresh directory under the system temp dir, removed with everything in it
// (read-only parts included) on destruction.
#include <filesystem>

namespace kesu::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace kesu::test
