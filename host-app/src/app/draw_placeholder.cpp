// A plain window until the real drawing lands: the status, the link and two buttons, so the
// program is usable. The drawing module replaces this file as a whole.

#include <GLFW/glfw3.h>
#include <imgui.h>

#include "app/draw.hpp"
#include "app/fonts.hpp"

namespace parlowind::app {

void install_fonts() { install_font_files(system_font_files()); }

// Pins one undecorated window to the whole viewport in every frame, so it follows a resize, and
// stacks the items from top to bottom.
void draw_window(HostApp& app, UiContext& ctx) {
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(vp->Pos);
    ImGui::SetNextWindowSize(vp->Size);
    ImGui::Begin("parlowind-main", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings);
    ImGui::TextUnformatted("Parlowind");
    ImGui::SameLine();
    if (ImGui::SmallButton("x")) ctx.close();
    // Printed unformatted, so a percent sign in the status or the link is shown as it is.
    ImGui::TextUnformatted(app.status.c_str());
    if (app.room_url) ImGui::TextUnformatted(app.room_url->c_str());
    if (app.sas) ImGui::Text("SAS %s", app.sas->c_str());
    if (ImGui::Button(app.live ? "Остановить" : "Начать эфир")) app.toggle_broadcast();
    if (app.preview_texture) {
        // Asked for after the other items, so the preview is stretched over whatever space they
        // leave.
        ImVec2 avail = ImGui::GetContentRegionAvail();
        ImGui::Image(app.preview_texture->id(), avail);
    }
    ImGui::End();
}

void draw_toast(HostApp&, UiContext&, const std::string& text, float opacity) {
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    // The pivot (0.5, 0) centres the toast whatever its width: in a viewport 1000 px wide, a toast
    // of 200 px spans 400 to 600.
    ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x * 0.5f, vp->Pos.y + 50), ImGuiCond_Always, ImVec2(0.5f, 0));
    ImGui::SetNextWindowBgAlpha(opacity);
    // NoInputs lets clicks pass through to the window below while the toast shows.
    ImGui::Begin("parlowind-toast", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoInputs |
                     ImGuiWindowFlags_NoSavedSettings);
    ImGui::TextUnformatted(text.c_str());
    ImGui::End();
}

// The tests are independent, so one frame can set several flags, while repeated presses of one key
// within a frame count once. F9 works with or without Ctrl; the other keys need it.
ShortcutKeys shortcut_keys(UiContext& ctx) {
    ShortcutKeys keys;
    for (const KeyPress& k : ctx.key_presses()) {
        if (k.key == GLFW_KEY_F9 || (k.ctrl && (k.key == GLFW_KEY_ENTER || k.key == GLFW_KEY_KP_ENTER)))
            keys.toggle_broadcast = true;
        if (k.ctrl && k.key == GLFW_KEY_P) keys.toggle_pause = true;
        if (k.ctrl && k.key == GLFW_KEY_1) keys.toggle_system_sound = true;
        if (k.ctrl && k.key == GLFW_KEY_2) keys.toggle_microphones = true;
    }
    return keys;
}

}  // namespace parlowind::app
