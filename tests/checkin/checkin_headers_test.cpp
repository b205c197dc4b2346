// The check-in's pure parts: the report file's parser, the header values and
// the kernel's name fields.
#include "checkin/checkin.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

namespace {

using kesu::UpdateReport;
using kesu::UpdateReportHeaders;
using std::nullopt;
using Opt = std::optional<std::string>;

// Characters outside printable ASCII are dropped, not replaced, so the host name with a CR LF in
// it collapses to one harmless line. When nothing is left the result is nullopt and not "", which
// lets a caller leave the header out. The control-character literal is split because a hex escape
// takes every hex digit after it: "\x01c" would be one character.
TEST(CheckinSanitize, Table) {
    struct Case {
        std::string in;
        std::size_t cap;
        Opt want;
    } cases[] = {
        {"mäx-pc", 128, "mx-pc"},
        {"host\r\nX-Evil: 1", 128, "hostX-Evil: 1"},  // no header injection
        {"a\tb\x01" "c\x7f" "d", 128, "abcd"},
        {"  padded  ", 128, "padded"},
        {"ab  cd", 3, "ab"},  // cut, then the blank left at the end removed
        {"äöüabc", 2, "ab"},  // the cap counts kept characters
        {"   ", 16, nullopt},
        {"\r\n\t", 16, nullopt},
        {"", 16, nullopt},
        {std::string(200, 'h'), 128, std::string(128, 'h')},
        {"\xff\xfeok", 16, "ok"},
    };
    for (const auto& c : cases) EXPECT_EQ(kesu::sanitize_header_value(c.in, c.cap), c.want) << c.in;
}

// Caps are looked up by header name: 40 characters become 36 for the install id, 20 become 16 for
// the outcome.
TEST(CheckinSanitize, InsertUsesEachHeadersCap) {
    kesu::HeaderList h;
    kesu::insert_checkin_header(h, "X-Kesu-Install-Id", std::string(40, 'a'));
    kesu::insert_checkin_header(h, "X-Kesu-Update-Outcome", std::string(20, 'b'));
    // Three blanks sanitize to nullopt, so this call adds nothing, just like the absent value
    // after it.
    kesu::insert_checkin_header(h, "X-Kesu-Hostname", std::string("   "));
    kesu::insert_checkin_header(h, "X-Kesu-Tenant-Id", nullopt);
    // A name without a cap of its own is left out even though its value is fine.
    kesu::insert_checkin_header(h, "X-Not-Ours", std::string("x"));
    kesu::HeaderList want{{"X-Kesu-Install-Id", std::string(36, 'a')}, {"X-Kesu-Update-Outcome", std::string(16, 'b')}};
    // Comparing the whole list also shows that the three skipped calls left no empty entry behind.
    EXPECT_EQ(h, want);
}

// Each field follows its own rule after trimming. An outcome other than "success" or "failed" is
// dropped, and the failure class goes with it; under "failed" a missing or unlisted class turns
// into "unknown". The version and the signature do not depend on the outcome. In the long
// from_version, 31 ones, two blanks and 7 twos are cut at 32, which leaves 31 ones and a blank,
// and the blank is then trimmed.
TEST(CheckinReportHeaders, Table) {
    struct Case {
        const char* name;
        UpdateReport in;
        UpdateReportHeaders want;
    } cases[] = {
        {"failed with a known class", {" failed ", nullopt, "disk_full", nullopt}, {"failed", nullopt, "disk_full", nullopt}},
        {"class is case-sensitive", {"failed", nullopt, "Disk_Full", nullopt}, {"failed", nullopt, "unknown", nullopt}},
        {"failed without a class", {"failed", nullopt, nullopt, nullopt}, {"failed", nullopt, "unknown", nullopt}},
        {"class trimmed", {"failed", nullopt, " network_unreachable\n", nullopt},
         {"failed", nullopt, "network_unreachable", nullopt}},
        {"success drops the class", {"success", nullopt, "disk_full", nullopt}, {"success", nullopt, nullopt, nullopt}},
        {"other outcome", {"rolled_back", "1.24.0", "disk_full", "ok"}, {nullopt, "1.24.0", nullopt, "ok"}},
        {"outcome is case-sensitive", {"Success", "1.24.0", nullopt, "skipped"}, {nullopt, "1.24.0", nullopt, "skipped"}},
        {"signature mixed", {nullopt, nullopt, nullopt, "mixed"}, {}},
        {"signature upper case", {nullopt, nullopt, nullopt, "OK"}, {}},
        {"signature trimmed", {nullopt, nullopt, nullopt, " failed "}, {nullopt, nullopt, nullopt, "failed"}},
        {"long from_version", {nullopt, std::string(31, '1') + "  " + std::string(7, '2'), nullopt, nullopt},
         {nullopt, std::string(31, '1'), nullopt, nullopt}},
        {"from_version of 40", {nullopt, std::string(40, '9'), nullopt, nullopt},
         {nullopt, std::string(32, '9'), nullopt, nullopt}},
        {"blank from_version", {nullopt, "  ", nullopt, nullopt}, {}},
        {"empty report", {}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(kesu::update_report_headers(c.in), c.want) << c.name;
}

// nullopt means the whole text was refused, while "{}" gives a report with no field set. A null
// counts as absent, but any other non-string in one of the four known members refuses everything.
// Unknown members may hold anything and may repeat; a known one may not, even with equal or null
// values. Bad UTF-8 refuses the text wherever it stands, also in an ignored member or after the
// closing brace. Values are not judged here: "Größe" passes and is only dropped when the headers
// are made.
TEST(CheckinReportParser, Table) {
    struct Case {
        std::string text;
        std::optional<UpdateReport> want;
    } cases[] = {
        {"{}", UpdateReport{}},
        {"{}\n", UpdateReport{}},
        {" \t\r\n{} \n", UpdateReport{}},
        {R"({"outcome":null})", UpdateReport{}},
        {R"({"outcome":"failed","from_version":"1.24.0","failure_class":"disk_full","signature_verification":"ok"})",
         UpdateReport{"failed", "1.24.0", "disk_full", "ok"}},
        {R"({"x":1,"x":[2],"outcome":"success"})", UpdateReport{"success", nullopt, nullopt, nullopt}},
        {R"({"nested":{"outcome":"a","outcome":"b"},"outcome":"success"})",
         UpdateReport{"success", nullopt, nullopt, nullopt}},  // repeats below the top object are other members'
        {R"({"outcome":"Größe"})", UpdateReport{"Größe", nullopt, nullopt, nullopt}},
        {R"({"outcome":1})", nullopt},
        {R"({"from_version":true})", nullopt},
        {R"({"signature_verification":{}})", nullopt},
        {R"({"failure_class":["disk_full"]})", nullopt},
        {R"({"outcome":"a","outcome":"b"})", nullopt},
        {R"({"outcome":null,"outcome":null})", nullopt},
        {R"({"failure_class":"a","x":0,"failure_class":"a"})", nullopt},
        {R"({"out\u0063ome":"a","outcome":"b"})", nullopt},  // the same key, escaped
        {"{} x", nullopt},
        {"{}{}", nullopt},
        {"[]", nullopt},
        {"\"success\"", nullopt},
        {"null", nullopt},
        {"", nullopt},
        {"{", nullopt},
        {"{\"outcome\":\"\xff\"}", nullopt},
        {"{\"x\":\"\xc3\"}", nullopt},
        {"{} \xff", nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(kesu::parse_update_report(c.text), c.want) << c.text;
}

// The name ends at the first NUL or at the end of the array, whichever comes first. Each bad byte
// here becomes the three bytes of U+FFFD, so the result can outgrow the field: 64 letters and a
// lone \xc3 give 67 bytes.
TEST(CheckinUtsname, Field) {
    struct Case {
        std::string bytes;  // padded with NULs to 65
        std::string want;
    } cases[] = {
        {"Linux", "Linux"},
        {std::string(65, 'r'), std::string(65, 'r')},  // no NUL at all: all 65 bytes
        {std::string("ab\0cd", 5), "ab"},
        {"m\xe4x", "m\xef\xbf\xbdx"},                   // Latin-1 byte: U+FFFD
        {std::string(63, 'a') + "\xc3", std::string(63, 'a') + "\xef\xbf\xbd"},
        {std::string(64, 'a') + "\xc3", std::string(64, 'a') + "\xef\xbf\xbd"},  // cut sequence at the very end
        {"", ""},
    };
    for (const auto& c : cases) {
        // Zeroed for each case, so "Linux" is followed by 60 NULs.
        char field[65] = {};
        // size() leaves out the string's own terminator, so a 65-byte case fills the array and no
        // NUL remains to stop at.
        std::memcpy(field, c.bytes.data(), std::min(c.bytes.size(), sizeof field));
        EXPECT_EQ(kesu::utsname_field(field), c.want) << c.bytes;
    }
}

// Checks the complete list in sending order, then what changes when the optional parts are
// missing.
TEST(CheckinHeaders, OrderAndAbsentValues) {
    kesu::CheckinContext ctx;
    ctx.install_id = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
    ctx.version = "1.25.0";
    ctx.os_build = "Linux 6.1.0-test";
    // Sanitizes to nothing, so the expected list has no X-Kesu-Hostname.
    ctx.host_name = "   ";
    ctx.tenant_id = "tenant";  // never set by the program; shows the table still caps it
    // The missing class is sent as "unknown" because the outcome is "failed"; "mixed" is not an
    // accepted signature value and yields no header.
    ctx.update_report = UpdateReport{"failed", "1.24.0", nullopt, "mixed"};
    // Platform and arch are not assigned above: linux and x86_64 are the values a new context
    // starts with.
    kesu::HeaderList want{
        {"User-Agent", "kesu-ovel/1.25.0 (linux; x86_64)"},
        {"X-Kesu-Install-Id", ctx.install_id},
        {"X-Kesu-Product", "ovel"},
        {"X-Kesu-Version", "1.25.0"},
        {"X-Kesu-Platform", "linux"},
        {"X-Kesu-Arch", "x86_64"},
        {"X-Kesu-Os-Build", "Linux 6.1.0-test"},
        {"X-Kesu-Tenant-Id", "tenant"},
        {"X-Kesu-Update-Outcome", "failed"},
        {"X-Kesu-Update-From", "1.24.0"},
        {"X-Kesu-Update-Failure-Class", "unknown"},
    };
    EXPECT_EQ(kesu::checkin_headers(ctx), want);

    ctx.platform.reset();
    ctx.arch.reset();
    ctx.update_report.reset();
    auto h = kesu::checkin_headers(ctx);
    // The User-Agent has a fixed shape, so an absent platform or arch is written as "unknown"
    // instead of being left out.
    EXPECT_EQ(h.front().second, "kesu-ovel/1.25.0 (unknown; unknown)");
    // The report's headers come last, so without a report the tenant id closes the list.
    EXPECT_EQ(h.back().first, "X-Kesu-Tenant-Id");
}

}  // namespace
