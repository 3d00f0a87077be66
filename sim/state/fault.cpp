// Fault injection.
#include "sim/state/fault.hpp"

#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

namespace qz::sim {
namespace {
// Name-to-mode table that both parse_fault and fault_name search in order; a mode missing from it
// can be neither parsed nor printed, and fault_name gives "?" for it.
const std::vector<std::pair<std::string, Fault::Mode>> kModes{
    {"none", Fault::Mode::None},        {"mute", Fault::Mode::Mute},
    {"garbage", Fault::Mode::Garbage},  {"61xx", Fault::Mode::MoreData},
    {"6cxx", Fault::Mode::WrongLength}, {"slow", Fault::Mode::Slow},
    {"short", Fault::Mode::Short},      {"vanish", Fault::Mode::Vanish},
    {"chain", Fault::Mode::Chain}};

// Accepts only a whole, non-negative number in the given base: "12x" stops at used = 2 and throws,
// and a value too large for int makes stoi throw, which becomes the same invalid_argument.
int parse_int(const std::string& s, int base) {
    std::size_t used = 0;
    int v = 0;
    try {
        v = std::stoi(s, &used, base);
    } catch (const std::exception&) { used = 0; }
    if (used != s.size() || v < 0) throw std::invalid_argument("bad fault argument: " + s);
    return v;
}
}  // namespace

std::string fault_name(Fault::Mode mode) {
    for (const auto& [name, m] : kModes)
        if (m == mode) return name;
    return "?";
}

Fault parse_fault(const std::string& text) {
    std::istringstream in(text);
    std::string word;
    if (!(in >> word)) throw std::invalid_argument("fault mode missing");
    Fault f;
    bool known = false;
    for (const auto& [name, m] : kModes)
        if (name == word) {
            f.mode = m;
            known = true;
        }
    if (!known) throw std::invalid_argument("unknown fault mode: " + word);
    // Defaults of the argument per mode.
    if (f.mode == Fault::Mode::Slow) f.arg = 1000;
    if (f.mode == Fault::Mode::MoreData) f.arg = 0x10;
    if (f.mode == Fault::Mode::Chain) f.arg = 16;
    // Each further word is either count=N or the mode's one argument; a repeated one overwrites
    // the earlier value, and modes without an argument reject any word but count=N.
    while (in >> word) {
        if (word.rfind("count=", 0) == 0) {
            f.count = parse_int(word.substr(6), 10);
        } else if (f.mode == Fault::Mode::MoreData) {
            f.arg = parse_int(word, 16);
            if (f.arg > 0xFF) throw std::invalid_argument("61xx takes one byte");
        } else if (f.mode == Fault::Mode::Slow || f.mode == Fault::Mode::Chain) {
            f.arg = parse_int(word, 10);
            if (f.mode == Fault::Mode::Chain && (f.arg < 1 || f.arg > 256))
                throw std::invalid_argument("chain piece size must be 1..256");
        } else {
            throw std::invalid_argument("fault " + fault_name(f.mode) + " takes no argument");
        }
    }
    return f;
}

void FaultInjector::set(const Fault& f) {
    std::lock_guard lk(mu_);
    fault_ = f;
}

Fault FaultInjector::get() const {
    std::lock_guard lk(mu_);
    return fault_;
}

std::optional<Fault> FaultInjector::take() {
    std::lock_guard lk(mu_);
    if (fault_.mode == Fault::Mode::None || fault_.count == 0) return std::nullopt;
    Fault f = fault_;
    // The returned copy keeps the count before the decrement: with count=2 the first take returns
    // count 2, the second returns count 1 and resets the injector to None; a count of -1 is never
    // decremented.
    if (fault_.count > 0 && --fault_.count == 0) fault_ = Fault{};
    return f;
}

}  // namespace qz::sim
