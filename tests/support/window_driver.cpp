/*
 * Drives a WebKitGTK window as a user would: it finds a control in the page by role and name,
 * feeds made-up GDK events to GTK and asks the page where they landed. Scripts go through eval(),
 * which turns the default main loop until the answer comes, so GTK handlers run inside driver
 * calls. click() and keys() share one protocol: arm a step in the page, send the input, then read
 * the step's record through await_step(). The helpers must be installed before the page loads.
 * Event times and the focus flag carry over from call to call, and reload() resets the focus.
 */
#include "support/window_driver.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include <algorithm>

namespace kesu::test {

namespace {

using nlohmann::json;

// Installed at document start in the page's world. Names follow the usual
// accessible-name order: aria-labelledby, aria-label, a <label for>, the text.
constexpr const char* kPageHelpers = R"JS(
(() => {
  const violations = [];
  // A driver step's record: the element it meant (the control it looked up,
  // or the focused element for keys) and where each of its input events
  // landed. The listeners run first of all, in the window's capture phase:
  // once an event of the step has missed its element, that event and the
  // rest of the step are stopped there, so a click that missed has no effect
  // and the driver can look again.
  const describe = (el) => {
    if (!el || el.nodeType !== Node.ELEMENT_NODE) return el === document ? "the document" : String(el);
    let s = el.tagName.toLowerCase();
    if (el.id) s += "#" + el.id;
    const r = el.getAttribute("role");
    if (r) s += `[role=${r}]`;
    const label = el.getAttribute("aria-label") || text(el);
    if (label) s += ` "${label.length > 60 ? label.slice(0, 60) + "…" : label}"`;
    return s;
  };
  const disabled = (el) => el.matches(":disabled") || !!el.closest("[aria-disabled=true]");
  const step = { id: 0, kind: null, el: null, events: [], missed: false };
  const arm = (kind, el) => {
    step.id++;
    step.kind = kind;
    step.el = el;
    step.events = [];
    step.missed = false;
    return step.id;
  };
  const record = (e, ok) => {
    step.events.push({ type: e.type, ok, target: describe(e.target), key: e.key });
    if (!ok) step.missed = true;
    if (step.missed) {
      e.stopImmediatePropagation();
      // a cancelled pointerdown would hold back the mouse events after it
      if (!e.type.startsWith("pointer")) e.preventDefault();
    }
  };
  // only real input counts: a script's el.click() is no driver step's
  for (const type of ["pointerdown", "mousedown", "pointerup", "mouseup", "click"])
    window.addEventListener(type, (e) => {
      if (step.kind === "pointer" && e.isTrusted) record(e, e.target instanceof Node && step.el.contains(e.target));
    }, true);
  // a key's own press must reach the element meant; its release may find the
  // focus moved by the key itself (Tab, or a list that opens)
  for (const type of ["keydown", "keyup"])
    window.addEventListener(type, (e) => {
      if (step.kind === "keys" && e.isTrusted) record(e, type === "keyup" || e.target === step.el);
    }, true);
  document.addEventListener("securitypolicyviolation", (e) => {
    violations.push({ directive: e.violatedDirective, blocked: e.blockedURI, sample: e.sample || "" });
  });
  const text = (el) => (el.textContent || "").replace(/\s+/g, " ").trim();
  const implicit = (el) => {
    const t = el.tagName.toLowerCase();
    if (t === "button") return "button";
    if (/^h[1-6]$/.test(t)) return "heading";
    if (t === "a" && el.hasAttribute("href")) return "link";
    if (t === "ul" || t === "ol") return "list";
    if (t === "li") return "listitem";
    return null;
  };
  const role = (el) => el.getAttribute("role") || implicit(el);
  const name = (el) => {
    const by = el.getAttribute("aria-labelledby");
    if (by) return by.split(/\s+/).map((id) => { const r = document.getElementById(id); return r ? text(r) : ""; }).join(" ").trim();
    const label = el.getAttribute("aria-label");
    if (label) return label.trim();
    if (el.id) { const l = document.querySelector(`label[for="${CSS.escape(el.id)}"]`); if (l) return text(l); }
    return text(el);
  };
  const visible = (el) => el.getClientRects().length > 0 && !el.closest("[hidden]");
  const find = (r, n) => [...document.body.querySelectorAll("*")].find((el) => visible(el) && role(el) === r && name(el) === n) || null;
  const texts = () => {
    const out = [];
    const walk = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walk.nextNode(); node; node = walk.nextNode()) {
      const s = node.nodeValue.trim();
      if (s && node.parentElement && visible(node.parentElement)) out.push(s);
    }
    for (const el of document.body.querySelectorAll("[aria-label],[title]"))
      if (visible(el)) for (const a of ["aria-label", "title"]) { const v = el.getAttribute(a); if (v) out.push(v.trim()); }
    return out;
  };
  // the numbers of the calls the page posts, in order
  const posted = [];
  const ipc = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ipc;
  if (ipc) {
    // on the prototype: the handler's wrapper object can be replaced after a collection
    const proto = Object.getPrototypeOf(ipc);
    const post = proto.postMessage;
    proto.postMessage = function (m) { try { posted.push(JSON.parse(m).id); } catch (e) {} return post.call(this, m); };
  }
  // Page timers a test can hold: while held, a timeout or interval of at
  // least `min` ms does not fire (a timeout's run is kept for the release),
  // so a transient state stays on screen while the test looks at it.
  const realSetTimeout = window.setTimeout.bind(window), realSetInterval = window.setInterval.bind(window);
  const timers = { held: false, min: 0, parked: new Map() };
  const due = (ms) => timers.held && (Number(ms) || 0) >= timers.min;
  window.setTimeout = function (fn, ms, ...args) {
    if (typeof fn !== "function") return realSetTimeout(fn, ms, ...args);
    const id = realSetTimeout(() => { if (due(ms)) timers.parked.set(id, () => fn(...args)); else fn(...args); }, ms);
    return id;
  };
  const realClearTimeout = window.clearTimeout.bind(window);
  window.clearTimeout = function (id) { timers.parked.delete(id); return realClearTimeout(id); };
  window.setInterval = function (fn, ms, ...args) {
    if (typeof fn !== "function") return realSetInterval(fn, ms, ...args);
    return realSetInterval(() => { if (!due(ms)) fn(...args); }, ms);
  };
  timers.hold = (min = 1000) => { timers.min = min; timers.held = true; return true; };
  timers.release = () => {
    timers.held = false;
    const runs = [...timers.parked.values()];
    timers.parked.clear();
    for (const run of runs) realSetTimeout(run, 0);
    return runs.length;
  };
  // Everything the page has shown since it loaded, however briefly: texts
  // as they were set and each data-screen value, recorded as the DOM changes
  // (a mutation record is delivered even when the state lasted one frame).
  const shown = new Set();
  const note = (node) => {
    if (node.nodeType === Node.TEXT_NODE) {
      const s = node.nodeValue.trim();
      if (!s) return;
      shown.add(s);
      // and where it was: "part:<data-part>:<text>"
      const part = node.parentElement && node.parentElement.closest("[data-part]");
      if (part) shown.add("part:" + part.dataset.part + ":" + s);
      return;
    }
    if (node.nodeType !== Node.ELEMENT_NODE) return;
    if (node.dataset && node.dataset.screen) shown.add("screen:" + node.dataset.screen);
    for (const el of node.querySelectorAll("[data-screen]")) shown.add("screen:" + el.dataset.screen);
    const walk = document.createTreeWalker(node, NodeFilter.SHOW_TEXT);
    for (let t = walk.nextNode(); t; t = walk.nextNode()) note(t);
  };
  new MutationObserver((records) => {
    for (const r of records) {
      if (r.type === "characterData") note(r.target);
      else if (r.type === "attributes") note(r.target);
      else for (const n of r.addedNodes) note(n);
    }
  }).observe(document, { subtree: true, childList: true, characterData: true, attributes: true, attributeFilter: ["data-screen"] });
  const wasShown = (s) => shown.has(s);
  const shownMatching = (source) => { const re = new RegExp(source); return [...shown].filter((s) => re.test(s)); };
  window.__kesuTest = { violations, role, name, find, texts, posted, describe, disabled, step, arm, timers, shown, wasShown, shownMatching };
})();
)JS";

