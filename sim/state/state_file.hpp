// A simulated key's state file, held for the key's whole life.
#pragma once

#include <string>

namespace qz::sim {

/// The state file of one simulated key. Its folder is opened once, when the file is taken,
/// and every later access goes through that descriptor (openat, renameat): a folder on the
/// path that is later swapped for a link is never followed, and saves land in the folder
/// that was checked. The file's own inode carries an exclusive flock while it is held; a
/// save locks the new inode before renaming it into place, so the lock moves with the name
/// and only a process that can open the file itself can hold it.
class StateFile {
public:
    /// Takes the file at `path`, creating it empty (mode 0600) when it does not exist.
    /// Throws std::runtime_error naming the file, and leaves what is there untouched, when
    /// the path is not a regular file (a link, FIFO, device or folder is refused, not
    /// followed), cannot be read, or is held by another process.
    explicit StateFile(const std::string& path);
    ~StateFile();
    StateFile(const StateFile&) = delete;
    StateFile& operator=(const StateFile&) = delete;

    /// The path as given (for messages).
    const std::string& path() const { return path_; }
    /// The whole content of the file as it was taken (or last replaced).
    std::string read() const;
    /// Replaces the content atomically: a new file of random name beside it (created
    /// exclusively, never through a link, mode 0600), locked, written, synced and renamed
    /// over the old one; the folder is synced. Leaves no temp file behind on failure.
    void replace(const std::string& text);

private:
    int open_locked();

    std::string path_;  ///< as given
    std::string what_;  ///< "key state file PATH", for messages
    std::string name_;  ///< the file's name inside its folder
    int dir_ = -1;      ///< the folder, held open
    int fd_ = -1;       ///< the file's current inode, flocked
};

}  // namespace qz::sim
