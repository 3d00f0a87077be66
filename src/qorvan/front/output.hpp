// The output routine of the back end. Every command, and the monitor thread, prints
// through it. While a command line runs, its output is captured into one buffer
// (OutputCapture); otherwise output goes straight to standard output and is flushed.
// Thread-safe: the monitor thread's records join a running command's buffer in order.
//
//   qorvan::echo(record);          // "{'SW': '9000'}" + line end
//   qorvan::echo("some text");     // text + line end
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include "qorvan/front/record.hpp"
#include "utils/codec/secret_bytes.hpp"

namespace qorvan {

/// Switches how records are printed: the record notation (default) or, with `on`, one JSON
/// object per record (start-up option --json; qorvan/front/record_json.hpp).
void set_json_records(bool on);
/// A record as it is printed now: repr() or to_json(), without the line end.
std::string record_text(const Value& record);

/// The text of a record whose last entry is a long list, built one item at a time so the
/// items never exist as values all at once (`batch seed` of 100,000 tokens): byte for byte
/// record_text() of the whole record, in wiping storage since items may carry secrets.
class ListRecordText {
public:
    /// The record `head` followed by a list under `key`, a key `head` does not hold (the
    /// notation is fixed here).
    ListRecordText(Map head, const Value& key);
    /// Appends one item to the list.
    void add(const Value& item);
    /// Announces about `items` more items: once an item has been added, room for that many
    /// of its size is made at once (one allocation, where growing would double the text).
    void expect(std::size_t items) { expected_ = items; }
    /// The whole text (no line end); the builder is left empty.
    SecretText finish();

private:
    SecretText text_;           ///< the record up to the last item
    std::string separator_;     ///< between two items (", " or ",")
    std::string close_;         ///< after the last item ("]}")
    bool empty_ = true;         ///< no item yet
    std::size_t expected_ = 0;  ///< items announced by expect() (0: none)
};

/// Prints a value in record notation (or JSON, see set_json_records) followed by one line end.
void echo(const Value& record);
void echo(const Map& record);
/// Prints `text` as it is (not quoted), followed by one line end when `newline`.
void echo(std::string_view text, bool newline = true);
void echo(const std::string& text, bool newline = true);
void echo(const char* text, bool newline = true);
/// Same as echo(text, newline); named for prompts and progress words on the error stream
/// (during a command both land in the same buffer).
void echo_err(std::string_view text, bool newline = true);

/// Shows `text` (followed by ": ") and reads one answer line from standard input.
/// During a command standard input is empty, so the answer is `default_answer`.
std::string prompt(std::string_view text, const std::string& default_answer = {});

/// Captures everything printed through echo and everything written to std::cout and
/// std::cerr, in order, into one buffer, and gives std::cin an empty input, for the
/// lifetime of the object. One capture at a time (the command loop's).
class OutputCapture {
public:
    OutputCapture();
    ~OutputCapture();
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;
    /// The buffer so far (the capture goes on).
    std::string text() const;
    /// Ends the capture and returns the whole buffer in one step, so nothing printed by
    /// another thread falls between taking the text and ending the capture.
    std::string finish();

private:
    bool active_ = true;       ///< not yet finished
    std::streambuf* old_out_;  ///< std::cout's buffer before the capture
    std::streambuf* old_err_;  ///< std::cerr's buffer before the capture
    std::streambuf* old_in_;   ///< std::cin's buffer before the capture
};

/// True while an OutputCapture is active.
bool capturing();

/// What the loop passes on for a command's buffer: from the first "{" to the end, or the
/// whole buffer when it holds none. Empty for an empty buffer.
std::string_view filter_command_output(std::string_view buffer);

/// Writes a command's buffer to the output stream as the loop does: nothing for an empty
/// buffer, else the filtered text followed by one line end, flushed at once.
void emit_command_output(std::string_view buffer);

/// Redirects uncaptured output (default: std::cout) - for tests, fuzzing and benchmarks.
/// nullptr restores standard output.
void set_output_stream(std::ostream* out);

}  // namespace qorvan
