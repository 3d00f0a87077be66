// POSIX shell word splitting without expansions, and lower-casing of a command line.
#include "qorvan/front/unicode.hpp"

#include <cstdint>

#include <stdexcept>
#include <string>
#include <vector>

#include "qorvan/front/command_loop.hpp"

namespace qorvan {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

/// Splitting state: the word being built and whether it exists (quotes make a word).
struct WordBuilder {
    std::vector<std::string> words;  ///< finished words
    std::string word;                ///< word in progress
    bool active = false;             ///< a word is in progress (even if empty)

    void finish() {
        if (active) words.push_back(std::move(word));
        word.clear();
        active = false;
    }
};

/// Reads a single-quoted piece starting after the quote; returns the index after it.
std::size_t single_quoted(const std::string& line, std::size_t i, std::string& out) {
    const auto end = line.find('\'', i);
    if (end == std::string::npos) throw std::invalid_argument("No closing quotation");
    out.append(line, i, end - i);
    return end + 1;
}

/// Reads a double-quoted piece starting after the quote; returns the index after it.
std::size_t double_quoted(const std::string& line, std::size_t i, std::string& out) {
    for (; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '"') return i + 1;
        if (c == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\')) {
            out += line[++i];
            continue;
        }
        out += c;
    }
    throw std::invalid_argument("No closing quotation");
}

/// Well-formed UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing past U+10FFFF.
bool valid_utf8(const std::string& s) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    const std::size_t n = s.size();
    for (std::size_t i = 0; i < n;) {
        const std::uint8_t b = p[i];
        std::size_t len;
        std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (b < 0x80) {
            ++i;
            continue;
        } else if (b >= 0xC2 && b <= 0xDF)
            len = 2;
        else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else
            return false;
        if (n - i < len || p[i + 1] < lo || p[i + 1] > hi) return false;
        for (std::size_t k = 2; k < len; ++k)
            if ((p[i + k] & 0xC0) != 0x80) return false;
        i += len;
    }
    return true;
}

}  // namespace

std::vector<std::string> shell_split(const std::string& line) {
    WordBuilder b;
    for (std::size_t i = 0; i < line.size();) {
        const char c = line[i];
        if (is_blank(c)) {
            b.finish();
            ++i;
        } else if (c == '\'') {
            b.active = true;
            i = single_quoted(line, i + 1, b.word);
        } else if (c == '"') {
            b.active = true;
            i = double_quoted(line, i + 1, b.word);
        } else if (c == '\\') {
            if (i + 1 >= line.size()) throw std::invalid_argument("No escaped character");
            b.active = true;
            b.word += line[i + 1];
            i += 2;
        } else {
            b.active = true;
            b.word += c;
            ++i;
        }
    }
    b.finish();
    return std::move(b.words);
}

std::string lower_line(std::string line) {
    bool ascii = true;
    for (char& c : line) {
        if (static_cast<unsigned char>(c) >= 0x80)
            ascii = false;
        else if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    if (ascii || !valid_utf8(line)) return line;  // invalid UTF-8: ASCII letters only
    return unicode::to_lower(line);
}

}  // namespace qorvan
