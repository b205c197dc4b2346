// The command channel: a page's {id, cmd, args} message in, exactly one answer
// out through its responder; the built-in commands the shell answers itself.
#include "platform/command_text.h"
#include "platform/shell_internal.h"

#include <atomic>

namespace kesu::platform {
using namespace shell_detail;

// Carries each page command from the web view's message to its single answer. on_script_message()
// extracts the text and on_message() checks it, then answers it here or hands it to the invoke
// hook with a Responder. Copies of that Responder share one core, which records the view, page
// load and request id the answer belongs to. deliver() lets the first answer through and queues it
// for the main thread, where answer() runs the script that settles the call. When the last copy
// goes with nothing answered, the core rejects the call itself.
struct ResponderCore {
    std::weak_ptr<Shell::Impl> shell;
    std::uint64_t view_id = 0;
    std::uint64_t generation = 0;
    nlohmann::json request_id;
    std::string cmd;
    std::atomic<bool> answered{false};
    std::function<void(bool, const nlohmann::ordered_json&)> sink;

    void deliver(bool ok, nlohmann::ordered_json value) {
        // The exchange is atomic, so when two threads answer at once one wins and the other's
        // value is dropped.
        if (answered.exchange(true)) return;
        // Checked before the shell, because a core made by Responder::to() has no shell to lock.
        if (sink) {
            sink(ok, value);
            return;
        }
        auto impl = shell.lock();
        if (!impl) return;
        // The queued work gets copies and not `this`: the destructor also comes through here, and
        // the core is gone by the time the main thread runs it.
        auto weak = shell;
        auto vid = view_id;
        auto gen = generation;
        auto rid = request_id;
        impl->owner->run_on_main([weak, vid, gen, rid, ok, value = std::move(value)] {
            if (auto s = weak.lock()) s->answer(vid, gen, rid, ok, value);
        });
    }
    ~ResponderCore() {
        if (!answered.load()) deliver(false, fmt::format("command `{}` ended without an answer", cmd));
    }
};

Responder Responder::to(std::function<void(bool ok, const nlohmann::ordered_json& value)> sink) {
    auto core = std::make_shared<ResponderCore>();
    core->sink = std::move(sink);
    return Responder(std::move(core));
}

void Responder::resolve(const nlohmann::ordered_json& value) {
    if (core_) core_->deliver(true, value);
}
void Responder::reject(std::string_view error) {
    if (core_) core_->deliver(false, std::string(error));
}

void Shell::Impl::answer(std::uint64_t view_id, std::uint64_t generation, const nlohmann::json& request_id, bool ok,
                         const nlohmann::ordered_json& value) {
    // Looked up again by id, since the window may have closed between the command and its answer.
    auto* w = find_view(view_id);
    if (!w) return;  // the web view is gone; nobody waits for the answer
    // Request ids belong to one page load. A call taken at generation 3 and answered at generation
    // 4 is dropped, or it could settle an unrelated call of the new page.
    if (w->load_generation != generation) {
        lg().debug("shell: dropped the answer to call {} of an earlier page load", request_id.dump());
        return;
    }
    // The && makes the script do nothing in a page that has no such object.
    eval(w->view, fmt::format("window.__KESU_IPC__&&window.__KESU_IPC__.resolve({},{},{})", to_js(request_id),
                              ok ? "true" : "false", to_js(value)));
}

namespace shell_detail {

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    // The context holds the shell weakly, so a message that arrives after the shell has gone is
    // ignored.
    auto* ctx = static_cast<ViewCtx*>(data);
    auto impl = ctx->impl.lock();
    if (!impl) return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) {
        lg().warn("shell: ignored a command message that is not a text");
        return;
    }
    auto text = page_text(value);
    if (!text) {
        lg().warn("shell: ignored a command message that could not be read");
        return;
    }
    impl->on_message(ctx->view_id, text->text, text->whole);
}

}  // namespace shell_detail

