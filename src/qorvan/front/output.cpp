// The output routine: captured per command line, otherwise straight to standard output.
#include "qorvan/front/output.hpp"

#include "qorvan/front/record_json.hpp"

#include <atomic>
#include <iostream>
#include <mutex>
#include <sstream>
#include <streambuf>

namespace qorvan {

namespace {

std::mutex g_mutex;             // guards everything below and every write
bool g_capturing = false;       // an OutputCapture is active
std::string g_buffer;           // the active capture's text
std::ostream* g_out = nullptr;  // uncaptured output; nullptr: std::cout

std::ostream& out_stream() { return g_out ? *g_out : std::cout; }

/// Appends to the capture buffer, or writes and flushes the output stream.
void write_locked(std::string_view text) {
    if (g_capturing) {
        g_buffer.append(text);
        return;
    }
    std::ostream& os = out_stream();
    os.write(text.data(), static_cast<std::streamsize>(text.size()));
    os.flush();
}

/// Stream buffer that std::cout and std::cerr use during a capture: unbuffered, so text
/// written to either lands in the capture buffer in the order it was written.
class CaptureBuf : public std::streambuf {
protected:
    int_type overflow(int_type ch) override {
        if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
        const char c = traits_type::to_char_type(ch);
        std::lock_guard<std::mutex> lock(g_mutex);
        g_buffer.push_back(c);
        return ch;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_buffer.append(s, static_cast<std::size_t>(n));
        return n;
    }
};

CaptureBuf g_capture_buf;   // installed into std::cout/std::cerr during a capture
std::stringbuf g_empty_in;  // the empty standard input of a command

}  // namespace

std::atomic<bool> g_json{false};  // records as JSON objects (--json)

void set_json_records(bool on) { g_json = on; }

std::string record_text(const Value& record) { return g_json ? to_json(record) : repr(record); }

ListRecordText::ListRecordText(Map head, const Value& key) {
    head.set(key, List{});
    // Both notations print an empty list as "[]" and put nothing between it and the end of
    // the record but closing brackets; two items show the separator.
    const std::string whole = record_text(Value(std::move(head)));
    const std::size_t list = whole.rfind("[]");
    text_.append(std::string_view(whole).substr(0, list + 1));
    close_ = whole.substr(list + 1);
    const std::string two = record_text(Value(List{0, 0}));
    separator_ = two.substr(2, two.size() - 4);
}

void ListRecordText::add(const Value& item) {
    if (!empty_) text_.append(separator_);
    empty_ = false;
    std::string t = record_text(item);
    if (expected_) {
        // Items of one list are usually alike in size; an eighth more for those that differ.
        const std::size_t each = t.size() + separator_.size();
        text_.reserve(text_.size() + (each + each / 8) * expected_ + close_.size());
        expected_ = 0;
    }
    text_.append(t);
    wipe(t.data(), t.size());
}

SecretText ListRecordText::finish() {
    text_.append(close_);
    return std::move(text_);
}

void echo(const Value& record) {
    std::string line = record_text(record);
    line += '\n';
    std::lock_guard<std::mutex> lock(g_mutex);
    write_locked(line);
}

void echo(const Map& record) {
    std::string line = record_text(Value(record));
    line += '\n';
    std::lock_guard<std::mutex> lock(g_mutex);
    write_locked(line);
}

void echo(const std::string& text, bool newline) { echo(std::string_view(text), newline); }

void echo(const char* text, bool newline) { echo(std::string_view(text), newline); }

void echo(std::string_view text, bool newline) {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Room for both parts at once: appending the line end to a long record (13 MB of
    // accounts) would otherwise double the buffer.
    if (g_capturing) g_buffer.reserve(g_buffer.size() + text.size() + 1);
    write_locked(text);
    if (newline) write_locked("\n");
}

void echo_err(std::string_view text, bool newline) { echo(text, newline); }

std::string prompt(std::string_view text, const std::string& default_answer) {
    std::string shown(text);
    shown += ": ";
    echo_err(shown, false);
    std::string answer;
    if (!std::getline(std::cin, answer) || answer.empty()) {
        std::cin.clear();
        return default_answer;
    }
    return answer;
}

OutputCapture::OutputCapture() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_buffer.clear();
    g_capturing = true;
    old_out_ = std::cout.rdbuf(&g_capture_buf);
    old_err_ = std::cerr.rdbuf(&g_capture_buf);
    g_empty_in.str(std::string());
    old_in_ = std::cin.rdbuf(&g_empty_in);
}

OutputCapture::~OutputCapture() { finish(); }

std::string OutputCapture::finish() {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!active_) return {};
    active_ = false;
    std::cout.rdbuf(old_out_);
    std::cerr.rdbuf(old_err_);
    std::cin.rdbuf(old_in_);
    std::cin.clear();
    g_capturing = false;
    std::string out = std::move(g_buffer);
    g_buffer = std::string();
    return out;
}

std::string OutputCapture::text() const {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_buffer;
}

bool capturing() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_capturing;
}

std::string_view filter_command_output(std::string_view buffer) {
    const auto brace = buffer.find('{');
    return brace == std::string_view::npos ? buffer : buffer.substr(brace);
}

void emit_command_output(std::string_view buffer) {
    if (buffer.empty()) return;
    std::lock_guard<std::mutex> lock(g_mutex);
    write_locked(filter_command_output(buffer));
    write_locked("\n");
}

void set_output_stream(std::ostream* out) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_out = out;
}

}  // namespace qorvan
