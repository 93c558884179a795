// The chat drawer with a long chat: time per frame, draw data and the process's memory while
// the window draws a chat of a few lines and one of many (a viewer can send tens of
// thousands of lines in minutes). The window is drawn as the program draws it, in a private X
// server with software OpenGL; the list is at its newest line, as while a chat goes on.
//
// Usage: parlowind_chat_bench [lines, default 40000] [frames, default 200]

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <imgui.h>

#include "window_harness.hpp"

namespace {

using parlowind::app::ChatLine;
using parlowind::app::DrawerTab;

// Resident memory of this process in MiB.
double resident_mib() {
    std::ifstream in("/proc/self/statm");
    long pages = 0, resident = 0;
    in >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

void run(std::size_t lines, int frames) {
    parlowind::app::test::WindowHarness h;
    auto& app = h.app();
    app.live = true;
    app.drawer = DrawerTab::Chat;
    static const char* texts[] = {"Привет!", "Сейчас прибавлю громкость, подожди немного.",
                                  "Теперь отлично слышно — спасибо, можно начинать показ презентации. "
                                  "Вторая строка этого сообщения переносится."};
    for (std::size_t i = 0; i < lines; ++i)
        app.chat.push_back(ChatLine{fmt::format("{} {}", i, texts[i % 3]), 1700000000000 + i * 1000, i % 4 == 1});
    h.frames(10);  // laid out, scrolled to the newest line
    auto t0 = std::chrono::steady_clock::now();
    h.frames(frames);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / frames;
    std::printf("%6zu lines: %7.2f ms a frame, %8d vertices, %7.1f MiB resident\n", lines, ms,
                ImGui::GetDrawData()->TotalVtxCount, resident_mib());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t lines = argc > 1 ? static_cast<std::size_t>(std::atol(argv[1])) : 40000;
    int frames = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;
    std::printf("chat drawer, 1010x730 window, software OpenGL; %d frames each\n", frames);
    run(60, frames);
    run(lines, frames);
    return 0;
}
