/*
 * Creates and removes scratch directories for tests, and reads files back whole.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>

namespace kesu::test {

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kesu-test-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so the name is copied to path_ only
    // afterwards.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    namespace fs = std::filesystem;
    std::error_code ec;
    // A test may have taken the owner's rights away; give them back so it all goes.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    // The rights are restored before the iterator advances, since it is the advance that opens the
    // directory. Errors go to ec because a destructor must not throw.
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_directory(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace kesu::test
