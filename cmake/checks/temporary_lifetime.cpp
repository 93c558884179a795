// A temporary must be destroyed at the end of its full-expression. Some compilers destroy one
// that shares its statement with a string turned into a consteval format argument (as every
// logging call does) only at the end of the enclosing block, and then, past a `case` label,
// also on paths that never built it: a logger's shared_ptr released there crashed the server.
#include <cstdio>

namespace {

int built = 0;
int destroyed = 0;

struct Format {
    const char* text;
    consteval Format(const char* t) : text(t) {}
};

struct Temporary {
    Temporary() { ++built; }
    Temporary(const Temporary&) = delete;
    ~Temporary() { ++destroyed; }
    Temporary* operator->() { return this; }
    [[gnu::noinline]] void log(Format f) { std::fputs(f.text, stdout); }
};

[[gnu::noinline]] int outcome(int i) { return i % 3; }

}  // namespace

int main() {
    {
        Temporary{}->log("");
        if (destroyed != 1) {
            std::printf("the temporary outlived its statement\n");
            return 1;
        }
    }
    for (int i = 0; i < 6; ++i) {
        switch (outcome(i)) {
        case 0:
            Temporary{}->log("");
            break;
        case 1:
            break;
        default:
            std::fputs("", stdout);
            break;
        }
    }
    if (built != destroyed) {
        std::printf("%d temporaries built, %d destroyed\n", built, destroyed);
        return 1;
    }
    return 0;
}
