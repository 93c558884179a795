// The window skips painting a frame whose picture is the one already on the screen: every kind
// of change to the draw lists must count as a change, and nothing else may.

#include <imgui.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "app/picture_memory.hpp"

using parlowind::app::PictureMemory;

namespace {

class PictureMemoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        // A null name keeps ImGui from loading or saving window state on disk, so no run depends
        // on an earlier one.
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(400, 300);
        io.DeltaTime = 1.0f / 30;
        unsigned char* pixels = nullptr;
        int w = 0, h = 0;
        // Called for its side effect: it builds the font atlas, which NewFrame and AddText need
        // and which no renderer backend sets up here. The pixels themselves are not used.
        io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    }
    void TearDown() override { ImGui::DestroyContext(); }

    struct Scene {
        ImVec2 rect_at{10, 10};
        ImU32 colour = IM_COL32(200, 40, 40, 255);
        // Only an identifier to be compared; no renderer runs in these tests, so the number is
        // never used as a real texture.
        ImTextureID image = reinterpret_cast<ImTextureID>(intptr_t{7});
        ImVec2 clip_max{400, 300};
        std::string text = "В ЭФИРЕ · 00:01:02";
        bool extra_line = false;
        ImVec2 display{400, 300};
    };

    // Runs one whole ImGui frame, from NewFrame to Render. The result belongs to the ImGui context
    // and is overwritten by the next frame, so it has to be compared before this is called again.
    const ImDrawData& frame(const Scene& s) {
        ImGui::GetIO().DisplaySize = s.display;
        ImGui::NewFrame();
        ImDrawList* dl = ImGui::GetBackgroundDrawList();
        dl->PushClipRect(ImVec2(0, 0), s.clip_max);
        dl->AddRectFilled(s.rect_at, ImVec2(s.rect_at.x + 40, s.rect_at.y + 30), s.colour, 6);
        dl->AddImage(s.image, ImVec2(100, 100), ImVec2(260, 190));
        dl->AddText(ImVec2(20, 200), IM_COL32_WHITE, s.text.c_str());
        if (s.extra_line) dl->AddLine(ImVec2(0, 0), ImVec2(50, 50), IM_COL32_WHITE);
        dl->PopClipRect();
        ImGui::Render();
        return *ImGui::GetDrawData();
    }
};

TEST_F(PictureMemoryTest, EveryChangeOfTheDrawListsIsPaintedAndNothingElse) {
    PictureMemory memory;
    const Scene base;
    EXPECT_TRUE(memory.changed(frame(base))) << "nothing is on the screen yet";
    // ImGui builds the scene anew for this call, so the answer has to come from the contents of
    // the draw lists and not from a count of frames.
    EXPECT_FALSE(memory.changed(frame(base)));
    EXPECT_FALSE(memory.changed(frame(base)));

    // Each row alters one field by a small step. The text row swaps one digit, so the number of
    // glyphs stays equal and comparing sizes would not be enough; the window row leaves clip_max
    // at 400 x 300.
    const std::pair<const char*, std::function<void(Scene&)>> changes[] = {
        {"moved by a pixel", [](Scene& s) { s.rect_at.x += 1; }},
        {"moved by a fraction", [](Scene& s) { s.rect_at.y += 0.25f; }},
        {"colour", [](Scene& s) { s.colour = IM_COL32(200, 40, 41, 255); }},
        {"opacity", [](Scene& s) { s.colour = IM_COL32(200, 40, 40, 254); }},
        {"texture", [](Scene& s) { s.image = reinterpret_cast<ImTextureID>(intptr_t{8}); }},
        {"clip rectangle", [](Scene& s) { s.clip_max.y = 299; }},
        {"text, same length", [](Scene& s) { s.text = "В ЭФИРЕ · 00:01:03"; }},
        {"one primitive more", [](Scene& s) { s.extra_line = true; }},
        {"window size", [](Scene& s) { s.display = ImVec2(401, 300); }},
    };
    for (const auto& [name, change] : changes) {
        // A fresh copy of the base keeps the changes from adding up over the rows.
        Scene s = base;
        change(s);
        EXPECT_TRUE(memory.changed(frame(s))) << name;
        EXPECT_FALSE(memory.changed(frame(s))) << name << ", again";
        // Going back is a change too, and it leaves the base as the remembered picture, so the
        // next row is again compared with the base.
        EXPECT_TRUE(memory.changed(frame(base))) << name << ", back";
    }

    // The screen lost the picture: the same draw lists are painted once more.
    memory.forget();
    EXPECT_TRUE(memory.changed(frame(base)));
    EXPECT_FALSE(memory.changed(frame(base)));
}

}  // namespace
