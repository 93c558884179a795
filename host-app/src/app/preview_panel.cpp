// The central region: the capture-source row and the 16:9 screen with the live preview or
// the source thumbnail, the viewer's pointer trail and the live badges.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "app/draw_parts.hpp"
#include "media/sources.hpp"

namespace parlowind::app {

namespace {

void source_combo_rows(HostApp& app) {
    for (std::size_t i = 0; i < app.sources.size(); ++i) {
        const std::string& full = app.sources[i].label;
        std::string text = truncate_label(full, 60);
        bool selected = i == app.source_index;
        ImGui::PushID(static_cast<int>(i));
        // The title is drawn as it is: as the row's label the toolkit would end it at "##".
        ImVec2 at = ImGui::GetCursorScreenPos();
        if (ImGui::Selectable("##source-row", selected, 0, ImVec2(0, ImGui::GetTextLineHeight())))
            app.source_index = i;
        hover_text(full.c_str());
        ImGui::GetWindowDrawList()->AddText(at, selected ? to_u32(palette::black) : ImGui::GetColorU32(ImGuiCol_Text),
                                            text.data(), text.data() + text.size());
        ImGui::PopID();
    }
}

// Right-aligned in its area (left..right); a text wider than the area is cut at the area's
// left edge rather than drawn over the refresh button.
void source_combo_label(const std::string& text, float left, float right, float cy) {
    std::string cut = truncate_label(text, 44);
    ImVec2 ts = text_size_in(FontFamily::Monospace, 10.5f, cut);
    ImGui::PushClipRect(ImVec2(left, cy - ts.y), ImVec2(right, cy + ts.y), true);
    ImGui::SetCursorScreenPos(ImVec2(right - ts.x, cy - ts.y / 2));
    label(cut, 10.5f, palette::text_dim, FontFamily::Monospace);
    ImGui::PopClipRect();
}

void source_combo(HostApp& app, const Rect& row) {
    bool valid = app.source_index < app.sources.size();
    std::string selected = valid ? truncate_label(app.sources[app.source_index].label, 26) : "Нет источников";
    ImGui::PushFont(font(FontFamily::Proportional, 12));
    float h = ImGui::GetFrameHeight();
    ImGui::SetCursorScreenPos(ImVec2(row.x0, row.cy() - h / 2));
    ImGui::SetNextItemWidth(340);
    ImGui::PushStyleColor(ImGuiCol_PopupBg, to_u32(palette::floating));
    {
        StateLook look("##source-combo");
        if (ImGui::BeginCombo("##source-combo", selected.c_str())) {
            source_combo_rows(app);
            ImGui::EndCombo();
        }
    }
    ImGui::PopStyleColor();
    ImGui::PopFont();
    float x = ImGui::GetItemRectMax().x + 8;

    ImVec2 rs = text_size_in(FontFamily::Proportional, 10.5f, "Обновить");
    ImGui::SetCursorScreenPos(ImVec2(x, row.cy() - (rs.y + 4) / 2));
    if (frameless_button("Обновить", 10.5f, palette::text_dim)) {
        app.sources = media::list_capture_sources();
        app.source_index = app.sources.empty() ? 0 : std::min(app.source_index, app.sources.size() - 1);
        app.thumb_shown.reset();
        app.thumb_requested.reset();
        app.thumb_texture.reset();
    }
    hover_text("Обновить список источников");
    x = ImGui::GetItemRectMax().x + 6;

    if (row.x1 - x > 90) {
        SummaryInput in;
        in.has_telemetry = app.telemetry.has_value();
        if (app.telemetry) {
            in.telemetry_codec = app.telemetry->codec;
            in.telemetry_fps = app.telemetry->fps;
            in.telemetry_width = app.telemetry->width;
            in.telemetry_height = app.telemetry->height;
        }
        in.fps = app.fps;
        in.bitrate_mbps = app.bitrate_mbps;
        in.av1 = app.av1;
        source_combo_label(stream_summary_text(in), x, row.x1, row.cy());
    }
}

void centred_text(ImDrawList* dl, FontFamily family, float size, Rgba colour, ImVec2 centre, const std::string& text) {
    ImFont* f = font(family, size);
    ImVec2 ts = text_size_in(family, size, text);
    dl->AddText(f, f->FontSize, ImVec2(centre.x - ts.x / 2, centre.y - ts.y / 2), to_u32(colour), text.c_str());
}

// The 16:9 screen of the central region and the live preview's place in it.
Rect preview_screen(const Rect& c) { return fit_aspect(Rect{c.x0 + 14, c.y0 + 56, c.x1 - 14, c.y1 - 14}, 16, 9); }

Rect preview_picture(const HostApp& app, const Rect& screen) {
    if (app.preview_size.first == 0 || app.preview_size.second == 0) return screen;
    return fit_aspect(screen, static_cast<float>(app.preview_size.first), static_cast<float>(app.preview_size.second));
}

}  // namespace

std::optional<Rect> opaque_preview_hole(const HostApp& app, const Rect& central) {
    // While not live the thumbnail area lies over the preview.
    if (!app.live || !app.preview_texture || !app.preview_opaque) return std::nullopt;
    Rect hole = whole_pixels_inside(preview_picture(app, preview_screen(central)));
    if (hole.width() <= 0) return std::nullopt;
    return hole;
}

void draw_preview_panel(HostApp& app, const Rect& c) {
    source_combo(app, Rect{c.x0 + 14, c.y0 + 14, c.x1 - 14, c.y0 + 44});

    ImDrawList* dl = ImGui::GetWindowDrawList();
    Rect screen = preview_screen(c);
    // The screen's fill is painted only around the opaque preview: clipped to the bands around
    // it, each pixel gets exactly what the whole fill would give it.
    if (std::optional<Rect> hole = opaque_preview_hole(app, c)) {
        Rect clip{dl->GetClipRectMin().x, dl->GetClipRectMin().y, dl->GetClipRectMax().x, dl->GetClipRectMax().y};
        for (const Rect& band : rects_around(clip, *hole)) {
            dl->PushClipRect(band.min(), band.max(), true);
            dl->AddRectFilled(screen.min(), screen.max(), to_u32(rgb(0x040405)), 12);
            dl->PopClipRect();
        }
    } else {
        dl->AddRectFilled(screen.min(), screen.max(), to_u32(rgb(0x040405)), 12);
    }
    dl->AddRect(screen.min(), screen.max(), to_u32(palette::border), 12, 0, 1.0f);

    // The picture kept from the last broadcast is not drawn once it ends: the idle cover, inset
    // by a pixel with a smaller radius, would leave its edge and corners showing.
    if (app.preview_texture && app.live) {
        Rect pic = preview_picture(app, screen);
        dl->AddImage(app.preview_texture->id(), pic.min(), pic.max());
        dl->PushClipRect(pic.min(), pic.max(), true);
        Instant now = app.now();
        for (const LaserPoint& p : app.laser) {
            double age = std::chrono::duration<double>(now - p.at).count();
            LaserAlpha a = laser_alpha(age);
            ImVec2 at(pic.x0 + p.x * pic.width(), pic.y0 + p.y * pic.height());
            Rgba disc = palette::live, ring = palette::live;
            disc.a = a.disc;
            ring.a = a.ring;
            dl->AddCircleFilled(at, 9, to_u32(disc), 24);
            dl->AddCircle(at, 9, to_u32(ring), 24, 2.0f);
        }
        dl->PopClipRect();
    }

    if (!app.live) {
        Rect inner = screen.shrink(1);
        dl->AddRectFilled(inner.min(), inner.max(), to_u32(rgb(0x040405)), 11);
        if (app.thumb_texture) {
            Rect box = screen.shrink(10);
            Rect pic = fit_aspect(box, static_cast<float>(app.thumb_texture->width()),
                                  static_cast<float>(app.thumb_texture->height()));
            dl->AddImage(app.thumb_texture->id(), pic.min(), pic.max());
            centred_text(dl, FontFamily::Proportional, 10.5f, palette::text_faint, ImVec2(screen.cx(), screen.y1 - 20),
                         "Превью источника · нажмите «Начать эфир»");
        } else {
            centred_text(dl, FontFamily::Proportional, 13, palette::text_dim, ImVec2(screen.cx(), screen.cy() - 8),
                         app.thumb_requested ? "Загрузка превью источника…"
                                             : "Нажмите «Начать эфир», чтобы выбрать источник");
            centred_text(dl, FontFamily::Monospace, 10.5f, palette::text_faint, ImVec2(screen.cx(), screen.cy() + 14),
                         "WebRTC P2P · H.264 · без медиасервера");
        }
        return;
    }

    uint64_t elapsed = 0;
    if (app.live_since)
        elapsed = static_cast<uint64_t>(
            std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(app.now() - *app.live_since).count()));
    paint_preview_overlay(dl, ImVec2(screen.x0 + 10, screen.y0 + 10),
                          fmt::format("В ЭФИРЕ · {}", live_time_text(elapsed)), palette::live);
    if (app.telemetry)
        paint_preview_overlay(dl, ImVec2(screen.x1 - 260, screen.y0 + 10),
                              fmt::format("{:.1f} Мбит/с · Encode {:.1f}ms", app.telemetry->kbps / 1000.0,
                                          app.telemetry->encode_ms),
                              std::nullopt);
}

}  // namespace parlowind::app
