#include "app/picture_memory.hpp"

#include <imgui.h>

#include <cstring>
#include <type_traits>

namespace parlowind::app {
namespace {

// Appends the bytes of plain values; the draw commands go field by field (their padding is
// not part of the picture).
template <class T>
void put(std::vector<uint8_t>& out, const T& value) {
    static_assert(std::is_trivially_copyable_v<T>);
    const auto* p = reinterpret_cast<const uint8_t*>(&value);
    out.insert(out.end(), p, p + sizeof(T));
}

template <class T>
void put_buffer(std::vector<uint8_t>& out, const ImVector<T>& items) {
    static_assert(std::is_trivially_copyable_v<T>);
    put(out, items.Size);
    const auto* p = reinterpret_cast<const uint8_t*>(items.Data);
    out.insert(out.end(), p, p + static_cast<std::size_t>(items.Size) * sizeof(T));
}

static_assert(sizeof(ImDrawVert) == sizeof(ImVec2) * 2 + sizeof(ImU32), "vertices carry no padding");

}  // namespace

bool PictureMemory::changed(const ImDrawData& data) {
    next_.clear();
    put(next_, data.DisplayPos);
    put(next_, data.DisplaySize);
    put(next_, data.FramebufferScale);
    put(next_, data.CmdListsCount);
    for (int i = 0; i < data.CmdListsCount; ++i) {
        const ImDrawList* list = data.CmdLists[i];
        put_buffer(next_, list->VtxBuffer);
        put_buffer(next_, list->IdxBuffer);
        put(next_, list->CmdBuffer.Size);
        for (const ImDrawCmd& cmd : list->CmdBuffer) {
            put(next_, cmd.ClipRect);
            put(next_, cmd.TextureId);
            put(next_, cmd.VtxOffset);
            put(next_, cmd.IdxOffset);
            put(next_, cmd.ElemCount);
            put(next_, cmd.UserCallback);
            put(next_, cmd.UserCallbackData);
        }
    }
    bool same = valid_ && next_.size() == last_.size() && std::memcmp(next_.data(), last_.data(), next_.size()) == 0;
    last_.swap(next_);
    valid_ = true;
    return !same;
}

}  // namespace parlowind::app
