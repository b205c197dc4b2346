#pragma once
// The interface's two languages as the window walks see them: the
// dictionaries read from the page's source, switching the page's language,
// and what a German page still shows in English.
#include "support/window_driver.h"

#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kesu::test {

// One dictionary of the interface, read from its source: key -> text.
inline std::vector<std::pair<std::string, std::string>> dictionary(const std::string& lang) {
    std::ifstream in(std::filesystem::path(KESU_SOURCE_DIR) / "ui/src/lib/texts" / (lang + ".ts"));
    std::vector<std::pair<std::string, std::string>> out;
    std::regex line(R"re(^  "([^"]+)": (".*"),$)re");
    for (std::string s; std::getline(in, s);) {
        std::smatch m;
        if (!std::regex_match(s, m, line)) continue;
        nlohmann::json v = nlohmann::json::parse(m[2].str(), nullptr, false);
        out.emplace_back(m[1], v.is_string() ? v.get<std::string>() : std::string());
    }
    return out;
}

// The text of `key` in `lang`; empty when the dictionary lacks it.
inline std::string ui_text(const std::string& lang, const std::string& key) {
    for (auto& [k, v] : dictionary(lang))
        if (k == key) return v;
    return {};
}

// Switches the page's language with its own toggle ("DE" or "EN"), pressed
// through the page: an open dialog's scrim may cover the header.
inline std::expected<void, std::string> use_language(WindowDriver& d, const std::string& lang) {
    const std::string caption = lang == "de" ? "DE" : "EN";
    auto pressed = d.eval("const b = [...document.querySelectorAll('button.kesu-toggle')].find((e) => e.textContent.trim() === '" +
                          caption + "'); if (!b) return false; b.click(); return true;");
    if (!pressed) return std::unexpected(pressed.error());
    if (*pressed != true) return std::unexpected("no language toggle " + caption + " on this screen");
    return d.wait_for("document.documentElement.lang === '" + lang + "'");
}

// The visible texts that are English interface texts whose German differs:
// what a German screen must not show. Backend texts are in no dictionary.
inline std::vector<std::string> english_left(WindowDriver& d) {
    std::set<std::string> german;
    for (auto& [k, v] : dictionary("de")) german.insert(v);
    std::set<std::string> english;
    for (auto& [k, v] : dictionary("en"))
        if (!german.contains(v)) english.insert(v);
    std::vector<std::string> out;
    auto texts = d.visible_texts();
    if (!texts) return {"(no texts: " + texts.error() + ")"};
    for (auto& t : *texts)
        if (english.contains(t)) out.push_back(t);
    return out;
}

}  // namespace kesu::test
