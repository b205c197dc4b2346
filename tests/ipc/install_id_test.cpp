// `ovel_install_id` through the real dispatcher: the id, and its two refusals.
#include "ipc/commands.h"
#include "support/env_var.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace kesu {
namespace {

using test::EnvVar;

TEST(InstallIdCommand, AnswersTheIdOrOneOfItsTwoRefusals) {
    test::TempDir dir;
    AppHandle app;
    app.state = std::make_shared<OvelState>();
    app.identifier = "com.kesu.ovel";
    // A regular file where a directory is needed. Making anything below it fails even for root,
    // which would pass a check based on permission bits. The temporary stream closes at the end of
    // this statement.
    std::ofstream(dir.path() / "a-file") << "in the way";
    struct Case {
        const char* what;
        std::optional<std::string> config_home, home;
        std::optional<std::string> error;  // none: answers the id
    };
    // In the second case HOME is a usable directory and the command still refuses: an absolute
    // XDG_CONFIG_HOME that fails is not replaced by HOME.
    const std::vector<Case> cases = {
        {"no absolute configuration or home directory", "relative/config", "relative-home", "no app config dir"},
        {"the directory cannot be made", (dir.path() / "a-file").string(), dir.path().string(),
         "could not read the install id"},
        {"a usable directory", (dir.path() / "config").string(), dir.path().string(), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Named objects, so both settings last until the end of the iteration and cover both
        // commands.
        EnvVar config("XDG_CONFIG_HOME", c.config_home);
        EnvVar home("HOME", c.home);
        auto first = run_command(app, "ovel_install_id", nlohmann::json::object());
        auto second = run_command(app, "ovel_install_id", nlohmann::json::object());
        if (c.error) {
            ASSERT_FALSE(first);
            EXPECT_EQ(first.error(), *c.error);
            ASSERT_FALSE(second);
            EXPECT_EQ(second.error(), *c.error);
        } else {
            ASSERT_TRUE(first) << first.error();
            ASSERT_TRUE(first->is_string());
            ASSERT_TRUE(second) << second.error();
            // The second call must answer the same id, not make a new one.
            EXPECT_EQ(*first, *second);
            // The directory is named after `app.identifier` and lies under XDG_CONFIG_HOME, not
            // under HOME.
            EXPECT_TRUE(std::filesystem::exists(dir.path() / "config" / "com.kesu.ovel"));
        }
    }
}

}  // namespace
}  // namespace kesu
