// The guard at the edge where GTK and WebKit call the shell from C: a throw
// ends there, logged, and the signal gets the neutral answer, or, for a
// handler that exists to refuse something, the refusal.
#include "platform/shell_internal.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using kesu::platform::shell_detail::Edge;

int edge_handler_calls = 0;
int edge_refusals = 0;

gboolean edge_throws(GtkWidget*, gpointer) {
    ++edge_handler_calls;
    throw std::runtime_error("handler broke");
}
gboolean edge_allows(GtkWidget*, gpointer) {
    ++edge_handler_calls;
    return FALSE;
}
gboolean edge_refuses(GtkWidget*, gpointer) {
    ++edge_refusals;
    return TRUE;
}
void edge_throws_nothing_to_answer(int) { throw 7; }

TEST(ShellEdge, AThrowAnswersTheNeutralValueOrTheRefusal) {
    kesu::test::LogCapture log("kesu_ovel_lib::platform::shell", spdlog::level::err);
    struct Case {
        const char* name;
        gboolean (*edge)(GtkWidget*, gpointer);
        gboolean want;
        int refusals;
        bool logged;
    };
    const Case cases[] = {
        {"throw, neutral answer", &Edge<edge_throws>::call, FALSE, 0, true},
        {"throw, refused", &Edge<edge_throws, edge_refuses>::call, TRUE, 1, true},
        {"no throw: the handler's own answer, no refusal", &Edge<edge_allows, edge_refuses>::call, FALSE, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        edge_handler_calls = edge_refusals = 0;
        log.clear();
        EXPECT_EQ(c.edge(nullptr, nullptr), c.want);
        EXPECT_EQ(edge_handler_calls, 1);
        EXPECT_EQ(edge_refusals, c.refusals);
        const auto records = log.records();
        ASSERT_EQ(records.size(), c.logged ? 1u : 0u);
        if (c.logged) {
            EXPECT_EQ(records[0].text, "shell: a window callback failed: handler broke");
        }
    }
    log.clear();
    Edge<edge_throws_nothing_to_answer>::call(1);
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].text, "shell: a window callback failed: an exception that is not a std::exception");
}

}  // namespace
