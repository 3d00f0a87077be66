// The simulator: bus, hot-plug, control channel.
#include "sim/serve/simulator.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "sim/state/report.hpp"
#include "sim/serve/twins.hpp"

namespace qz::sim {

// The twins keep a reference to this simulator, so they are only usable while it lives.
Simulator::Simulator(bool instant_clock) : clock_(instant_clock) {
    hid_ = make_hid_twin(*this);
    usb_ = make_usb_twin(*this);
    pcsc_ = make_pcsc_twin(*this);
}

Simulator::~Simulator() {
    if (control_fd_ >= 0) ::close(control_fd_);
}

std::shared_ptr<SimKey> Simulator::plug(const Profile& profile, const std::string& state_file) {
    // An empty state_file gives a key kept in memory only. Every key shares this bus's fault
    // injector and clock, so a fault or clock setting applies to all keys at once.
    auto key = state_file.empty() ? std::make_shared<SimKey>(profile, "", faults_, &clock_)
                                  : SimKey::open(state_file, profile, faults_, &clock_);
    plug(key);
    return key;
}

std::shared_ptr<SimKey> Simulator::plug(const std::string& profile_name) {
    return plug(profile_by_name(profile_name));
}

void Simulator::plug(const std::shared_ptr<SimKey>& key) {
    // mu_ is recursive because unplug, replug and control call plug and keys while already holding
    // it.
    std::lock_guard lk(mu_);
    // A key already on the bus is left as it is, so plugging twice adds no duplicate.
    if (std::find(keys_.begin(), keys_.end(), key) != keys_.end()) return;
    // The key is removed from gone_ so that a later replug cannot plug it a second time.
    gone_.erase(std::remove(gone_.begin(), gone_.end(), key), gone_.end());
    // A number is given once per key, counting from 0, and kept across unplug and replug, so the
    // number part of its HID paths stays the same.
    if (!numbers_.count(key.get())) numbers_[key.get()] = next_number_++;
    if (!key->plugged()) key->plug_in();
    keys_.push_back(key);
}

// Keys that are no longer plugged, such as those removed by a vanish fault, move to gone_ and free
// their reader slot. The result is a copy of the list, so callers can iterate it without the lock.
std::vector<std::shared_ptr<SimKey>> Simulator::keys() {
    std::lock_guard lk(mu_);
    // A key that vanished by itself (fault) leaves the bus here.
    for (auto it = keys_.begin(); it != keys_.end();) {
        if ((*it)->plugged()) {
            ++it;
            continue;
        }
        gone_.push_back(*it);
        reader_slots_.erase(it->get());
        it = keys_.erase(it);
    }
    return keys_;
}

std::shared_ptr<SimKey> Simulator::key(std::size_t index) {
    auto all = keys();
    return index < all.size() ? all[index] : nullptr;
}

bool Simulator::unplug(std::size_t index) {
    std::lock_guard lk(mu_);
    // The lock is held across listing and unplugging, so the index refers to the same list the key
    // is taken from.
    auto all = keys();
    if (index >= all.size()) return false;
    all[index]->unplug();
    // The second call moves the now-unplugged key from keys_ to gone_.
    keys();  // moves it to gone_
    return true;
}

bool Simulator::replug() {
    std::lock_guard lk(mu_);
    // Pruning first lets a key that vanished on its own be replugged too. gone_ works last-in
    // first-out, so the most recently removed key comes back.
    keys();
    if (gone_.empty()) return false;
    auto key = gone_.back();
    gone_.pop_back();
    plug(key);
    return true;
}

std::uint32_t Simulator::key_number(const std::shared_ptr<SimKey>& key) {
    std::lock_guard lk(mu_);
    auto it = numbers_.find(key.get());
    // The number is looked up as given at first plug; a key never plugged here gets 0.
    return it == numbers_.end() ? 0 : it->second;
}

std::string Simulator::reader_name(const std::shared_ptr<SimKey>& key) {
    std::lock_guard lk(mu_);
    auto it = reader_slots_.find(key.get());
    // The lowest slot not held by another key is chosen and kept until the key leaves the bus. For
    // example, with slots 0 and 2 taken, a new key gets 1, and its name ends " 01 00"; slot 10
    // would end " 0A 00".
    unsigned slot = 0;
    if (it != reader_slots_.end()) {
        slot = it->second;
    } else {  // pcscd gives a new reader the lowest free number
        std::vector<unsigned> used;
        for (const auto& [k, s] : reader_slots_) used.push_back(s);
        while (std::find(used.begin(), used.end(), slot) != used.end()) ++slot;
        reader_slots_[key.get()] = slot;
    }
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, " %02X 00", slot);
    return key->profile().reader_name + suffix;
}

// Only hid, usb, pcsc and the clock are set here; the remaining Platform fields keep their
// defaults.
qz::port::Platform Simulator::platform() { return {hid_.get(), usb_.get(), pcsc_.get(), &clock_}; }

std::shared_ptr<qzfido2::hid::Backend> Simulator::fido_backend() {
    // Each call makes a new backend object over this simulator.
    return make_fido_backend_twin(*this);
}