// For calls made for their effect: the value is dropped and the error kept.
std::expected<void, std::string> as_void(const std::expected<json, std::string>& r) {
    if (!r) return std::unexpected(r.error());
    return {};
}

// An event from gdk_event_new() names no device, so the senders below take the seat's pointer or
// keyboard and set it.
GdkDevice* pointer_device(GtkWidget* w) {
    return gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(w)));
}
GdkDevice* keyboard_device(GtkWidget* w) {
    return gdk_seat_get_keyboard(gdk_display_get_default_seat(gtk_widget_get_display(w)));
}

}  // namespace

WindowDriver::WindowDriver(platform::Shell& shell, std::string label) : shell_(shell), label_(std::move(label)) {
    // keeps the main loop turning while a driver call waits
    tick_source_ = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
}

WindowDriver::~WindowDriver() {
    // The tick's callback asks to continue each time, so it would never end by itself.
    if (tick_source_) g_source_remove(tick_source_);
}

// The script is added to the view's content manager, so it runs in the top frame at every later
// load, a reload included, but not in a page already loaded. Without a web view under this label
// nothing happens.
void WindowDriver::install_page_helpers(platform::Shell& shell, std::string_view label) {
    auto* view = static_cast<WebKitWebView*>(shell.web_view(label));
    if (!view) return;
    WebKitUserContentManager* ucm = webkit_web_view_get_user_content_manager(view);
    WebKitUserScript* script = webkit_user_script_new(kPageHelpers, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    // The manager keeps its own reference.
    webkit_user_script_unref(script);
}

// Whether a timer is held is decided when it falls due, so one started before this call is held as
// well. Keep `min` above 25 ms: the poll in wait_for() sleeps with the page's setTimeout and would
// be parked too.
std::expected<void, std::string> WindowDriver::hold_timers(std::chrono::milliseconds min) {
    return as_void(eval(fmt::format("return __kesuTest.timers.hold({});", min.count())));
}

// Parked timeouts run in the order they fell due, each in a turn of its own; interval ticks
// skipped meanwhile are not made up. The count the page returns is dropped.
std::expected<void, std::string> WindowDriver::release_timers() { return as_void(eval("return __kesuTest.timers.release();")); }

// Succeeds even if the text has left the screen again, since the page records what it shows. It
// must equal a whole trimmed text node, or an entry such as "screen:<value>". The record starts
// anew with each page load.
std::expected<void, std::string> WindowDriver::wait_shown(const std::string& text, std::chrono::milliseconds limit) {
    return wait_for("window.__kesuTest && __kesuTest.wasShown(" + json(text).dump() + ")", limit);
}

// Checks `done` before the first turn, so a condition already met costs nothing. Other callbacks
// of the main loop run in here, so state read before the call may have changed after it.
bool WindowDriver::spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // Sleeps until some source is ready; the constructor's 20 ms tick bounds that sleep, so
        // the deadline is checked even when nothing else happens.
        g_main_context_iteration(nullptr, TRUE);
    }
    return true;
}

