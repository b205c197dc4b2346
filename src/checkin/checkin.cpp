/*
 * A worker thread waits, runs one round, and waits again until a stop is requested. A round
 * settles the release channel, config directory and install id first, and any of them missing ends
 * it before a request is made. It then gathers system facts and the updater's report into a
 * CheckinContext, which checkin_headers turns into headers; each value passes the same filter and
 * length table on the way. The report file is the state shared between rounds: it stays on disk
 * until a response head has arrived. One stop token serves both the waits and the request in
 * flight, so stopping does not have to sit out a delay.
 */
#include "checkin/checkin.h"

#include "checkin/install_id.h"
#include "config/app_context.h"
#include "platform/dirs.h"
#include "platform/http.h"
#include "platform/log.h"
#include "platform/runtime.h"
#include "platform/utf8.h"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>

// Set by the build (cmake/assets.cmake).
#ifndef KESU_UPDATER_HOST
#define KESU_UPDATER_HOST ""
#endif
#ifndef KESU_UPDATER_DEV_HOST
#define KESU_UPDATER_DEV_HOST ""
#endif

namespace kesu {
namespace {

spdlog::logger& log() { return log_target("kesu_ovel_lib::checkin"); }

constexpr std::string_view kReportFile = "pending-update-report.json";

struct HeaderCap {
    std::string_view name;
    std::size_t cap;
};

// This table is both the list of permitted headers and their length limits. A header added to
// checkin_headers but not here is silently dropped by insert_checkin_header, and the match is
// case-sensitive.
constexpr std::array<HeaderCap, 14> kHeaderCaps{{
    {"User-Agent", 128},
    {"X-Kesu-Install-Id", 36},
    {"X-Kesu-Product", 16},
    {"X-Kesu-Version", 32},
    {"X-Kesu-Platform", 16},
    {"X-Kesu-Arch", 16},
    {"X-Kesu-Os-Build", 64},
    {"X-Kesu-Hostname", 128},
    {"X-Kesu-Tenant-Id", 36},
    {"X-Kesu-User-Sub", 64},
    {"X-Kesu-Update-Outcome", 16},
    {"X-Kesu-Update-From", 32},
    {"X-Kesu-Update-Failure-Class", 32},
    {"X-Kesu-Signature-Verification", 16},
}};

// A fixed ASCII set, so the result does not depend on the locale, and a negative char is harmless
// here where std::isspace would need a cast.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The result points into the caller's storage, so it must be copied before that storage goes away.
std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

std::optional<std::string> non_empty(std::string_view s) {
    if (s.empty()) return std::nullopt;
    return std::string(s);
}

// The trimmed value when it is one of `allowed`.
std::optional<std::string> one_of(const std::optional<std::string>& value,
                                  std::initializer_list<std::string_view> allowed) {
    if (!value) return std::nullopt;
    // Case matters after trimming: " failed\n" gives "failed", while "Failed" gives none.
    auto t = trim(*value);
    if (std::ranges::find(allowed, t) == allowed.end()) return std::nullopt;
    return std::string(t);
}

// The order must match the `fields` array in parse_update_report, which pairs the two by index.
constexpr std::array<std::string_view, 4> kReportKeys{"outcome", "from_version", "failure_class",
                                                       "signature_verification"};

}  // namespace

std::optional<UpdateReport> parse_update_report(std::string_view text) {
    if (!is_valid_utf8(text)) return std::nullopt;
    // The parser keeps the last of two equal keys, so repeats of the four
    // members are caught while parsing, on the top object's keys.
    std::array<int, kReportKeys.size()> seen{};
    bool repeated = false;
    auto on_event = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        // Depth 1 is a key of the outermost object, so an "outcome" nested inside another member
        // is not counted. For {"outcome":"success","outcome":"failed"} the second key brings
        // seen[0] to 2 and the whole report is refused.
        if (event == nlohmann::json::parse_event_t::key && depth == 1) {
            auto it = std::ranges::find(kReportKeys, parsed.get_ref<const std::string&>());
            if (it != kReportKeys.end() && ++seen[static_cast<std::size_t>(it - kReportKeys.begin())] > 1)
                repeated = true;
        }
        // Returning false would make the parser discard the element.
        return true;
    };
    // With exceptions off, a syntax error, empty text or trailing text yields a discarded value,
    // which the next line tests for.
    auto doc = nlohmann::json::parse(text.begin(), text.end(), on_event, /*allow_exceptions=*/false);
    if (doc.is_discarded() || !doc.is_object() || repeated) return std::nullopt;

