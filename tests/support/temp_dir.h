#pragma once
// A fresh directory under the system temp dir, removed with everything in it
// (read-only parts included) on destruction.
#include <filesystem>
#include <string>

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

// The whole file as bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& p);

}  // namespace kesu::test
