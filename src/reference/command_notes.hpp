// What the command tree cannot say about a command: what it prints, its messages, and which
// of its values travel as hexadecimal text. One note per command of the tree (the reference
// generator refuses a command without a note, and a note without a command).
#pragma once

#include <string>
#include <vector>

namespace qorvan::reference {

/// The reader's notes on one command.
struct CommandNote {
    std::string path;    ///< "otp put": group and command name as typed
    std::string prints;  ///< the records it prints (record notation), and when
    std::string hex;     ///< its values given or shown as hexadecimal text; empty: none
};

/// Notes on a whole group, shown before its commands.
struct GroupNote {
    std::string group;  ///< "otp"
    std::string text;   ///< how the group reaches the key, shared conventions
};

/// The notes of every command, in no particular order.
const std::vector<CommandNote>& command_notes();
/// The notes of every group.
const std::vector<GroupNote>& group_notes();

}  // namespace qorvan::reference