// Runs `body` as a function body: it may await, and it must return its value. The error is the
// page's own message, a time-out, a lost window or an answer that is not JSON.
std::expected<json, std::string> WindowDriver::eval(const std::string& body, std::chrono::milliseconds limit) {
    // Shared with the callback: a page that answers after the time-out must
    // not write into this returned frame.
    auto result = std::make_shared<std::optional<std::expected<std::string, std::string>>>();
    shell_.call_js(label_, body, [result](std::expected<std::string, std::string> r) { *result = std::move(r); });
    // a window destroyed meanwhile never answers
    spin_until([&] { return result->has_value() || !shell_.window_exists(label_); }, limit + std::chrono::seconds(5));
    if (!result->has_value())
        return std::unexpected(std::string(shell_.window_exists(label_) ? "the page did not answer in time"
                                                                         : "the window is gone"));
    // One star for the shared pointer, one for the optional; what remains is the page's value or
    // its error.
    const auto& answer = **result;
    if (!answer) return std::unexpected(answer.error());
    // The last argument turns exceptions off, so bad text gives a discarded value, tested next.
    json v = json::parse(*answer, nullptr, false);
    if (v.is_discarded()) return std::unexpected("not JSON: " + *answer);
    return v;
}

// `condition` is a JavaScript expression polled inside the page, which saves a round trip for each
// look. An expression that throws counts as not yet true, so it may name things the page has still
// to create.
std::expected<void, std::string> WindowDriver::wait_for(const std::string& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const std::string timed_out = "timed out waiting for: " + condition;
    // A page that goes away (a reload) fails the call under way at once: it
    // is made again on the next page, until the time is up.
    for (;;) {
        // What is left of the one limit, not a fresh one: with 10 s and a reload after 4 s, the
        // next page gets 6 s. Clamped at zero, the page still tests the condition once.
        const auto left = std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                     deadline - std::chrono::steady_clock::now()));
        // Doubled braces are fmt's escape for single ones; only the time and the condition are
        // filled in.
        const std::string body = fmt::format(
            "const end = Date.now() + {};"
            "for (;;) {{"
            "  let ok = false; try {{ ok = !!({}); }} catch (e) {{ ok = false; }}"
            "  if (ok) return true;"
            "  if (Date.now() > end) return false;"
            "  await new Promise((r) => setTimeout(r, 25));"
            "}}",
            left.count(), condition);
        // The page gets the same limit, and eval() waits five seconds longer, so the page's own
        // "false" normally comes before eval() gives up.
        auto r = eval(body, left);
        if (r && *r == json(true)) return {};
        // The page answered but not with true, so its time ran out.
        if (r) return std::unexpected(timed_out);
        // Asking again cannot mend a syntax error or bring back a closed window, so both end the
        // wait at once.
        if (r.error().starts_with("SyntaxError") || !shell_.window_exists(label_)) return std::unexpected(r.error());
        if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(timed_out + " (" + r.error() + ")");
        // Never done, so this is a 25 ms pause that keeps the main loop turning and lets the next
        // page load.
        spin_until([] { return false; }, std::chrono::milliseconds(25));
    }
}

