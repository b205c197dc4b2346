// The desktop settings the window shell hands to the web view.
#include "platform/shell.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

// A null pointer means the variable is unset, while "" sets it to an empty string, so the two stay
// distinct inputs. An expected nullopt means no language is reported.
struct LocaleCase {
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    std::optional<std::string> expected;
};

class WebViewLanguage : public ::testing::TestWithParam<LocaleCase> {
protected:
    static void put(const char* name, const char* value) {
        // The 1 makes setenv overwrite a value that is already there.
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
};

TEST_P(WebViewLanguage, FollowsTheLocaleVariablesAsTheTrayDoes) {
    const auto& c = GetParam();
    // All three are written for every case because the environment outlives a test within the
    // process, and a leftover LC_ALL could decide the next case.
    put("LC_ALL", c.lc_all);
    put("LC_MESSAGES", c.lc_messages);
    put("LANG", c.lang);
    EXPECT_EQ(kesu::platform::webview_language_from_env(), c.expected);
}

// Expected tags drop the codeset and modifier, use a hyphen and are lowercase: "en_GB.UTF-8@euro"
// gives "en-gb". Names come from the row index, so inserting a row renumbers those after it.
INSTANTIATE_TEST_SUITE_P(
    Cases, WebViewLanguage,
    ::testing::Values(LocaleCase{"de_AT.UTF-8", "en_US.UTF-8", "en_US.UTF-8", "de-at"},
                      LocaleCase{"", "DE_de", "en_US", "de-de"},                 // empty counts as unset
                      LocaleCase{nullptr, nullptr, "en_GB.UTF-8@euro", "en-gb"},
                      LocaleCase{nullptr, nullptr, "de", "de"},
                      LocaleCase{"C", "de_DE.UTF-8", nullptr, std::nullopt},     // the first set one decides
                      LocaleCase{nullptr, "POSIX", nullptr, std::nullopt},
                      LocaleCase{"C.UTF-8", nullptr, nullptr, std::nullopt},
                      LocaleCase{nullptr, nullptr, nullptr, std::nullopt}),
    [](const ::testing::TestParamInfo<LocaleCase>& info) { return "case" + std::to_string(info.index); });

}  // namespace
