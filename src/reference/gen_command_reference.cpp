// gen_command_reference: writes the command reference from the command tree itself (every
// group and command with its usage, options, help texts and defaults, as `-h` shows them)
// and the notes of reference/command_notes.cpp (what each prints, which values are hex).
//
//   gen_command_reference MARKDOWN-FILE MAN-PAGE-FILE
//
// scripts/gen-command-reference.sh writes docs/commands.md and
// docs/qorvan-backend-commands.7; the test docs.command_reference fails when they are stale.
// A command without a note, or a note without a command, is an error (exit 1).
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "qorvan/front/command_loop.hpp"
#include "reference/command_notes.hpp"

namespace {

using qorvan::cli::Command;
using qorvan::cli::Context;
using qorvan::cli::Group;
using qorvan::reference::CommandNote;

// Each entry becomes one "- " bullet in the Markdown file and one .IP bullet in the manual page
// through roff_line, so each must stay on a single line.
constexpr const char* kConventions[] = {
    "Every command line is lower-cased as a whole before it is parsed, so values whose case "
    "matters (names, keys, PINs of the fido group) travel as hexadecimal text, and choices "
    "accept any case.",
    "Each line is answered with the command's output followed by one empty line: a result "
    "record on one line, {'SW': ..., 'INFO': ..., 'DATA': ...}, in Python's notation (text "
    "in single quotes, bytes as b'...', tuples in parentheses, True/False/None). With the "
    "start-up option --json each record is one JSON object instead.",
    "SW is the key's status word, a CTAP error code or a result code of the back end, in "
    "upper-case hexadecimal: 9000 is success, 80900000 a failure of the back end (INFO says "
    "which), 80900001 no key, 80900003 several keys. A status record is SW alone for 9000, "
    "SW and INFO (the status word's message) otherwise.",
    "Help texts and usage errors hold no \"{\" and are written whole; a usage error ends in a "
    "line \"Error: ...\". \"-h\" after a group or command shows its help; \"help\" alone or "
    "after a group does the same.",
    "\"-d SERIAL\" before the group is accepted and has no effect (\"-d 1 device list\").",
    "The line \"exit\" (or the end of input) ends the back end.",
};

/// The help text of `cmd` below `group` as the parser prints it (80 columns).
std::string help_of(const Group& root, const Group* group, const Command& cmd) {
    // Builds the same chain of parser contexts (root, then group, then command) that parsing a
    // command line creates, so get_help prints the full "cli GROUP COMMAND" usage. A null group
    // asks for the root's help. Passing the group itself as cmd is detected by address and returns
    // the group's help.
    Context top(root, "cli", nullptr);
    if (!group) return top.get_help();
    Context mid(*group, group->name, &top);
    if (&cmd == group) return mid.get_help();
    Context leaf(cmd, cmd.name, &mid);
    return leaf.get_help();
}

/// A help text ending in one line end, for a fenced block.
std::string block(std::string text) {
    // An empty or unterminated text gets one '\n', so the closing ``` fence always starts its own
    // line.
    if (text.empty() || text.back() != '\n') text += '\n';
    return text;
}

/// roff: escapes backslashes and leading dots/quotes of a text line.
std::string roff_line(const std::string& line) {
    // Backslash becomes \e, which roff prints as a backslash, and '-' becomes \-, which keeps
    // options such as -h a plain minus. A line starting with '.' or '\'' would be read as a
    // request, so a zero-width \& is put in front: ".x" becomes "\&.x".
    std::string out;
    for (char c : line) {
        if (c == '\\')
            out += "\\e";
        else if (c == '-')
            out += "\\-";
        else
            out += c;
    }
    if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out = "\\&" + out;
    return out;
}

/// roff: a block of preformatted text.
std::string roff_block(const std::string& text) {
    // .nf turns off filling so the parser's column layout survives, and .RS 2 indents the block.
    // getline drops each '\n' and one is added back, while an empty line becomes .sp so the blank
    // line still shows.
    std::string out = ".PP\n.nf\n.RS 2\n";
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out += line.empty() ? ".sp\n" : roff_line(line) + "\n";
    return out + ".RE\n.fi\n";
}

// Both outputs build up in memory, and nothing is written until every note has been checked
// against the tree.
struct Writer {
    std::string md;
    std::string man;
};

// The path is built the same way as in main and in the note keys, so the heading matches the
// lookup. The Markdown output gets a fenced help block with Prints and, when hex is not empty, Hex
// text bullets; the manual page gets a .SS subsection with the same parts.
void write_command(Writer& w, const Group& root, const Group& group, const Command& cmd,
                   const CommandNote& note) {
    const std::string path = group.name + " " + cmd.name;
    const std::string help = help_of(root, &group, cmd);
    w.md += "### " + path + "\n\n```text\n" + block(help) + "```\n\n";
    w.md += "- Prints: " + note.prints + "\n";
    if (!note.hex.empty()) w.md += "- Hex text: " + note.hex + "\n";
    w.md += "\n";
    w.man += ".SS " + roff_line(path) + "\n" + roff_block(help);
    w.man += ".PP\nPrints: " + roff_line(note.prints) + "\n";
    if (!note.hex.empty()) w.man += ".PP\nHex text: " + roff_line(note.hex) + "\n";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: gen_command_reference MARKDOWN-FILE MAN-PAGE-FILE\n";
        return 2;
    }
    // Every child of the root is later treated as a Group through static_cast, which does not
    // check the type, so the tree must contain only groups at its top level.
    auto root = qorvan::build_cli();
    // The note is stored by path, so a duplicate path keeps the last note. std::map also makes the
    // later check for stray notes run in sorted order.
    std::map<std::string, const CommandNote*> notes;
    for (const auto& n : qorvan::reference::command_notes()) notes[n.path] = &n;
    std::map<std::string, std::string> group_text;
    for (const auto& g : qorvan::reference::group_notes()) group_text[g.group] = g.text;

