#pragma once
// Test helpers for the tray: a recording tray facility (the tray-state logic
// is tested without a desktop; the GTK layer has its own test) and a capture
// of what the tray logs.
#include "platform/log.h"
#include "platform/tray_icon.h"


#include "support/log_capture.h"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kesu::test {

// What the tray logs, at every level.
class TrayLogCapture : public LogCapture {
public:
    TrayLogCapture() : LogCapture("kesu_ovel_lib::tray") {}
};

// Records every change; each operation can be made to fail.
class RecordingTray : public TrayFacility {
public:
    bool icon_present = false;
    std::optional<std::string> fail_create, fail_image, fail_tooltip, fail_set_menu;
    std::optional<std::string> fail_item_id;  // new_item fails for this id

    std::string icon_id;
    TrayImage image;
    std::string tooltip;
    TrayMenu menu;
    TrayMenuHandler handler;
    std::vector<std::string> calls;  // "image", "tooltip", "menu" in call order

    std::expected<TrayMenuEntry, TrayError> new_item(std::string id, std::string text, bool enabled) override {
        if (fail_item_id && *fail_item_id == id) return std::unexpected(TrayError("cannot make item " + id));
        return TrayFacility::new_item(std::move(id), std::move(text), enabled);
    }
    std::expected<void, TrayError> create_icon(TrayIconSpec spec) override {
        if (fail_create) return std::unexpected(TrayError(*fail_create));
        icon_present = true;
        icon_id = spec.id;
        image = std::move(spec.image);
        tooltip = std::move(spec.tooltip);
        menu = std::move(spec.menu);
        handler = std::move(spec.on_menu_event);
        return {};
    }
    bool has_icon(std::string_view id) const override { return icon_present && id == icon_id; }
    std::expected<void, TrayError> set_icon_image(std::string_view, const TrayImage& img) override {
        calls.push_back("image");
        if (fail_image) return std::unexpected(TrayError(*fail_image));
        image = img;
        return {};
    }
    std::expected<void, TrayError> set_tooltip(std::string_view, std::string_view text) override {
        calls.push_back("tooltip");
        if (fail_tooltip) return std::unexpected(TrayError(*fail_tooltip));
        tooltip = text;
        return {};
    }
    std::expected<void, TrayError> set_menu(std::string_view, TrayMenu m) override {
        calls.push_back("menu");
        if (fail_set_menu) return std::unexpected(TrayError(*fail_set_menu));
        menu = std::move(m);
        return {};
    }
};

}  // namespace kesu::test
