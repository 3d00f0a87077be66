// Build-time tool: writes the udev rules for the maker's keys to the file named by its
// argument (or standard output), from the back end's own vendor/product table.
#include <fstream>
#include <iostream>

#include "utils/platform/definition.hpp"
#include "utils/platform/udev_rules.hpp"

int main(int argc, char** argv) {
    const std::string text = qorvan::make_udev_rules(qorvan::DICT_VID_PID);
    if (argc < 2) {
        std::cout << text;
        return 0;
    }
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
        std::cerr << "gen_udev_rules: cannot write " << argv[1] << "\n";
        return 1;
    }
    return 0;
}
