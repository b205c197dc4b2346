// What one run of the program leaves in a fresh home: the store, the models
// folder and the installation id, and nothing of the web view's own (no
// cache, cookies, HSTS list or storage), even when the page tries to keep
// something. Each test runs in a process of its own, so the web engine's
// helper processes start here, under this home.
#include "program.h"

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using kesu::test::WindowDriver;

namespace {

class DiskFootprint : public kesu::test::ProgramWindowTest {};

// Paths under the home that a run may leave: the program's data folder with
// everything in it, the installation id, and GTK's settings database.
bool may_stay(const std::string& rel) {
    static const std::set<std::string> exact = {"data", "config", "config/com.kesu.ovel",
                                                "config/com.kesu.ovel/install-id", "config/dconf",
                                                "config/dconf/user"};
    return exact.contains(rel) || rel == "data/com.kesu.ovel" || rel.starts_with("data/com.kesu.ovel/");
}

TEST_F(DiskFootprint, ARunLeavesOnlyTheProgramsOwnFiles) {
    kesu::test::run_program(app_, [&](WindowDriver& d, kesu::platform::Shell&) {
        STEP(d.wait_for("!!window.__KESU_BRIDGE__"));
        STEP(d.eval("await window.__KESU_BRIDGE__.invoke('ovel_install_id', {}); return true;"));
        // What a page could try to keep; the engine must hold it in memory only.
        STEP(d.eval("try { localStorage.setItem('kept', 'x'); } catch (e) {}"
                    "try { sessionStorage.setItem('kept', 'x'); } catch (e) {}"
                    "try { document.cookie = 'kept=x; max-age=86400'; } catch (e) {}"
                    "try { await new Promise((ok) => { const r = indexedDB.open('kept');"
                    "  r.onsuccess = r.onerror = () => ok(); }); } catch (e) {}"
                    "try { await caches.open('kept'); } catch (e) {}"
                    "return true;"));
    });
    ASSERT_TRUE(fs::exists(dir_.path() / "config/com.kesu.ovel/install-id")) << "the page did not run";
    ASSERT_TRUE(fs::exists(dir_.path() / "data/com.kesu.ovel/meetings/transcripts.db"));

    std::vector<std::string> extra;
    for (auto it = fs::recursive_directory_iterator(dir_.path()); it != fs::recursive_directory_iterator(); ++it) {
        const auto rel = fs::relative(it->path(), dir_.path()).generic_string();
        if (!may_stay(rel)) extra.push_back(rel);
    }
    EXPECT_TRUE(extra.empty()) << "left in the home: " << ::testing::PrintToString(extra);
}

}  // namespace
