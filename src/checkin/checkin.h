#pragma once
// The release build's periodic check-in: one HTTPS GET of the update manifest
// address carrying the installation's identification headers and, once, the
// outcome an updater left in "pending-update-report.json". The answer's body
// is never read; only its status is logged.
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace kesu {

struct UpdateReport {
    std::optional<std::string> outcome;
    std::optional<std::string> from_version;
    std::optional<std::string> failure_class;
    std::optional<std::string> signature_verification;

    bool operator==(const UpdateReport&) const = default;
};

// Built afresh for each check-in.
struct CheckinContext {
    std::string install_id;
    std::string version;
    std::optional<std::string> os_build;
    std::optional<std::string> host_name;
    std::optional<std::string> tenant_id;  // nothing in this program sets it
    std::optional<std::string> user_sub;   // nothing in this program sets it
    std::optional<UpdateReport> update_report;
    std::string product = "ovel";
    std::optional<std::string> platform = "linux";
    std::optional<std::string> arch = "x86_64";
};

// The values of the four report headers, each absent when not sent.
struct UpdateReportHeaders {
    std::optional<std::string> outcome;
    std::optional<std::string> from_version;
    std::optional<std::string> failure_class;
    std::optional<std::string> signature_verification;

    bool operator==(const UpdateReportHeaders&) const = default;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A report only for one JSON object (valid UTF-8, nothing but white space
// after it) whose four known members are each absent, a string or null and
// appear at most once. Other members are ignored.
std::optional<UpdateReport> parse_update_report(std::string_view text);

// Printable ASCII only, trimmed, cut to `cap` characters, trimmed again;
// none when nothing remains.
std::optional<std::string> sanitize_header_value(std::string_view value, std::size_t cap);

// Appends `name` with the sanitised value under the name's cap; nothing when
// no value remains or the name is not one of the check-in's headers.
void insert_checkin_header(HeaderList& headers, std::string_view name, const std::optional<std::string>& value);

UpdateReportHeaders update_report_headers(const UpdateReport& report);

// One field of the kernel's system-name record: the bytes up to the first NUL
// (all 65 when there is none), invalid UTF-8 replaced by U+FFFD.
std::string utsname_field(const char (&field)[65]);

// "Linux {release}" from the kernel; none when the call fails or gives nothing.
std::optional<std::string> os_build();
// The device's host name, trimmed; none when unreadable or empty.
std::optional<std::string> host_name();

// The headers of one check-in, in the order they are sent.
HeaderList checkin_headers(const CheckinContext& ctx);

// "https://{host}/ovel/latest/latest.json"; the host may carry ":port".
std::string checkin_url(std::string_view host);

struct CheckinSettings {
    std::string prod_host;  // empty: no production host (configure refuses that for a release key)
    std::string dev_host;   // empty: development releases skip each check-in
    std::chrono::milliseconds first_delay{std::chrono::seconds(30)};
    std::chrono::milliseconds interval{std::chrono::hours(6)};
    std::chrono::milliseconds timeout{std::chrono::seconds(15)};
    std::string ca_file;  // empty: the system's certificates; only tests set it
    // Waits the delay unless the stop comes first; true when it came. Empty:
    // the loop's own wait on the monotonic clock. Only tests set it, to see
    // which delays the loop asks for and to let them pass.
    std::function<bool(std::chrono::milliseconds, std::stop_token)> waiter;
};

// The hosts of this build with the standard delays. Reads no environment.
CheckinSettings checkin_settings_from_build();

// What a check-in needs of the application; `release_channel` is asked again
// from `plugins` before every check-in.
struct CheckinApp {
    nlohmann::json plugins;
    std::string identifier;
    std::string version;
};

// One check-in, logging each outcome at debug under kesu_ovel_lib::checkin.
// Blocks for at most the settings' time-out; a stop request abandons the
// request in flight.
void run_one_checkin(const CheckinApp& app, const CheckinSettings& settings, std::stop_token stop = {});

// The check-in loop on its own thread "kesu-ovel-checkin": waits the first
// delay, checks in, then waits the interval counted from the end of each
// check-in. The destructor stops the thread (abandoning a request in flight)
// and joins it.
class CheckinRunner {
public:
    // One round of the loop: run_one_checkin, or what a test hands in.
    using Round = std::function<void(const CheckinApp&, const CheckinSettings&, std::stop_token)>;

    CheckinRunner(CheckinApp app, CheckinSettings settings, Round round = run_one_checkin);
    ~CheckinRunner();
    CheckinRunner(const CheckinRunner&) = delete;
    CheckinRunner& operator=(const CheckinRunner&) = delete;

    // Requests the stop and joins; safe to call more than once.
    void stop();

private:
    void loop(std::stop_token stop);

    CheckinApp app_;
    CheckinSettings settings_;
    Round round_;
    std::mutex mu_;
    std::condition_variable_any wake_;
    std::jthread thread_;  // last: stopped and joined before the members it uses go
};

// Setup's registration: without a release channel logs "checkin: not a
// release build, no register check-in" and starts nothing.
std::unique_ptr<CheckinRunner> register_checkin(CheckinApp app, CheckinSettings settings);

}  // namespace kesu