std::string Simulator::control(const std::string& line) {
    std::istringstream in(line);
    std::string cmd, arg;
    // The first word is the command and the rest of the line, with its leading spaces removed, is
    // the argument. A blank line does nothing and is no error.
    if (!(in >> cmd)) return "";
    std::getline(in, arg);
    arg.erase(0, arg.find_first_not_of(' '));
    // Exceptions from profile_by_name, std::stoul or parse_fault become the returned error text.
    try {
        if (cmd == "plug") {
            plug(arg.empty() ? std::string("full") : arg);
        } else if (cmd == "unplug") {
            std::lock_guard lk(mu_);
            std::size_t n = keys().size();
            if (n == 0) return "no key to unplug";
            // With no argument the last plugged key (n - 1) is taken, which always exists here. A
            // non-number argument throws from std::stoul.
            std::size_t index = arg.empty() ? n - 1 : std::stoul(arg);
            if (!unplug(index)) return "no key " + arg;
        } else if (cmd == "replug") {
            if (!replug()) return "no unplugged key";
        } else if (cmd == "fault") {
            set_fault(parse_fault(arg));
        } else if (cmd == "touch") {
            if (arg != "yes" && arg != "no") return "touch takes yes or no";
            for (auto& k : keys()) k->set_touch(arg == "yes");
        } else if (cmd == "finger") {
            std::istringstream words(arg);
            std::optional<bool> automatic;
            std::vector<Ctap2Authenticator::FingerSample> samples;
            // Every word is checked before any key changes, so one unknown word leaves all keys as
            // they were.
            for (std::string w; words >> w;) {
                if (w == "auto" || w == "manual")
                    automatic = w == "auto";
                else if (auto sample = Ctap2Authenticator::FingerSample::parse(w))
                    samples.push_back(*sample);
                else
                    return "unknown finger sample: " + w;
            }
            if (!automatic && samples.empty()) return "finger takes auto, manual or samples";
            for (auto& k : keys()) {
                auto* a = k->authenticator();
                // Keys without an authenticator have no fingerprint sensor to drive, so they are
                // skipped.
                if (!a) continue;
                // The mode is set before samples are queued.
                if (automatic) a->set_auto_finger(*automatic);
                for (const auto& sample : samples) a->present_finger(sample);
            }
        } else {
            return "unknown control command: " + cmd;
        }
    } catch (const std::exception& e) { return e.what(); }
    return "";
}

void Simulator::set_control_path(const std::string& path) {
    std::lock_guard lk(mu_);
    const std::string what = "control FIFO " + path;
    struct stat st {};
    // lstat does not follow links. Only a missing path leads to creating a FIFO; any other lstat
    // failure, or a failed mkfifo, throws.
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT || ::mkfifo(path.c_str(), 0600) != 0)
            throw std::runtime_error("cannot create " + what + ": " + std::strerror(errno));
    }
    // Read and write end both held: the FIFO never reports end-of-file between writers.
    // O_NOFOLLOW: a link planted at the path is refused, never followed.
    const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    // O_NONBLOCK lets poll_control return at once when nothing is waiting.
    if (fd < 0) throw std::runtime_error("cannot open " + what + ": " + std::strerror(errno));
    // Whoever can write to the FIFO drives the key: only its owner may.
    std::string refused;
    // The checks use fstat on the opened descriptor, so they judge the object actually opened
    // rather than whatever is at the path now.
    if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode))
        refused = what + " is not a FIFO";
    else if (st.st_uid != ::geteuid())
        refused = what + " belongs to another user";
    else if (st.st_mode & (S_IWGRP | S_IWOTH))
        refused = what + " is writable by other users";
    if (!refused.empty()) {
        ::close(fd);
        throw std::runtime_error(refused);
    }
    // A new channel replaces the old one, and any partial line from the old channel is discarded.
    if (control_fd_ >= 0) ::close(control_fd_);
    control_fd_ = fd;
    control_buf_.clear();
    control_skipping_ = false;
}

void Simulator::poll_control() {
    std::lock_guard lk(mu_);
    if (control_fd_ < 0) return;
    char buf[512];
    // Reading continues until read returns 0 or -1; on the nonblocking FIFO, an empty queue gives
    // -1.
    for (;;) {
        ssize_t n = ::read(control_fd_, buf, sizeof buf);
        if (n <= 0) break;
        feed_control(buf, static_cast<std::size_t>(n));
    }
}

// Bytes are processed one at a time. A partial line stays in control_buf_ between calls, so a line
// may arrive split across reads.
void Simulator::feed_control(const char* data, std::size_t n) {
    std::lock_guard lk(mu_);
    for (std::size_t i = 0; i < n; ++i) {
        const char c = data[i];
        if (c != '\n') {
            if (control_skipping_) continue;
            // A line of exactly 4096 bytes is taken. The 4097th byte before a newline drops the
            // line with one report, and the rest of that line is skipped up to its newline.
            if (control_buf_.size() >= kMaxControlLine) {  // no line end within the bound
                control_buf_.clear();
                control_skipping_ = true;
                reporter_("control line longer than " + std::to_string(kMaxControlLine) +
                          " bytes dropped");
                continue;
            }
            control_buf_ += c;
            continue;
        }
        if (control_skipping_) {  // the end of a dropped line
            control_skipping_ = false;
            continue;
        }
        std::string line;
        line.swap(control_buf_);
        // A CRLF line end is accepted like a bare LF.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // The command runs with mu_ still held; the recursive mutex allows the locks it takes
        // itself.
        std::string err = control(line);
        if (!err.empty()) reporter_(line + ": " + err);
    }
}

void Simulator::set_reporter(std::function<void(const std::string&)> reporter) {
    std::lock_guard lk(mu_);
    // An empty reporter brings back the default reporter.
    reporter_ = reporter ? std::move(reporter) : [](const std::string& t) { report(t); };
}

}  // namespace qz::sim
