// The chat tab of the drawer: the messages with the viewer and the input row.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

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

const ImVec2 kLineMargin(9, 6);
constexpr float kLineSpacing = 2;  // between the header and the text inside a frame

void chat_line_row(const ChatLine& line) {
    chat_author_label(line);
    ImGui::PushFont(font(FontFamily::Proportional, 12));
    ImGui::TextWrapped("%s", line.text.c_str());
    ImGui::PopFont();
}

void chat_line_frame(const ChatLine& line, float width) {
    Framed frame("line", line.from_host ? palette::accent_fill : palette::field,
                 line.from_host ? rgb(0x303E60) : palette::border, 10, kLineMargin, width);
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, kLineSpacing));
    chat_line_row(line);
    ImGui::PopStyleVar();
}

// From one frame's top to the next one's, as the toolkit lays it out: whole pixels from each
// line's top (the list starts on a whole pixel).
float line_pitch(const ChatLine& line, float width) {
    const float header = std::max(font(FontFamily::Proportional, 10)->FontSize, font(FontFamily::Monospace, 9.5f)->FontSize);
    ImFont* f = font(FontFamily::Proportional, 12);
    const float wrap = std::max(width - 2 * kLineMargin.x, 1.0f);
    const float text =
        f->CalcTextSizeA(f->FontSize, FLT_MAX, wrap, line.text.data(), line.text.data() + line.text.size()).y;
    const float text_top = std::floor(kLineMargin.y + header + kLineSpacing);
    const float inner_bottom = std::floor(text_top + text + kLineSpacing) - kLineSpacing;
    return std::floor(inner_bottom + kLineMargin.y + ImGui::GetStyle().ItemSpacing.y);
}

// Where each line's frame lies in the list, for one width: a long chat then costs a frame only
// the lines that show. Lines are only ever appended; a list that shrank or whose first line
// changed is laid out anew.
struct ChatLayout {
    const ImGuiContext* context = nullptr;
    float width = -1;
    std::string first_text;
    uint64_t first_ts = 0;
    std::vector<float> tops{0.0f};  // tops[i]: line i's top below the list's; tops.back(): the end

    std::size_t count() const { return tops.size() - 1; }

    void follow(const std::vector<ChatLine>& chat, float w) {
        bool same = context == ImGui::GetCurrentContext() && width == w && count() <= chat.size() &&
                    (count() == 0 || (chat.front().text == first_text && chat.front().ts == first_ts));
        if (!same) {
            context = ImGui::GetCurrentContext();
            width = w;
            first_text = chat.front().text;
            first_ts = chat.front().ts;
            tops.assign(1, 0.0f);
        }
        for (std::size_t i = count(); i < chat.size(); ++i) tops.push_back(tops.back() + line_pitch(chat[i], w));
    }

    // A line drawn at another height than foreseen moves every line after it.
    void correct(std::size_t i, float pitch) {
        float shift = pitch - (tops[i + 1] - tops[i]);
        if (shift == 0) return;
        for (std::size_t k = i + 1; k < tops.size(); ++k) tops[k] += shift;
    }
};

ChatLayout g_layout;  // the window's one chat list

void chat_list(const std::vector<ChatLine>& chat) {
    if (chat.empty()) {
        ImGui::PushTextWrapPos(0);
        label("Сообщения по P2P DataChannel появятся здесь", 11.5f, palette::text_faint);
        ImGui::PopTextWrapPos();
        return;
    }
    float width = ImGui::GetContentRegionAvail().x;
    g_layout.follow(chat, width);
    const std::vector<float>& tops = g_layout.tops;
    // The lines that meet the visible part of the scrolling area.
    const float top = ImGui::GetCursorPosY();
    const float seen_from = ImGui::GetScrollY() - top, seen_to = seen_from + ImGui::GetWindowHeight();
    std::size_t first = static_cast<std::size_t>(std::upper_bound(tops.begin(), tops.end(), seen_from) - tops.begin());
    first = first > 0 ? first - 1 : 0;
    std::size_t end = static_cast<std::size_t>(std::lower_bound(tops.begin(), tops.end(), seen_to) - tops.begin());
    end = std::min(end, chat.size());
    for (std::size_t i = first; i < end; ++i) {
        ImGui::SetCursorPosY(top + tops[i]);
        ImGui::PushID(static_cast<int>(i));
        chat_line_frame(chat[i], width);
        ImGui::PopID();
        g_layout.correct(i, ImGui::GetCursorPosY() - (top + tops[i]));
    }
    // The list keeps its whole height: its end stands where the last line would end.
    if (end < chat.size() || first >= end) {
        ImGui::SetCursorPosY(top + tops.back() - ImGui::GetStyle().ItemSpacing.y);
        ImGui::Dummy(ImVec2(0, 0));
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
    bool entered = false;
    {
        StateLook look("##chat-input");
        entered = ImGui::InputTextWithHint("##chat-input", "Сообщение зрителю…", &app.chat_input,
                                           ImGuiInputTextFlags_EnterReturnsTrue);
    }
    paint_text_selection();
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
