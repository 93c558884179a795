// The chat tab of the drawer: the messages with the viewer and the input row.

#include <chrono>
#include <string>

#include <imgui.h>
#include <imgui_stdlib.h>

#include "app/draw_parts.hpp"

namespace parlowind::app {

namespace {

void chat_time_label(const ChatLine& line) {
    std::string t = chat_time_text(line.ts);
    ImVec2 ts = text_size_in(FontFamily::Monospace, 9.5f, t);
    // Right-aligned on the rest of the row, inside the frame's margin.
    ImGui::SameLine();
    ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::SetCursorScreenPos(ImVec2(at.x + std::max(0.0f, available_width() - ts.x), at.y));
    ImGui::PushTextWrapPos(-1.0f);
    label(t, 9.5f, palette::text_faint, FontFamily::Monospace);
    ImGui::PopTextWrapPos();
}

void chat_author_label(const ChatLine& line) {
    label(line.from_host ? "Хост" : "Зритель", 10, palette::text_dim);
    chat_time_label(line);
}

void chat_line_row(const ChatLine& line) {
    chat_author_label(line);
    ImGui::PushFont(font(FontFamily::Proportional, 12));
    ImGui::TextWrapped("%s", line.text.c_str());
    ImGui::PopFont();
}

void chat_list(const std::vector<ChatLine>& chat) {
    if (chat.empty()) {
        ImGui::PushTextWrapPos(0);
        label("Сообщения по P2P DataChannel появятся здесь", 11.5f, palette::text_faint);
        ImGui::PopTextWrapPos();
        return;
    }
    float width = ImGui::GetContentRegionAvail().x;
    for (std::size_t i = 0; i < chat.size(); ++i) {
        const ChatLine& line = chat[i];
        ImGui::PushID(static_cast<int>(i));
        {
            Framed frame("line", line.from_host ? palette::accent_fill : palette::field,
                         line.from_host ? rgb(0x303E60) : palette::border, 10, ImVec2(9, 6), width);
            ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 2));
            chat_line_row(line);
            ImGui::PopStyleVar();
        }
        ImGui::PopID();
    }
}

uint64_t unix_ms_now() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

void submit(HostApp& app) {
    std::string text = trim_text(app.chat_input);
    if (text.empty()) return;
    if (!app.live) {
        app.toast("Эфир не запущен");
        return;
    }
    app.send(SessionCommand::Chat{text});
    app.chat.push_back(ChatLine{text, unix_ms_now(), true});
    app.chat_input.clear();
}

void chat_input(HostApp& app) {
    float avail = ImGui::GetContentRegionAvail().x;
    // Enter leaves the field; it takes the keyboard back in the next frame for the next message.
    ImGuiStorage* state = ImGui::GetStateStorage();
    const ImGuiID refocus = ImGui::GetID("chat-refocus");
    if (state->GetBool(refocus)) {
        state->SetBool(refocus, false);
        ImGui::SetKeyboardFocusHere();
    }
    ImGui::SetNextItemWidth(avail - 40);
    ImGui::PushFont(font(FontFamily::Proportional, 12));
    bool entered = ImGui::InputTextWithHint("##chat-input", "Сообщение зрителю…", &app.chat_input,
                                            ImGuiInputTextFlags_EnterReturnsTrue);
    ImGui::PopFont();
    ImGui::SameLine();
    ButtonLook look;
    look.text_size = 13;
    bool clicked = styled_button("→", look);
    if (entered || clicked) {
        submit(app);
        if (entered) state->SetBool(refocus, true);
    }
}

}  // namespace

void draw_chat_tab(HostApp& app) {
    float avail = ImGui::GetContentRegionAvail().y;
    ImGui::BeginChild("chat-scroll", ImVec2(0, std::max(avail - 44, 80.0f)), false, ImGuiWindowFlags_NoBackground);
    std::size_t before = app.chat.size();
    chat_list(app.chat);
    // New messages scroll into view while the reader is at the bottom.
    if (ImGui::GetScrollY() >= ImGui::GetScrollMaxY() - 4 && before > 0) ImGui::SetScrollHereY(1.0f);
    ImGui::EndChild();
    vspace(8);
    chat_input(app);
}

}  // namespace parlowind::app