namespace {

// A click's look and its check, in the page. The look scrolls the control
// into view and hit-tests its centre, as a user's eye would, and arms the
// step in the same turn: nothing of the page's own runs in between.
constexpr const char* kLook = R"JS(
const el = {find};
if (!el) return {{gone: true}};
el.scrollIntoView({{block: 'center', inline: 'center'}});
const r = el.getBoundingClientRect();
const x = r.left + r.width / 2, y = r.top + r.height / 2;
if (__kesuTest.disabled(el)) return {{disabled: true}};
const hit = document.elementFromPoint(x, y);
if (!hit || !el.contains(hit)) return {{covered: __kesuTest.describe(hit), x, y}};
return {{x, y, step: __kesuTest.arm('pointer', el)}};
)JS";

// Why a control the input reached gave no click: it is gone, or disabled.
constexpr const char* kWhyNot = R"JS(
const el = {find};
if (!el) return 'is gone';
if (__kesuTest.disabled(el)) return 'is disabled';
return '';
)JS";

// Where the step's input landed, once the page has handled its release and
// rendered what that did; the step is over then.
constexpr const char* kLanded = R"JS(
await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
const s = __kesuTest.step;
if (s.id !== {step}) return {{gone: true}};
s.kind = null;
return {{events: s.events}};
)JS";

// "pointerdown, mousedown on div#strip (missed), ..." for a failure's text:
// the events in order, those that landed on one element together.
std::string landed_text(const json& events) {
    std::string out, types, where;
    // Writes the group gathered so far and names it by `where`, so it has to run before `where`
    // takes the next event's place.
    const auto flush = [&] {
        if (types.empty()) return;
        out += (out.empty() ? "" : ", ") + types + " on " + where;
        types.clear();
    };
    for (const auto& e : events) {
        // A hit and a miss on the same element differ by the suffix and so form separate groups.
        const std::string place = e.value("target", "") + (e.value("ok", false) ? "" : " (missed)");
        if (place != where) flush();
        where = place;
        std::string type = e.value("type", "");
        // Pointer events have no key: JSON drops the undefined field. A key event reads "keydown
        // Tab".
        if (e.contains("key") && e["key"].is_string()) type += " " + e["key"].get<std::string>();
        types += (types.empty() ? "" : ", ") + type;
    }
    // The loop writes a group only when the place changes, so the last one is still pending.
    flush();
    return out.empty() ? "nothing" : out;
}

}  // namespace

