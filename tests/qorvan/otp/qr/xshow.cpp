// qz_xshow: test helper that shows QR codes on a screen.
//
//   qz_xshow WIDTHxHEIGHT [--pgm OUT.pgm] [CODE.txt@X,Y,SCALE ...]
//
// Draws a white picture of the given size with each code (qrencode -t ASCII output) at
// X,Y with modules of SCALE pixels, then makes it the root window's background on
// $DISPLAY, or with --pgm writes it to OUT.pgm instead (the screen of `--simulate`).
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "x11_support.hpp"

int main(int argc, char** argv) {
    using namespace qz::testing;
    try {
        unsigned w = 0, h = 0;
        if (argc < 2 || std::sscanf(argv[1], "%ux%u", &w, &h) != 2 || !w || !h) {
            std::fprintf(stderr,
                         "usage: qz_xshow WIDTHxHEIGHT [--pgm OUT] [CODE.txt@X,Y,SCALE ...]\n");
            return 2;
        }
        Picture pic(w, h);
        std::string pgm;
        for (int i = 2; i < argc; ++i) {
            const std::string arg = argv[i];
            if (arg == "--pgm" && i + 1 < argc) {
                pgm = argv[++i];
                continue;
            }
            const auto at = arg.rfind('@');
            unsigned x = 0, y = 0, scale = 0;
            if (at == std::string::npos ||
                std::sscanf(arg.c_str() + at + 1, "%u,%u,%u", &x, &y, &scale) != 3 || !scale)
                throw std::runtime_error("bad code argument: " + arg);
            draw_code(pic, read_ascii_code(arg.substr(0, at)), x, y, scale);
        }
        if (!pgm.empty()) {
            write_pgm(pic, pgm);
        } else {
            const char* display = std::getenv("DISPLAY");
            show_on_root(display ? display : "", pic);
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qz_xshow: %s\n", e.what());
        return 1;
    }
}
