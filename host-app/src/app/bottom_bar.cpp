// The bottom bar: broadcast and pause buttons, sound buttons, level meter, the viewer link
// and the buttons for the drawer tabs, the QR window and copying the link.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "app/draw_parts.hpp"

namespace parlowind::app {

namespace {

// The width a button will take, known before it is drawn: link_tools needs it because it places
// its items by their left edge while working from the right. The size passed must be the one the
// button is drawn with.
float button_width(const char* text, float size) {
    return text_size_in(FontFamily::Proportional, size, text).x + 2 * ImGui::GetStyle().FramePadding.x;
}

// Places the cursor so that an item of height `h` is centred on the row.
void at(float x, const Rect& row, float h) { ImGui::SetCursorScreenPos(ImVec2(x, row.cy() - h / 2)); }

// Refers to the last submitted item, so it has to be read before anything else is drawn.
float item_right() { return ImGui::GetItemRectMax().x; }

void level_row(float level) {
    // The label and the 16 px meter are centred on one row as tall as the taller of them.
    const float label_h = text_size_in(FontFamily::Proportional, 9.5f, "Уровень").y;
    const float row_h = std::max(label_h, 16.0f);
    // Kept because the label moves the cursor; both vertical offsets are measured from this one
    // point.
    const ImVec2 top = ImGui::GetCursorScreenPos();
    ImGui::SetCursorScreenPos(ImVec2(top.x, top.y + (row_h - label_h) / 2));
    label("Уровень", 9.5f, palette::text_faint);
    ImGui::SameLine(0, 6);
    ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, top.y + (row_h - 16) / 2));
    level_meter(level);
}

ButtonLook small_tool_look() {
    ButtonLook look;
    look.text = palette::text;
    look.fill = palette::field;
    look.border = palette::border;
    look.rounding = 8;
    // link_tools measures the QR and copy buttons at this same size; a change here alone would
    // shift them off their places.
    look.text_size = 11.5f;
    return look;
}

void link_popup(const std::optional<std::string>& room_url) {
    std::string text = link_field_text(room_url);
    label(text, 11, room_url ? palette::text_dim : palette::text_faint, FontFamily::Monospace);
    if (room_url) hover_text(room_url->c_str());
}

// The right part of the bar, laid out from `right` leftwards.
void link_tools(HostApp& app, UiContext& ctx, const Rect& row, float left_limit) {
    float x = row.x1;
    const float gap = 8;

    // The count is part of the measured text, so a longer number moves everything to its left
    // further left.
    std::string chat_text = app.unread > 0 ? fmt::format("Чат ({})", app.unread) : std::string("Чат");
    x -= button_width(chat_text.c_str(), 11.5f);
    at(x, row, 30);
    if (paint_button(chat_text.c_str(), app.drawer == DrawerTab::Chat)) {
        if (app.drawer == DrawerTab::Chat) {
            app.drawer = DrawerTab::Closed;
        } else {
            app.drawer = DrawerTab::Chat;
            app.unread = 0;
        }
    }

    x -= gap + button_width("Параметры", 11.5f);
    at(x, row, 30);
    if (paint_button("Параметры", app.drawer == DrawerTab::Settings))
        app.drawer = app.drawer == DrawerTab::Settings ? DrawerTab::Closed : DrawerTab::Settings;

    // Text height plus the padding above and below, so that the row centres these buttons by their
    // own height and not by the 30 used for the others.
    float tool_h = text_size_in(FontFamily::Proportional, 11.5f, "QR").y + 2 * ImGui::GetStyle().FramePadding.y;
    x -= gap + button_width("QR", 11.5f);
    at(x, row, tool_h);
    if (styled_button("QR", small_tool_look())) {
        // toggle_qr would close a window that is already open, so it is called only when the
        // window is hidden; without a link the click just explains itself.
        if (!app.room_url)
            app.toast("Ссылка появится после старта эфира");
        else if (!app.show_qr)
            app.toggle_qr();
    }
    hover_text("Показать QR-код");

    x -= gap + button_width("Копировать", 11.5f);
    at(x, row, tool_h);
    if (styled_button("Копировать", small_tool_look())) copy_room_link(app, ctx);

    // The link field takes what it needs; it never runs over the buttons on the left.
    std::string text = link_field_text(app.room_url);
    ImVec2 ts = text_size_in(FontFamily::Monospace, 11, text);
    // The 20 here and the 12 added to the height below are twice the frame's margins of 10 and 6.
    // A link 200 px wide gets a field of 220 px.
    float w = ts.x + 20;
    x -= gap + w;
    // When the space is too narrow the field is left out whole. The buttons are drawn by then, so
    // the link can still be copied.
    if (x < left_limit) return;
    at(x, row, ts.y + 12);
    Framed frame("link-field", palette::field, palette::border, 9, ImVec2(10, 6));
    link_popup(app.room_url);
}

}  // namespace

// Lays the controls out from left to right, each starting 8 px after the real right edge of the
// one before, so labels of changing length and the optional pause button need no fixed positions.
// What remains on the right goes to link_tools.
void stream_controls(HostApp& app, UiContext& ctx, const Rect& row) {
    const float gap = 8;
    float x = row.x0;
    const ImGuiStyle& style = ImGui::GetStyle();

    // Main button.
    {
        const char* text = app.live ? "Остановить" : "Начать эфир";
        ButtonLook look;
        look.text = app.live ? palette::live : rgb(0x04060B);
        look.fill = app.live ? rgb(0x2A1416) : palette::accent;
        look.border = palette::live;
        if (!app.live) look.border = palette::accent;
        look.rounding = 10;
        look.text_size = 12.5f;
        float h = text_size_in(FontFamily::Proportional, 12.5f, text).y + 2 * style.FramePadding.y;
        at(x, row, h);
        // The ID scope keeps this button apart from a widget with the same text elsewhere in the
        // window.
        ImGui::PushID("main-button");
        if (styled_button(text, look)) app.toggle_broadcast();
        ImGui::PopID();
        x = item_right() + gap;
    }

    // Reads the flag again after the main button, whose click may just have changed it, so the
    // pause button comes or goes in that same frame.
    if (app.live) {
        const char* text = app.paused ? "Продолжить" : "Пауза";
        at(x, row, 30);
        if (paint_button(text, app.paused)) app.toggle_pause();
        x = item_right() + gap;
    }

    at(x, row, 30);
    if (paint_button("Звук ПК", app.kind_selected(audio::AudioDeviceKind::System)))
        app.toggle_device_kind(audio::AudioDeviceKind::System);
    x = item_right() + gap;
    at(x, row, 30);
    if (paint_button("Микрофон", app.kind_selected(audio::AudioDeviceKind::Microphone)))
        app.toggle_device_kind(audio::AudioDeviceKind::Microphone);
    x = item_right() + gap;

    // A level counts for less than 400 ms after it arrived. When updates stop, the meter drops to
    // zero and does not freeze at the last value.
    float level = app.now() - app.audio_level_at < std::chrono::milliseconds(400) ? app.audio_level : 0.0f;
    // The 16 px meter plus the frame's margin of 4 above and below.
    at(x, row, 24);
    {
        Framed frame("level-group", palette::field, palette::border, 8, ImVec2(8, 4));
        level_row(level);
    }
    x = item_right() + gap;

    // Comes last because x, now one gap past the level group, is the limit that the link field may
    // not cross.
    link_tools(app, ctx, row, x);
}

}  // namespace parlowind::app