// Makes up to five tries, each of which waits for the control, looks at it, sends motion, press
// and release, and reads where they landed. It succeeds only when a mousedown, a mouseup and a
// click were all seen and no event missed. Only a control that vanished before the look or input
// that missed leads to another try.
std::expected<void, std::string> WindowDriver::click(const std::string& role, const std::string& name) {
    // json().dump() turns role and name into quoted JavaScript literals, so quotes and backslashes
    // in a name cannot break the script.
    const std::string find = fmt::format("window.__kesuTest && window.__kesuTest.find({}, {})", json(role).dump(),
                                         json(name).dump());
    const std::string what = fmt::format("the {} \"{}\"", role, name);
    // A control that moved between the look and the press (a layout shift)
    // is looked up again and clicked where it now is, as a user would.
    constexpr int kTries = 5;
    std::vector<std::string> misses;
    // The history of the failed tries for an error text, or nothing at all when there was none, so
    // that a first failure reads plainly.
    const auto earlier = [&](const char* lead = "; before, the input reached:") {
        std::string all;
        for (const auto& m : misses) all += "\n  " + m;
        return all.empty() ? all : lead + all;
    };
    for (int attempt = 1; attempt <= kTries; ++attempt) {
        if (auto w = wait_for(find); !w) return std::unexpected(fmt::format("no visible {} named \"{}\"", role, name));
        // Fetched anew for each try, since the window may close while the main loop turns.
        auto* view = GTK_WIDGET(shell_.web_view(label_));
        if (!view) return std::unexpected(std::string("no such window"));
        focus_view();  // before the look: the page may answer a focus change
        // asked again if its answer is lost: a second look arms afresh
        auto look = eval_again(fmt::format(kLook, fmt::arg("find", find)));
        if (!look) return std::unexpected(look.error());
        // The control was there for wait_for() but not for the look; this uses up a try.
        if (look->contains("gone")) {
            misses.push_back(fmt::format("try {}: it went before it was looked at", attempt));
            continue;
        }
        // A disabled or covered control fails at once: no step was armed and no input sent, and
        // wait_for() does not test for either state.
        if (look->contains("disabled")) return std::unexpected(what + " is disabled" + earlier());
        if (look->contains("covered"))
            return std::unexpected(fmt::format("{} is covered: its centre ({:.0f}, {:.0f}) shows {}{}", what,
                                               (*look)["x"].get<double>(), (*look)["y"].get<double>(),
                                               (*look)["covered"].get<std::string>(), earlier()));
        const int step = (*look)["step"].get<int>();
        // The centre in the page's CSS pixels serves as the view's window coordinates, which agree
        // as long as the page is not zoomed.
        const double x = (*look)["x"].get<double>(), y = (*look)["y"].get<double>();
        GdkWindow* win = gtk_widget_get_window(view);
        // The motion comes first, so the page sees the pointer arrive over the control before the
        // button goes down.
        for (GdkEventType type : {GDK_MOTION_NOTIFY, GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
            GdkEvent* e = gdk_event_new(type);
            if (type == GDK_MOTION_NOTIFY) {
                // gdk_event_free() drops a reference to the window, so the event needs one of its
                // own.
                e->motion.window = GDK_WINDOW(g_object_ref(win));
                e->motion.send_event = TRUE;
                // Clicks and keys share this counter, so event times rise through the life of the
                // driver.
                e->motion.time = time_++;
                e->motion.x = x;
                e->motion.y = y;
            } else {
                e->button.window = GDK_WINDOW(g_object_ref(win));
                e->button.send_event = TRUE;
                e->button.time = time_++;
                e->button.x = x;
                e->button.y = y;
                e->button.button = 1;
                // GDK gives the state just before the event: no button is held at the press, and
                // button 1 is at the release.
                e->button.state = type == GDK_BUTTON_RELEASE ? GDK_BUTTON1_MASK : 0;
            }
            gdk_event_set_device(e, pointer_device(view));
            // Hands the event straight to GTK without the display server, so the real pointer
            // neither moves nor matters.
            gtk_main_do_event(e);
            gdk_event_free(e);
        }
        // why the control took no click, when something else did not stop it
        const auto why_not = [&] {
            // The text starts with a space because it is appended to `what`, as in: the button
            // "Save" is disabled.
            auto r = eval_again(fmt::format(kWhyNot, fmt::arg("find", find)));
            return r && r->is_string() && !r->get<std::string>().empty() ? " " + r->get<std::string>() : "";
        };
        // Waits for the release rather than the click, since a press that missed gives no click on
        // the control. The click follows the release, and the frame that kLanded waits for lets it
        // enter the record.
        auto landed = await_step(step, "ev.some((e) => e.type === 'pointerup' || e.type === 'mouseup')", "release");
        if (!landed) return std::unexpected(what + why_not() + ": " + landed.error() + earlier());
        const json& events = *landed;
        const auto seen = [&](const char* type) {
            return std::ranges::any_of(events, [&](const json& e) { return e["type"] == type; });
        };
        // Not enough alone: input can land inside the control and still give no click, as when the
        // press disables it, so the three types are asked for as well.
        const bool all_inside = std::ranges::all_of(events, [](const json& e) { return e["ok"] == true; });
        if (all_inside && seen("mousedown") && seen("mouseup") && seen("click")) {
            // rare, and worth seeing in a test's log: what the earlier tries hit
            for (const auto& m : misses) fmt::print(stderr, "window driver: {} moved; {}\n", what, m);
            return {};
        }
        misses.push_back(fmt::format("try {} at ({:.0f}, {:.0f}): {}", attempt, x, y, landed_text(events)));
        // Only input that missed was stopped: what reached the control went
        // to its handlers, so a try without a miss is not made again (it
        // could act twice); it fails, saying why if the page can tell.
        if (all_inside) {
            const std::string why = why_not();
            return std::unexpected(fmt::format("{}{} took no click{}", what, why.empty() ? "" : why + " and",
                                               earlier("; the input reached:")));
        }
    }
    return std::unexpected(fmt::format("{} was not clicked in {} tries{}", what, kTries, earlier("; the input reached:")));
}

// `done` is an expression over `ev`, the step's events so far, and `what` names the awaited input
// in the error. Returns the events in order and ends the step, so later input is no longer
// recorded or stopped.
std::expected<json, std::string> WindowDriver::await_step(int step, const std::string& done, const std::string& what) {
    // the step's last event, or another page (a reload) that never saw it
    const auto cond = fmt::format("__kesuTest.step.id !== {} || ((ev) => {})(__kesuTest.step.events)", step, done);
    // a step that failed stops recording, so it cannot stop later input
    const auto disarm = [&] {
        (void)eval(fmt::format("if (__kesuTest.step.id === {}) __kesuTest.step.kind = null; return true;", step));
    };
    if (auto w = wait_for(cond); !w) {
        disarm();
        return std::unexpected(fmt::format("the page never saw the {}", what));
    }
    // May be asked twice without harm: ending the step clears its kind but leaves its events, so a
    // second answer holds the same record.
    auto r = eval_again(fmt::format(kLanded, fmt::arg("step", step)));
    if (!r) {
        disarm();
        return std::unexpected(r.error());
    }
    // The step's id no longer matches, so its record cannot be had.
    if (r->contains("gone")) return std::unexpected(std::string("the page went away during the step"));
    return (*r)["events"];
}

std::expected<json, std::string> WindowDriver::eval_again(const std::string& body) {
    // Only for calls without side effects: the web view now and then fails
    // one in passing (a page load under way, an answer it could not hand
    // over), and asking again is what a user's second look would be.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
        auto r = eval(body);
        // Four ways out: an answer, a script that cannot parse, a closed window or the end of the
        // time. In the last three the latest error is returned.
        if (r || r.error().starts_with("SyntaxError") || !shell_.window_exists(label_) ||
            std::chrono::steady_clock::now() >= deadline)
            return r;
        spin_until([] { return false; }, std::chrono::milliseconds(25));
    }
}