void Shell::Impl::on_message(std::uint64_t view_id, std::string_view text, bool whole) {
    auto* w = find_view(view_id);
    if (!w) return;
    // Ties an answer to the view and page load as they are now, when the message arrives; answer()
    // compares them later.
    auto responder_for = [&](nlohmann::json id) {
        auto core = std::make_shared<ResponderCore>();
        core->shell = weak_from_this();
        core->view_id = view_id;
        core->generation = w->load_generation;
        core->request_id = std::move(id);
        return core;
    };
    auto read = read_command_text(text, whole);
    if (!read) {
        // Without an id there is no call to reject, so the message is only logged; with one, the
        // page gets the error text.
        if (!read.error().id) {
            lg().warn("shell: ignored a malformed command message: {}", read.error().text);
            return;
        }
        lg().warn("shell: refused a command message: {}", read.error().text);
        Responder(responder_for(std::move(*read.error().id))).reject(read.error().text);
        return;
    }
    nlohmann::json& msg = read->message;
    auto core = responder_for(std::move(read->id));
    Responder responder(core);

    if (!msg.contains("cmd") || !msg["cmd"].is_string()) {
        responder.reject("malformed command message: `cmd` must be a text");
        return;
    }
    std::string cmd = msg["cmd"].get<std::string>();
    // Kept for the destructor's error text, which names the command that got no answer.
    core->cmd = cmd;
    // Missing and null `args` both become {}, so handlers can rely on an object; a list, text or
    // number is rejected below.
    nlohmann::json args = msg.contains("args") ? std::move(msg["args"]) : nlohmann::json::object();
    if (args.is_null()) args = nlohmann::json::object();
    if (!args.is_object()) {
        responder.reject(fmt::format("invalid args `args` for command `{}`: expected a JSON object", cmd));
        return;
    }

    // Only our own page may talk to the backend.
    const char* uri = webkit_web_view_get_uri(w->view);
    // A view without an address gives an empty text, which fails the origin test.
    std::string_view page = uri ? uri : "";
    bool local = page.starts_with(std::string(kOrigin) + "/");
    if (!local || w->label != "main") {
        lg().warn("shell: refused command `{}` from window `{}` at `{}`", cmd, w->label, page);
        responder.reject(fmt::format("command `{}` refused: only the application's own page in window `main` may call it", cmd));
        return;
    }

    if (cmd.starts_with("plugin:")) {
        // Without a check_builtin hook every built-in command is refused.
        std::string refusal = config.check_builtin ? config.check_builtin(cmd, w->label, local)
                                                   : fmt::format("Command {} not allowed by ACL", cmd);
        if (!refusal.empty()) {
            lg().warn("shell: refused built-in command `{}`: {}", cmd, refusal);
            responder.reject(refusal);
            return;
        }
        // The page keeps its own handler table; the shell notes only who holds the close request.
        const bool close_event = args.value("event", nlohmann::json()) == kCloseRequestedEvent;
        // The handler is kept as JSON text, so unlisten must send the same value and type as
        // listen did: 7 is stored as 7, but "7" keeps its quotes and would not match.
        const std::string handler = args.value("handler", nlohmann::json(0)).dump();
        if (cmd == "plugin:event|listen") {
            if (close_event) w->close_listeners.insert(handler);
            responder.resolve(nlohmann::ordered_json(args.value("handler", nlohmann::json(0))));
        } else if (cmd == "plugin:event|unlisten") {
            if (close_event) w->close_listeners.erase(handler);
            responder.resolve(nullptr);
        } else if (cmd == "plugin:window|destroy") {
            // The answer is queued before the window's destruction, which is itself put off so
            // that the view is not torn down while its own message is being handled.
            responder.resolve(nullptr);
            GtkWidget* win = w->window;
            owner->run_on_main([win] { gtk_widget_destroy(win); });
        } else {
            // allowed by the table, but this shell has no such command
            responder.reject(fmt::format("Command {} not found", cmd));
        }
        return;
    }

    CommandMessage message{cmd, std::move(args), w->label, responder};
    // The hook may keep a copy of the responder and answer later, from any thread. False means
    // unknown; the rejection that follows has no effect if the hook has already answered.
    bool known = hooks.invoke ? hooks.invoke(*owner, message) : false;
    if (!known) responder.reject(fmt::format("Command {} not found", cmd));
}

}  // namespace kesu::platform