    UpdateReport report;
    std::array<std::optional<std::string>*, kReportKeys.size()> fields{
        &report.outcome, &report.from_version, &report.failure_class, &report.signature_verification};
    for (std::size_t i = 0; i < kReportKeys.size(); ++i) {
        auto it = doc.find(kReportKeys[i]);
        if (it == doc.end() || it->is_null()) continue;
        // A wrong type refuses the whole report, whereas a string with an unlisted value is
        // accepted here and sorted out later by update_report_headers.
        if (!it->is_string()) return std::nullopt;
        *fields[i] = it->get<std::string>();
    }
    return report;
}

std::optional<std::string> sanitize_header_value(std::string_view value, std::size_t cap) {
    std::string kept;
    // Every byte of a non-ASCII character is at least 0x80, so the character
    // goes as a whole.
    std::ranges::copy_if(value, std::back_inserter(kept), [](char c) { return c >= 0x20 && c <= 0x7e; });
    auto t = trim(kept);
    // The cut can expose a space at the end, hence the second trim: "ab cd" with a cap of 3
    // becomes "ab " and then "ab". A cap beyond the length is fine, since substr stops at the end.
    return non_empty(trim(t.substr(0, cap)));
}

void insert_checkin_header(HeaderList& headers, std::string_view name, const std::optional<std::string>& value) {
    if (!value) return;
    auto it = std::ranges::find(kHeaderCaps, name, &HeaderCap::name);
    if (it == kHeaderCaps.end()) return;
    if (auto v = sanitize_header_value(*value, it->cap)) headers.emplace_back(std::string(name), std::move(*v));
}

UpdateReportHeaders update_report_headers(const UpdateReport& report) {
    UpdateReportHeaders h;
    h.outcome = one_of(report.outcome, {"success", "failed"});
    // A failure class goes out only with a failed outcome. If it is missing or unlisted it becomes
    // "unknown", so a failed report always carries one; for a success it stays absent even if the
    // file names one.
    if (h.outcome == "failed")
        h.failure_class = one_of(report.failure_class, {"download_failed", "signature_invalid", "install_failed",
                                                        "permission_denied", "disk_full", "network_unreachable",
                                                        "endpoint_unreachable"})
                              .value_or("unknown");
    // The limit equals the one in kHeaderCaps for X-Kesu-Update-From, so the second pass in
    // insert_checkin_header changes nothing.
    if (report.from_version) h.from_version = sanitize_header_value(*report.from_version, 32);
    h.signature_verification = one_of(report.signature_verification, {"ok", "failed", "skipped"});
    return h;
}

std::string utsname_field(const char (&field)[65]) {
    // Taking the array by reference keeps sizeof at 65 rather than a pointer's size, and strnlen
    // stays inside the field when no NUL is present.
    return lossy_utf8(std::string_view(field, strnlen(field, sizeof field)));
}

std::optional<std::string> os_build() {
    struct utsname u;
    std::memset(&u, 0, sizeof u);
    if (uname(&u) != 0) return std::nullopt;
    // The trimmed view refers to a temporary string that lives until the end of this statement;
    // non_empty copies it in time. Two empty fields leave just the joining space, which trims to
    // none.
    return non_empty(trim(utsname_field(u.sysname) + " " + utsname_field(u.release)));
}