// Two frames pass first, so that a transition caused by a change just made has begun. The loop
// asks again after each round because the end of one transition may start another; a cancelled one
// rejects its promise and is caught. Keyframe animations are left out, as an endless one would
// never let this return. The last frame lets the final state be drawn before a snapshot.
std::expected<void, std::string> WindowDriver::transitions_ended() {
    return as_void(eval(
        "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
        "for (;;) {"
        "  const running = document.getAnimations().filter((a) => a instanceof CSSTransition && a.playState === 'running');"
        "  if (running.length === 0) break;"
        "  await Promise.all(running.map((a) => a.finished.catch(() => null)));"
        "}"
        "await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));"
        "return true;"));
}

// Tells the window it has the focus, then gives the focus to the view, because a window without
// real focus would not pass keys on to the page. Done once per page load. The web view must exist;
// click() and keys() check that before they call.
void WindowDriver::focus_view() {
    if (focused_) return;
    auto* view = GTK_WIDGET(shell_.web_view(label_));
    GtkWidget* top = gtk_widget_get_toplevel(view);
    GdkEvent* f = gdk_event_new(GDK_FOCUS_CHANGE);
    f->focus_change.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(top)));
    f->focus_change.send_event = TRUE;
    f->focus_change.in = TRUE;
    gdk_event_set_device(f, keyboard_device(top));
    gtk_main_do_event(f);
    gdk_event_free(f);
    gtk_widget_grab_focus(view);
    focused_ = true;
}

// Takes a GDK key name such as "Tab" or "Return" and sends its press and release without
// modifiers.
std::expected<void, std::string> WindowDriver::press(const std::string& key_name) {
    const guint keyval = gdk_keyval_from_name(key_name.c_str());
    // GDK answers VoidSymbol for a name it does not know.
    if (keyval == GDK_KEY_VoidSymbol || keyval == 0) return std::unexpected("unknown key " + key_name);
    return keys({keyval});
}

