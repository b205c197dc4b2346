// Drives the real program's window: the real page served from the embedded
// assets, the real command channel and events, under a virtual X server.
#include "support/poll.h"
#include "support/temp_dir.h"
#include "ipc/commands.h"
#include "config/app_context.h"
#include "app/startup.h"
#include "platform/runtime.h"
#include "platform/shell.h"
#include "session/session.h"
#include "tray/tray.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <thread>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

struct Step {
    std::string name;
    std::string body;  // async JS function body; returns a JSON-able value
    std::function<void()> before;
};

// Calls a command through the page's own bridge; answers {ok: value} or {err: text}.
std::string invoke_js(const std::string& cmd, const json& args = json::object()) {
    return "while (!window.__KESU_BRIDGE__) await new Promise((r) => setTimeout(r, 20)); "
           "try { return {ok: await window.__KESU_BRIDGE__.invoke(" + json(cmd).dump() + ", " + args.dump() +
           ")}; } catch (e) { return {err: String(e)}; }";
}

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display: run under xvfb-run";
        home_ = tmp_.path();
        setenv("HOME", home_.c_str(), 1);
        setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
        setenv("LC_ALL", "en_US.UTF-8", 1);
    }
    kesu::test::TempDir tmp_;
    fs::path home_;
};

TEST_F(WindowTest, PageCallsCommandsAndReceivesEvents) {
    kesu::Runtime runtime(kesu::default_runtime_workers(), kesu::kBlockingThreads);
    kesu::RuntimeInstall install(runtime);
    auto built = kesu::build_context_on_big_stack();
    ASSERT_TRUE(built) << built.error();
    auto ctx = *built;
    kesu::AppHandle app;
    auto hooks = kesu::app_hooks(app, ctx);
    std::map<std::string, nlohmann::ordered_json> results;
    std::vector<Step> steps;
    std::size_t next = 0;
    kesu::platform::Shell* shell_ptr = nullptr;
    bool started = false;

    std::function<void()> run_next = [&] {
        if (next == steps.size()) {
            shell_ptr->quit();
            return;
        }
        Step& st = steps[next++];
        if (st.before) st.before();
        shell_ptr->call_js("main", st.body, [&, name = st.name](std::expected<std::string, std::string> r) {
            results[name] = r ? nlohmann::ordered_json::parse(*r, nullptr, false) : nlohmann::ordered_json{{"jsError", r.error()}};
            run_next();
        });
    };

    steps = {
        {"install_id", invoke_js("ovel_install_id"), {}},
        {"install_id_again", invoke_js("ovel_install_id"), {}},
        {"tray_de", invoke_js("ovel_set_tray_language", {{"lang", "DE-at"}}), {}},
        {"tray_fr", invoke_js("ovel_set_tray_language", {{"lang", "fr"}}), {}},
        {"tray_missing", invoke_js("ovel_set_tray_language"), {}},
        {"tray_wrong_type", invoke_js("ovel_set_tray_language", {{"lang", 7}}), {}},
        {"unknown", invoke_js("ovel_nope"), {}},
        {"upper_case", invoke_js("OVEL_INSTALL_ID"), {}},
        {"acl_close", invoke_js("plugin:window|close"), {}},
        {"allowed_unimplemented", invoke_js("plugin:window|title"), {}},
        {"no_plugin", invoke_js("plugin:fs|read_file"), {}},
        {"page_emit", invoke_js("plugin:event|emit", {{"event", "ovel://session-state"},
                                                      {"payload", {{"sessionId", "forged"}, {"state", "running"}}}}), {}},
        {"meetings", invoke_js("ovel_list_meetings"), {}},
        {"devices", invoke_js("ovel_list_devices"), {}},
        // Written as text inside the page: the web view hands results of
        // call_js over without their key order.
        {"probe", "return JSON.stringify(await window.__KESU_BRIDGE__.invoke('ovel_probe_state'));", {}},
        // A message that is not JSON must not take the channel down.
        {"garbage", "window.webkit.messageHandlers.ipc.postMessage('not json {'); "
                    "window.webkit.messageHandlers.ipc.postMessage(JSON.stringify({id: 99, cmd: 5})); "
                    "try { return {ok: await window.__KESU_BRIDGE__.invoke('ovel_install_id')}; } "
                    "catch (e) { return {err: String(e)}; }", {}},
        // The backend's event reaches the page; it is emitted from another
        // thread once the page's subscription has been acknowledged.
        {"subscribe",
         "window.__subscribed = await new Promise((subscribed) => { window.__event = new Promise((resolve) => {"
         "  window.__KESU_BRIDGE__.listen('ovel://session-state', (p) => resolve(JSON.stringify(p)))"
         "    .then(() => subscribed(true), (e) => subscribed(String(e)));"
         "}); });"
         "return window.__subscribed;",
         {}},
        {"event", "return window.__subscribed === true ? await window.__event : null;",
         [&] {
             std::thread([&] { kesu::emit_session_state(app, "ovel-1-0", kesu::SessionState::Running, true, false); })
                 .join();
         }},
    };

    hooks.page_load = [&, inner = hooks.page_load](kesu::platform::Shell& sh, std::string_view label,
                                                   kesu::platform::PageLoadKind kind, std::string_view url) {
        inner(sh, label, kind, url);
        if (kind == kesu::platform::PageLoadKind::Finished && !started) {
            started = true;
            run_next();
        }
    };
    auto shell = kesu::platform::Shell::build(kesu::shell_config(ctx), std::move(hooks));
    ASSERT_TRUE(shell) << shell.error();
    shell_ptr = shell->get();
    // only turns a hang into a failure
    g_timeout_add_seconds(
        300, [](gpointer p) -> gboolean { static_cast<kesu::platform::Shell*>(p)->quit(); return G_SOURCE_REMOVE; },
        shell_ptr);
    ASSERT_EQ((*shell)->run(), 0);
    ASSERT_EQ(results.size(), steps.size()) << "the page did not answer every step";

    // Installation id: a v4 UUID, stable, kept in a private file.
    std::string id = results["install_id"].value("ok", "");
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << results["install_id"].dump();
    EXPECT_EQ(results["install_id_again"]["ok"], id);
    struct stat st {};
    ASSERT_EQ(stat((home_ / "config/com.kesu.ovel/install-id").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((home_ / "config/com.kesu.ovel").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Tray language through the window.
    EXPECT_TRUE(results["tray_de"].contains("ok") && results["tray_de"]["ok"].is_null()) << results["tray_de"].dump();
    EXPECT_EQ(app.tray->preferred_language(), kesu::TrayLanguage::De);
    EXPECT_EQ(results["tray_fr"]["err"], "unsupported tray language `fr`");
    EXPECT_EQ(results["tray_missing"]["err"], "command ovel_set_tray_language missing required key lang");
    EXPECT_TRUE(results["tray_wrong_type"]["err"].get<std::string>().starts_with(
        "invalid args `lang` for command `ovel_set_tray_language`: "))
        << results["tray_wrong_type"].dump();

    // Refusals.
    EXPECT_EQ(results["unknown"]["err"], "Command ovel_nope not found");
    EXPECT_EQ(results["upper_case"]["err"], "Command OVEL_INSTALL_ID not found");
    EXPECT_EQ(results["acl_close"]["err"], "Command plugin:window|close not allowed by ACL");
    EXPECT_EQ(results["allowed_unimplemented"]["err"], "Command plugin:window|title not found");
    EXPECT_EQ(results["no_plugin"]["err"], "plugin fs not found");
    // allowed by the table, but the shell has no emit for pages
    EXPECT_EQ(results["page_emit"]["err"], "Command plugin:event|emit not found");

    EXPECT_EQ(results["meetings"]["ok"], nlohmann::ordered_json::array()) << results["meetings"].dump();
    EXPECT_TRUE(results["devices"]["ok"].is_array()) << results["devices"].dump();
    EXPECT_EQ(results["probe"], R"({"phase":{"phase":"idle"},"verdict":null})");
    EXPECT_EQ(results["garbage"]["ok"], id);

    EXPECT_EQ(results["subscribe"], true);
    // The backend's event reached the page with its payload in key order...
    EXPECT_EQ(results["event"].get<std::string>(),
              R"({"sessionId":"ovel-1-0","state":"running","micActive":true,"systemActive":false})");
    // ...and the program's own listener: the tray depicts that session. A page's
    // forged event never got that far.
    EXPECT_EQ(kesu::depicted_session(*app.tray), std::optional<std::string>("ovel-1-0"));
}

// The built executable itself: it opens its window, serves the page, and the
// page's own call for the installation id reaches the backend.
TEST_F(WindowTest, ExecutableStartsAndServesThePage) {
    std::string exe = std::string(KESU_BINARY_DIR) + "/kesu-ovel";
    pid_t pid = fork();
    if (pid == 0) {
        execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    auto id_file = home_ / "config/com.kesu.ovel/install-id";
    bool seen = false;
    int status = 0;
    bool exited = false;
    kesu::test::poll_until(
        [&] {
            seen = fs::exists(id_file) && fs::file_size(id_file) == 36;
            exited = exited || waitpid(pid, &status, WNOHANG) == pid;
            return seen || exited;
        },
        std::chrono::seconds(120), std::chrono::milliseconds(50));
    if (!exited) {
        kill(pid, SIGTERM);
        waitpid(pid, &status, 0);
    }
    EXPECT_FALSE(exited) << "the program ended by itself (status " << status << ")";
    EXPECT_TRUE(seen) << "the page never asked for the installation id";
    EXPECT_TRUE(fs::exists(home_ / "data/com.kesu.ovel/meetings/transcripts.db"));
}

}  // namespace