std::optional<std::string> host_name() {
    char buf[256] = {};
    if (gethostname(buf, sizeof buf) != 0) return std::nullopt;
    // POSIX leaves open whether a truncated name ends in a NUL, so the length is bounded by the
    // buffer.
    return non_empty(trim(lossy_utf8(std::string_view(buf, strnlen(buf, sizeof buf)))));
}

HeaderList checkin_headers(const CheckinContext& ctx) {
    HeaderList h;
    // With the defaults and version 1.2.3 this reads "kesu-ovel/1.2.3 (linux; x86_64)". An absent
    // platform or arch shows as "unknown" here, while its own header below is left out.
    insert_checkin_header(h, "User-Agent",
                          fmt::format("kesu-{}/{} ({}; {})", ctx.product, ctx.version, ctx.platform.value_or("unknown"),
                                      ctx.arch.value_or("unknown")));
    insert_checkin_header(h, "X-Kesu-Install-Id", ctx.install_id);
    insert_checkin_header(h, "X-Kesu-Product", ctx.product);
    insert_checkin_header(h, "X-Kesu-Version", ctx.version);
    insert_checkin_header(h, "X-Kesu-Platform", ctx.platform);
    insert_checkin_header(h, "X-Kesu-Arch", ctx.arch);
    insert_checkin_header(h, "X-Kesu-Os-Build", ctx.os_build);
    insert_checkin_header(h, "X-Kesu-Hostname", ctx.host_name);
    insert_checkin_header(h, "X-Kesu-Tenant-Id", ctx.tenant_id);
    insert_checkin_header(h, "X-Kesu-User-Sub", ctx.user_sub);
    if (ctx.update_report) {
        auto r = update_report_headers(*ctx.update_report);
        insert_checkin_header(h, "X-Kesu-Update-Outcome", r.outcome);
        insert_checkin_header(h, "X-Kesu-Update-From", r.from_version);
        insert_checkin_header(h, "X-Kesu-Update-Failure-Class", r.failure_class);
        insert_checkin_header(h, "X-Kesu-Signature-Verification", r.signature_verification);
    }
    return h;
}

std::string checkin_url(std::string_view host) { return fmt::format("https://{}/ovel/latest/latest.json", host); }

namespace {

// The status of the final response's head; the body is never read. No
// redirect is followed: it would carry our headers to whatever host it names.
std::expected<long, HttpError> send_checkin(const HttpClient& client, std::string url, HeaderList headers,
                                            const CheckinSettings& settings, std::stop_token stop) {
    HttpRequest req;
    req.url = std::move(url);
    req.headers = std::move(headers);
    req.timeout_ms = static_cast<long>(settings.timeout.count());
    req.protocols = "https";
    req.follow_redirects = false;
    req.ca_file = settings.ca_file;
    std::atomic<bool> abandon{false};
    // If the stop was already requested, the callback runs inside this constructor and the flag is
    // set before the request starts. The flag is declared first so that it outlives the callback,
    // whose destructor waits for a run in progress on another thread.
    std::stop_callback on_stop(stop, [&] { abandon = true; });
    req.stop = &abandon;
    auto head = client.get(req, [](const HttpResponseHead&) { return false; }, {});
    if (!head) return std::unexpected(head.error());
    return head->status;
}

// The whole file; none when it cannot be opened or read (a directory included).
std::optional<std::string> read_text_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        // A signal interrupted the read before any data came, so it is tried again.
        if (n < 0 && errno == EINTR) continue;
        // Zero is the end of the file, so an empty file gives an empty string, not none;
        // parse_update_report then rejects it.
        if (n <= 0) {
            ::close(fd);
            if (n < 0) return std::nullopt;
            return text;
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
}

}  // namespace