// The keys go out back to back, as fast typing does; then the page is waited for once.
std::expected<void, std::string> WindowDriver::keys(const std::vector<unsigned>& keyvals) {
    auto* view = GTK_WIDGET(shell_.web_view(label_));
    if (!view) return std::unexpected(std::string("no such window"));
    focus_view();
    GtkWidget* top = gtk_widget_get_toplevel(view);
    // the keys are meant for what has the focus now
    auto look = eval_again(
        "const el = document.activeElement || document.body;"
        "return {step: __kesuTest.arm('keys', el), meant: __kesuTest.describe(el)};");
    if (!look) return std::unexpected(look.error());
    // The look armed the step on the focused element, so a press that lands elsewhere is recorded
    // as a miss and stopped.
    const int step = (*look)["step"].get<int>();
    const std::string meant = (*look)["meant"].get<std::string>();
    for (const guint keyval : keyvals) {
        GdkKeymapKey* entries = nullptr;
        gint n = 0;
        // A keyval is what a key means, a keycode is the physical key; the event carries both. The
        // first key found that gives this keyval is used, or 0 if the layout has none.
        gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gtk_widget_get_display(view)), keyval, &entries,
                                          &n);
        const guint16 code = n > 0 ? static_cast<guint16>(entries[0].keycode) : 0;
        // GDK hands over the array, and it may still be null here, which g_free() accepts.
        g_free(entries);
        for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
            GdkEvent* e = gdk_event_new(type);
            e->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(top)));
            e->key.send_event = TRUE;
            e->key.time = time_++;
            e->key.keyval = keyval;
            e->key.hardware_keycode = code;
            // No modifier is set, not even Shift for a capital letter: the keyval alone says which
            // character is meant.
            e->key.state = 0;
            const gunichar ch = gdk_keyval_to_unicode(keyval);
            // g_unichar_to_utf8() writes up to six bytes and no terminator, so the zeroed buffer
            // supplies the end. A key without a character leaves the string empty.
            char buf[8] = {};
            if (ch) g_unichar_to_utf8(ch, buf);
            // Allocated with g_strdup() because gdk_event_free() frees it.
            e->key.string = g_strdup(buf);
            e->key.length = static_cast<gint>(std::char_traits<char>::length(buf));
            gdk_event_set_device(e, keyboard_device(top));
            gtk_main_do_event(e);
            gdk_event_free(e);
        }
    }
    auto landed = await_step(step,
                             fmt::format("ev.filter((e) => e.type === 'keyup').length >= {}", keyvals.size()),
                             "keys' releases");
    if (!landed) return std::unexpected("keys for " + meant + ": " + landed.error());
    // A miss is not tried again, unlike in click(): the keys before it have already acted on the
    // page.
    if (std::ranges::all_of(*landed, [](const json& e) { return e["ok"] == true; })) return {};
    return std::unexpected(fmt::format("the keys were meant for {}, which had the focus, but reached: {}", meant,
                                       landed_text(*landed)));
}

// Turns the UTF-8 text into keyvals, one for each code point, and sends them as a single step. The
// whole text is checked before the first key goes out, so a character that cannot be typed leaves
// the page untouched. An empty text sends no key and succeeds.
std::expected<void, std::string> WindowDriver::type(const std::string& text) {
    std::vector<unsigned> keyvals;
    for (const char* p = text.c_str(); *p; p = g_utf8_next_char(p)) {
        const guint keyval = gdk_unicode_to_keyval(g_utf8_get_char(p));
        // GDK sets this bit when a character has no keysym of its own; "a" gives plain 0x61.
        if (keyval & 0x01000000) return std::unexpected(std::string("cannot type ") + p);  // no key for it
        keyvals.push_back(keyval);
    }
    return keys(keyvals);
}

std::expected<void, std::string> WindowDriver::reload() {
    auto* view = static_cast<WebKitWebView*>(shell_.web_view(label_));
    if (!view) return std::unexpected(std::string("no such window"));
    // The signal handler writes to this local through a pointer, so the handler has to be
    // disconnected before the function returns, after a time-out as well.
    bool finished = false;
    const gulong id = g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent ev, gpointer p) {
                                           // WebKit also reports FINISHED after a load that
                                           // failed, so success here means that the load ended.
                                           if (ev == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(p) = true;
                                       }),
                                       &finished);
    webkit_web_view_reload(view);
    const bool ok = spin_until([&] { return finished; }, std::chrono::seconds(120));
    g_signal_handler_disconnect(view, id);
    // The next click or key then sends the focus again, to the new page.
    focused_ = false;
    if (!ok) return std::unexpected(std::string("the reload did not finish"));
    return {};
}

