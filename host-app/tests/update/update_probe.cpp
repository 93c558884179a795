// One installer download and start as the host runs it, in a process of its own, so a test
// can run it where the temporary folder is of the test's making (a noexec mount, say).
//   parlowind_update_probe SERVER LINK VERSION PUBLIC_KEY_PEM_FILE

#include <cstdio>
#include <fstream>
#include <sstream>

#include "app/update.hpp"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s SERVER LINK VERSION PUBLIC_KEY_PEM_FILE\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[4]);
    std::stringstream key;
    key << in.rdbuf();
    auto started = parlowind::app::install_update_blocking(argv[1], argv[2], argv[3], {key.str()});
    if (!started) {
        std::printf("update failed: %s\n", started.error().c_str());
        return 1;
    }
    std::printf("installer started\n");
    return 0;
}