void run_one_checkin(const CheckinApp& app, const CheckinSettings& settings, std::stop_token stop) {
    auto channel = release_channel(app.plugins, app.identifier);
    if (!channel) {
        log().debug("checkin: not a release build, skipping");
        return;
    }
    auto config_dir = app_config_dir(app.identifier);
    if (!config_dir) {
        log().debug("checkin: no app config dir, skipping");
        return;
    }
    // This may create the id on disk, and it happens before the host is known, so a round that
    // skips for want of a host can still leave an id behind.
    auto install_id = read_or_create_install_id(*config_dir);
    if (!install_id) {
        log().debug("checkin: could not resolve install identity, skipping");
        return;
    }
    CheckinContext ctx;
    ctx.install_id = std::move(*install_id);
    ctx.version = app.version;
    ctx.os_build = os_build();
    ctx.host_name = host_name();
    const auto report_path = *config_dir / kReportFile;
    // A missing, unreadable or malformed report does not stop the check-in; it goes out without
    // the report headers.
    if (auto text = read_text_file(report_path)) ctx.update_report = parse_update_report(*text);

    const std::string& host = *channel == ReleaseChannel::Dev ? settings.dev_host : settings.prod_host;
    if (host.empty()) {
        log().debug("checkin: no update host for this channel, skipping");
        return;
    }
    auto client = HttpClient::create();
    if (!client) {
        log().debug("checkin: skipped ({})", "client build failed");
        return;
    }
    auto status = send_checkin(**client, checkin_url(host), checkin_headers(ctx), settings, stop);
    // Returning here, as at every earlier exit, leaves the report file in place for the next
    // round.
    if (!status) {
        log().debug("checkin: skipped ({})", "request failed");
        return;
    }
    ::unlink(report_path.c_str());  // any failure ignored: the next check-in sends it again
    log().debug("checkin: {}", *status);
}

CheckinSettings checkin_settings_from_build() {
    CheckinSettings s;
    s.prod_host = KESU_UPDATER_HOST;
    s.dev_host = KESU_UPDATER_DEV_HOST;
    return s;
}

// The thread starts inside the initialiser list and uses the other members at once, so it has to
// be the last one initialised.
CheckinRunner::CheckinRunner(CheckinApp app, CheckinSettings settings, Round round)
    : app_(std::move(app)),
      settings_(std::move(settings)),
      round_(std::move(round)),
      thread_([this](std::stop_token st) { loop(st); }) {}

CheckinRunner::~CheckinRunner() { stop(); }

void CheckinRunner::stop() {
    // After the first join the thread is no longer joinable, which lets the destructor follow an
    // explicit stop. It must not be called from within a round, because a thread cannot join
    // itself.
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
}

void CheckinRunner::loop(std::stop_token stop) {
    set_thread_name("kesu-ovel-checkin");
    // Waits `delay` unless a stop comes first; true when stopped.
    auto wait = [&](std::chrono::milliseconds delay) {
        if (settings_.waiter) return settings_.waiter(delay, stop);
        std::unique_lock lk(mu_);
        // Nothing notifies wake_; the wait ends through the stop token or the delay, and the
        // constant false predicate sends spurious wake-ups back to waiting. The call returns false
        // in both cases, so the token is asked afterwards.
        wake_.wait_for(lk, stop, delay, [] { return false; });
        return stop.stop_requested();
    };
    if (wait(settings_.first_delay)) return;
    for (;;) {
        // A throw loses this check-in only; the next one comes on time.
        try {
            // An exception leaving the thread's function would end the whole process, so
            // everything is caught around this call.
            round_(app_, settings_, stop);
        } catch (...) {
            log().warn("checkin: a check-in failed: {}", exception_text(std::current_exception()));
        }
        // The delay starts after the round is over: with a 6 hour interval, a round that took 15
        // seconds puts the next start 6 hours and 15 seconds after the last.
        if (wait(settings_.interval)) return;
    }
}

std::unique_ptr<CheckinRunner> register_checkin(CheckinApp app, CheckinSettings settings) {
    // Null is a normal answer here. Otherwise the caller has to keep the runner for as long as
    // check-ins should go on, since destroying it stops the loop.
    if (!release_channel(app.plugins, app.identifier)) {
        log().debug("checkin: not a release build, no register check-in");
        return nullptr;
    }
    return std::make_unique<CheckinRunner>(std::move(app), std::move(settings));
}

}  // namespace kesu
