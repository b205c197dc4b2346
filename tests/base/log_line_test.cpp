// What the program's log layout writes for a message: one line, whatever the
// message carries.
#include "platform/log.h"

#include <spdlog/sinks/ostream_sink.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace kesu {
namespace {

// The text after "] " of the one line the program's formatter writes.
std::string written(const std::string& message) {
    // Declared before the sink, which keeps a reference to it, so the stream outlives the sink.
    std::ostringstream out;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_st>(out);
    // The formatter sits on the sink before the logger takes it; setting a pattern on the logger
    // afterwards would replace it.
    sink->set_formatter(log_line_formatter());
    spdlog::logger lg("kesu_ovel_lib::platform::shell", sink);
    // Passing the message as an argument keeps braces inside it from being read as format fields.
    lg.warn("{}", message);
    const std::string line = out.str();
    // On empty output both sides equal npos and this check passes; the starts_with check below
    // then reports the failure.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "not one line: " << line;
    EXPECT_TRUE(line.starts_with("[")) << line;
    constexpr std::string_view head_end = " warning kesu_ovel_lib::platform::shell] ";
    const auto at = line.find(head_end);
    EXPECT_NE(at, std::string::npos) << line;
    // Going on with npos would wrap the offset round to a small number and return the wrong text.
    if (at == std::string::npos) return line;
    const auto text = at + head_end.size();
    return line.substr(text, line.size() - 1 - text);
}

TEST(LogLine, OutsideTextCannotWriteALineOfItsOwn) {
    struct Case {
        const char* name;
        std::string message;
        std::string line;
    };
    // The nul case needs its explicit length because a plain literal would end at the zero byte.
    // Literals such as "\x85" "b" are split so that b is not read as another hex digit.
    // Backslashes are not doubled, so a real newline and a typed \n come out alike.
    const Case cases[] = {
        {"plain", "refused command `ovel_nope` — größer", "refused command `ovel_nope` — größer"},
        {"lf", "a\nb", "a\\nb"},
        {"crlf", "a\r\nb", "a\\r\\nb"},
        {"tab", "a\tb", "a\\tb"},
        {"nul", std::string("nul\0end", 7), "nul\\x00end"},
        {"escape_sequence", "\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
        {"delete", "a\x7f", "a\\x7f"},
        {"c1_next_line", "a\xc2\x85" "b", "a\\u0085b"},
        {"c1_csi", "\xc2\x9b" "2J", "\\u009b2J"},
        {"line_separator", "a\u2028b\u2029c", "a\\u2028b\\u2029c"},
        {"not_utf8", "a\xff\xfe" "b", "a\\xff\\xfeb"},
        {"cut_sequence", "a\xe2\x82", "a\\xe2\\x82"},
        {"surrogate_bytes", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"forged_line",
         "plugin:x\n[2099-01-01T00:00:00.000Z error kesu_ovel_lib::store] forged",
         "plugin:x\\n[2099-01-01T00:00:00.000Z error kesu_ovel_lib::store] forged"},
        {"backslash_kept", "C:\\path\\n", "C:\\path\\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(written(c.message), c.line);
    }
}

}  // namespace
}  // namespace kesu