    Writer w;
    w.md = "# qorvan-backend commands\n\n"
           "<!-- Generated from the command tree by scripts/gen-command-reference.sh: do not "
           "edit. -->\n\n"
           "What the back end reads on standard input: one command line per line, `GROUP COMMAND "
           "[OPTIONS] [ARGUMENTS]`, answered on standard output. The same text is the manual "
           "page qorvan-backend-commands(7).\n\n## Conventions\n\n";
    w.man =
        ".\\\" Generated from the command tree by scripts/gen-command-reference.sh: do not "
        "edit.\n"
        ".TH QORVAN-BACKEND-COMMANDS 7 \"\" \"qorvan-backend\" \"qorvan-backend manual\"\n"
        ".SH NAME\nqorvan\\-backend\\-commands \\- the command lines qorvan\\-backend reads\n"
        ".SH DESCRIPTION\nWhat the back end reads on standard input: one command line per line, "
        "GROUP COMMAND [OPTIONS] [ARGUMENTS], answered on standard output.\n"
        ".SH CONVENTIONS\n";
    for (const char* c : kConventions) {
        w.md += std::string("- ") + c + "\n";
        w.man += ".IP \\(bu 2\n" + roff_line(c) + "\n";
    }
    w.md +=
        "\n## The command tree\n\n```text\n" + block(help_of(*root, nullptr, *root)) + "```\n\n";
    w.man += ".SH COMMANDS\n" + roff_block(help_of(*root, nullptr, *root));

    // seen holds every path of the tree so the second loop can find notes without a command.
    // missing counts both kinds of problem, and the loop goes on after a missing note so that one
    // run reports them all.
    std::set<std::string> seen;
    int missing = 0;
    for (const auto& sub : root->commands) {
        const auto& group = static_cast<const Group&>(*sub);
        w.md += "## " + group.name + "\n\n";
        w.man += ".SS " + roff_line(group.name) + "\n";
        if (auto it = group_text.find(group.name); it != group_text.end()) {
            w.md += it->second + "\n\n";
            w.man += ".PP\n" + roff_line(it->second) + "\n";
        }
        w.md += "```text\n" + block(help_of(*root, &group, group)) + "```\n\n";
        w.man += roff_block(help_of(*root, &group, group));
        for (const auto& cmd : group.commands) {
            const std::string path = group.name + " " + cmd->name;
            seen.insert(path);
            auto it = notes.find(path);
            if (it == notes.end()) {
                std::cerr << "gen_command_reference: no note for \"" << path << "\"\n";
                ++missing;
                continue;
            }
            write_command(w, *root, group, *cmd, *it->second);
        }
    }
    for (const auto& [path, note] : notes)
        if (!seen.count(path)) {
            std::cerr << "gen_command_reference: note for a command that does not exist: \"" << path
                      << "\"\n";
            ++missing;
        }
    w.man += ".SH SEE ALSO\n.BR qorvan\\-backend (1),\n.BR qz\\-virtual\\-key (1),\n"
             ".BR qzfido2\\-verify (1)\n";
    // Returning before the streams are created leaves the previous output files untouched. Binary
    // mode keeps "\n" line ends on every platform. A wrong argument count exits with 2 and a note
    // mismatch with 1.
    if (missing) return 1;
    std::ofstream(argv[1], std::ios::binary) << w.md;
    std::ofstream(argv[2], std::ios::binary) << w.man;
    return 0;
}
