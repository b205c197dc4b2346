// Hostile messages on the real window's command channel, posted from the page
// as raw texts or sent through the page's own bridge: each is answered or
// dropped as the channel's limits say, none takes the program down, and the
// program still answers afterwards.
#include "program.h"
#include "support/log_capture.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <regex>
#include <string>

using kesu::test::WindowDriver;
using nlohmann::json;

namespace {

const std::string kTooLarge = "command message too large: the limit is 1048576 bytes";
const std::string kTooDeep = "command message nested too deeply: the limit is 64 levels";
const std::string kNotJson = "malformed command message: not valid JSON";
const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Answers to text ids are recorded as {ok: value} or {err: text}; __post
// sends a raw text built for a fresh id and waits for its answer, or, when
// none is due, for the answer of a later call (the channel answers in order).
const std::string kPageHelpers = R"JS(
while (!window.__KESU_BRIDGE__) await new Promise((r) => setTimeout(r, 20));
const answers = new Map();
const inner = window.__KESU_IPC__.resolve;
window.__KESU_IPC__.resolve = function (id, ok, value) {
  if (typeof id === "string") answers.set(id, ok ? {ok: value} : {err: value});
  return inner.call(this, id, ok, value);
};
let posts = 0;
window.__post = async (text, answered) => {
  const id = "hostile-" + ++posts;
  window.webkit.messageHandlers.ipc.postMessage(text(id));
  if (answered) while (!answers.has(id)) await new Promise((r) => setTimeout(r, 20));
  else await window.__KESU_BRIDGE__.invoke("ovel_install_id");
  return answers.get(id) || {dropped: true};
};
window.__call = async (cmd, args) => {
  try { return {ok: await window.__KESU_BRIDGE__.invoke(cmd, args)}; } catch (e) { return {err: String(e)}; }
};
window.__msg = (id, cmd, args) => '{"id":' + JSON.stringify(id) + ',"cmd":' + JSON.stringify(cmd) + ',"args":' + args + '}';
window.__deep = (n) => "[".repeat(n) + "7" + "]".repeat(n);
return true;
)JS";

struct Hostile {
    const char* name;
    std::string js;  // a promise of {ok}, {err} or {dropped}
    json expected;
};

std::string raw(const std::string& text, bool answered = true) {
    return "__post((ID) => " + text + ", " + (answered ? "true" : "false") + ")";
}

json nested(int levels) {
    json v = 7;
    for (int i = 0; i < levels; ++i) v = json::array({v});
    return v;
}

class CommandChannel : public kesu::test::ProgramWindowTest {};

TEST_F(CommandChannel, HostileMessagesAreAnsweredOrDroppedAndTheProgramGoesOn) {
    const std::vector<Hostile> table = {
        {"depth 100,000 in arguments",
         raw(R"(__msg(ID, "ovel_set_tray_language", '{"lang":' + __deep(1e5) + '}'))"), {{"err", kTooDeep}}},
        {"depth 1,000,000 in arguments",
         raw(R"(__msg(ID, "ovel_load_transcript", '{"meetingId":' + __deep(1e6) + '}'))"), {{"err", kTooLarge}}},
        {"depth 400,000 before the id",
         raw(R"('{"cmd":"ovel_load_transcript","args":{"meetingId":' + __deep(4e5) + '},"id":"' + ID + '"}')"),
         {{"err", kTooDeep}}},
        {"depth 10,000 in a built-in's handler",
         raw(R"(__msg(ID, "plugin:event|listen", '{"event":"ovel://session-state","handler":' + __deep(1e4) + '}'))"),
         {{"err", kTooDeep}}},
        {"depth 60 in a built-in's handler, echoed",
         raw(R"(__msg(ID, "plugin:event|listen", '{"event":"ovel://session-state","handler":' + __deep(60) + '}'))"),
         {{"ok", nested(60)}}},
        {"a 32 MB string",
         raw(R"(__msg(ID, "ovel_set_tray_language", '{"lang":"' + "x".repeat(32 << 20) + '"}'))"), {{"err", kTooLarge}}},
        {"a million keys",
         raw(R"(__msg(ID, "ovel_list_meetings", '{' + Array.from({length: 1e6}, (_, i) => '"k' + i + '":0').join(",") + '}'))"),
         {{"err", kTooLarge}}},
        {"50,000 keys",
         raw(R"(__msg(ID, "ovel_list_meetings", '{' + Array.from({length: 5e4}, (_, i) => '"k' + i + '":0').join(",") + '}'))"),
         {{"ok", json::array()}}},
        {"a lone surrogate in the arguments", R"(__call("ovel_set_tray_language", {lang: "\ud800"}))",
         {{"err", "unsupported tray language `" + kReplacement + "`"}}},
        {"a lone surrogate in a key", R"(__call("ovel_list_meetings", {"a\ud800": " "}))", {{"ok", json::array()}}},
        {"a lone surrogate in the command name", R"(__call("ovel_install_id\udc00", {}))",
         {{"err", "Command ovel_install_id" + kReplacement + " not found"}}},
        {"an unescaped lone surrogate in a raw text", raw(R"('{"id":"' + ID + '","cmd":"ovel_nope\ud800"}')"),
         {{"err", "Command ovel_nope" + kReplacement + " not found"}}},
        {"not JSON after a readable id", raw(R"('{"id":"' + ID + '","cmd":"ovel_install_id",,garbage')"),
         {{"err", kNotJson}}},
        {"not JSON, the id cut short", raw(R"('{"id":"' + ID)", false), {{"dropped", true}}},
        // (a value much deeper than this stops the page's own channel inside the web view)
        {"a deep array instead of a text",
         raw(R"((() => { let v = 7; for (let i = 0; i < 1e4; i++) v = [v]; return {id: ID, cmd: "ovel_install_id", args: {v}}; })())", false),
         {{"dropped", true}}},
    };
    kesu::test::LogCapture log("kesu_ovel_lib::platform::shell", spdlog::level::warn);
    kesu::test::run_program(app_, [&](WindowDriver& d, kesu::platform::Shell&) {
        STEP(d.eval(kPageHelpers));
        for (const Hostile& h : table) {
            log.clear();
            auto r = d.eval("try { return await " + h.js + "; } catch (e) { return {thrown: String(e)}; }", std::chrono::minutes(5));
            ASSERT_TRUE(r) << h.name << ": " << r.error();
            EXPECT_EQ(*r, h.expected) << h.name;
            // what is dropped is logged, once
            if (h.expected.contains("dropped")) {
                EXPECT_EQ(log.matching("shell: ignored a").size(), 1u) << h.name;
            }
        }
        auto id = d.eval(R"(return await __call("ovel_install_id", {});)");
        ASSERT_TRUE(id) << id.error();
        EXPECT_TRUE(std::regex_match(id->value("ok", ""), std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
            << id->dump();
    });
}

}  // namespace