std::expected<void, std::string> WindowDriver::snapshot(const std::filesystem::path& file) {
    // The folder may not exist yet; an existing one is left alone. A failure to create it throws
    // instead of coming back as an error.
    std::filesystem::create_directories(file.parent_path());
    auto result = std::make_shared<std::optional<std::expected<void, std::string>>>();  // as in eval()
    shell_.snapshot_png(label_, file, [result](std::expected<void, std::string> r) { *result = std::move(r); });
    if (!spin_until([&] { return result->has_value(); }, std::chrono::seconds(120)))
        return std::unexpected(std::string("no snapshot in time"));
    // The outcome of the snapshot itself, which may still be an error.
    return **result;
}

// Returns the trimmed text nodes of visible elements in document order, followed by the aria-label
// and title values of visible elements, which count as texts as well.
std::expected<std::vector<std::string>, std::string> WindowDriver::visible_texts() {
    auto r = eval("return window.__kesuTest.texts();");
    if (!r) return std::unexpected(r.error());
    // Needs an array of strings, which is what texts() builds; any other type would throw here.
    return r->get<std::vector<std::string>>();
}

// An array of objects with directive, blocked and sample, gathered since the page loaded. A reload
// starts an empty one, so ask before reloading.
std::expected<json, std::string> WindowDriver::policy_violations() {
    return eval("return window.__kesuTest.violations;");
}

// Reads one pixel as "#rrggbb" in lower case, counted from the top left corner at 0, 0. An alpha
// channel is ignored.
std::expected<std::string, std::string> png_pixel(const std::filesystem::path& file, int x, int y) {
    GError* err = nullptr;
    GdkPixbuf* pb = gdk_pixbuf_new_from_file(file.c_str(), &err);
    if (!pb) {
        std::string msg = err ? err->message : "unreadable";
        if (err) g_error_free(err);
        return std::unexpected(msg);
    }
    // Stands as the answer unless the bounds check passes, so both cases go through the one unref
    // below.
    std::expected<std::string, std::string> out = std::unexpected(std::string("outside the image"));
    if (x >= 0 && y >= 0 && x < gdk_pixbuf_get_width(pb) && y < gdk_pixbuf_get_height(pb)) {
        // Rows may be padded, so the stride is used and not width times channels: with 3 channels
        // and a stride of 12, pixel (1, 1) starts at byte 12 + 3 = 15.
        const guchar* px = gdk_pixbuf_get_pixels(pb) + y * gdk_pixbuf_get_rowstride(pb) + x * gdk_pixbuf_get_n_channels(pb);
        out = fmt::format("#{:02x}{:02x}{:02x}", px[0], px[1], px[2]);
    }
    g_object_unref(pb);
    return out;
}

// Checks that the open dialog's parent, the scrim, fills the window to within half a pixel, that
// the box is centred to within one pixel and that the scrim's z-index equals `layer`. Returns an
// empty string when all of it holds, otherwise the deviations joined by "; ". In a window 800
// wide, a box 400 wide at left 203 is off by 203 + 200 - 400 = 3. A missing dialog is also
// reported as text; the error is kept for a page that gave no answer.
std::expected<std::string, std::string> dialog_misplacement(WindowDriver& d, int layer) {
    auto r = d.eval(fmt::format(R"JS(
const box = document.querySelector("[role=alertdialog]");
if (!box) return "no open dialog";
const scrim = box.parentElement;
const s = scrim.getBoundingClientRect(), b = box.getBoundingClientRect();
const off = [];
if (Math.abs(s.left) > 0.5 || Math.abs(s.top) > 0.5 || Math.abs(s.width - innerWidth) > 0.5 || Math.abs(s.height - innerHeight) > 0.5)
  off.push(`scrim at ${{s.left}},${{s.top}} ${{s.width}}x${{s.height}} in a ${{innerWidth}}x${{innerHeight}} window`);
const dx = b.left + b.width / 2 - innerWidth / 2, dy = b.top + b.height / 2 - innerHeight / 2;
if (Math.abs(dx) > 1 || Math.abs(dy) > 1) off.push(`box off centre by ${{dx}},${{dy}}`);
const z = getComputedStyle(scrim).zIndex;
if (z !== "{}") off.push(`layer ${{z}}`);
return off.join("; ");
)JS", layer));
    if (!r) return std::unexpected(r.error());
    return r->get<std::string>();
}

std::filesystem::path ui_artifacts_dir() { return std::filesystem::path(KESU_TEST_ARTIFACTS_DIR) / "ui"; }

}  // namespace kesu::test
