#pragma once
// The tray facility: an icon with a string id, a 32x32 RGBA image, a tooltip
// and a menu of items with string ids, each replaceable later. The tray code
// talks to the abstract TrayFacility; GtkTrayFacility shows the icon through
// GTK 3 and an app-indicator library loaded at run time.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using GtkWidget = struct _GtkWidget;

namespace kesu {

class TrayError {
public:
    explicit TrayError(std::string text) : text_(std::move(text)) {}
    const std::string& display() const { return text_; }

private:
    std::string text_;
};

// Straight (not premultiplied) RGBA, rows top to bottom.
struct TrayImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;

    bool operator==(const TrayImage&) const = default;
};

struct TrayMenuEntry {
    enum class Kind { Item, Separator };
    Kind kind = Kind::Item;
    std::string id;  // empty for a separator
    std::string text;
    bool enabled = true;

    bool operator==(const TrayMenuEntry&) const = default;
};

struct TrayMenu {
    std::vector<TrayMenuEntry> entries;

    bool operator==(const TrayMenu&) const = default;
};

// Called on the GTK thread with the id of the clicked item.
using TrayMenuHandler = std::function<void(std::string_view item_id)>;

struct TrayIconSpec {
    std::string id;
    TrayImage image;
    std::string tooltip;
    TrayMenu menu;
    TrayMenuHandler on_menu_event;
};

class TrayFacility {
public:
    virtual ~TrayFacility() = default;

    // Menu pieces. The defaults validate the texts (UTF-8, no NUL, item ids
    // non-empty and unique within a menu); implementations may refuse more.
    virtual std::expected<TrayMenuEntry, TrayError> new_item(std::string id, std::string text,
                                                             bool enabled);
    virtual std::expected<TrayMenuEntry, TrayError> new_separator();
    virtual std::expected<TrayMenu, TrayError> new_menu(std::vector<TrayMenuEntry> entries);

    virtual std::expected<void, TrayError> create_icon(TrayIconSpec spec) = 0;
    virtual bool has_icon(std::string_view id) const = 0;
    virtual std::expected<void, TrayError> set_icon_image(std::string_view id, const TrayImage& image) = 0;
    virtual std::expected<void, TrayError> set_tooltip(std::string_view id, std::string_view text) = 0;
    virtual std::expected<void, TrayError> set_menu(std::string_view id, TrayMenu menu) = 0;
};

// What the indicator actually holds, read back from the GTK objects.
struct TrayIconSnapshot {
    std::string title;
    std::string icon_file;  // the PNG the indicator shows
    TrayMenu menu;
};

// The real facility. Construct it on the thread that initialised GTK; every
// GTK call happens there. Calls from other threads are queued to that
// thread's main loop (in call order) and return once queued, never waiting
// for the main loop. Errors found before queueing (no indicator library,
// unknown icon, bad image, PNG not writable) are returned at once.
class GtkTrayFacility final : public TrayFacility {
public:
    // The libraries tried in order; the first that loads wins.
    static std::vector<std::string> default_libraries();

    explicit GtkTrayFacility(std::vector<std::string> libraries = default_libraries());
    ~GtkTrayFacility() override;
    GtkTrayFacility(const GtkTrayFacility&) = delete;
    GtkTrayFacility& operator=(const GtkTrayFacility&) = delete;

    std::expected<void, TrayError> create_icon(TrayIconSpec spec) override;
    bool has_icon(std::string_view id) const override;
    std::expected<void, TrayError> set_icon_image(std::string_view id, const TrayImage& image) override;
    std::expected<void, TrayError> set_tooltip(std::string_view id, std::string_view text) override;
    std::expected<void, TrayError> set_menu(std::string_view id, TrayMenu menu) override;

    // GTK thread only: read back an icon's state, and its menu widget (whose
    // items are named by their ids). Empty / null when the icon is unknown
    // or not yet created on the GTK thread.
    std::optional<TrayIconSnapshot> snapshot(std::string_view id) const;
    GtkWidget* native_menu(std::string_view id) const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace kesu
