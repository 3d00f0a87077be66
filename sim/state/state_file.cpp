// The simulated key's state file: held folder, lock on the file's own inode, atomic saves.
#include "sim/state/state_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "utils/codec/hex.hpp"

namespace qz::sim {
namespace {

std::runtime_error sys_error(const std::string& what) {
    return std::runtime_error(what + ": " + std::strerror(errno));
}

// Directory part of the path: "a.json" gives ".", "/a.json" gives "/", "d/a.json" gives "d".
std::string folder_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

/// A name no other process can guess: 16 hex digits from the system's random source.
std::string random_suffix() {
    // getrandom may return fewer bytes than asked, so it loops until all 8 are filled; 8 bytes
    // encode to 16 hex digits.
    std::uint8_t b[8];
    std::size_t got = 0;
    while (got < sizeof b) {
        const ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw sys_error("no random bytes");
        got += static_cast<std::size_t>(n);
    }
    return qorvan::hex::encode(b);
}

// Loops over partial writes and EINTR; a write that fails or writes nothing throws with errno's
// message.
void write_all(int fd, const std::string& s, const std::string& path) {
    std::size_t done = 0;
    while (done < s.size()) {
        const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw sys_error("cannot write " + path);
        done += static_cast<std::size_t>(n);
    }
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

// Later opens, renames and syncs all go through dir_, relative to the folder opened here; a name
// that is empty (a path ending in '/'), "." or ".." is refused.
StateFile::StateFile(const std::string& path) : path_(path), what_("key state file " + path) {
    const auto slash = path.rfind('/');
    name_ = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name_.empty() || name_ == "." || name_ == "..")
        throw std::runtime_error(what_ + " is not a regular file");
    const std::string folder = folder_of(path);
    dir_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_ < 0 && errno == EACCES)  // a folder that may be searched but not listed
        dir_ = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir_ < 0) throw sys_error("cannot reach " + what_);
    try {
        fd_ = open_locked();
    } catch (...) {
        ::close(dir_);
        throw;
    }
}

StateFile::~StateFile() {
    ::close(fd_);
    ::close(dir_);
}

// Each attempt checks the name without following links, then opens an existing file read-only or
// creates a new one exclusively with mode 0600; ENOENT or EEXIST means the file vanished or
// appeared in between, and costs one of 8 attempts.
int StateFile::open_locked() {
    for (int attempt = 0; attempt < 8; ++attempt) {
        struct stat st {};
        const bool exists = ::fstatat(dir_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (!exists && errno != ENOENT) throw sys_error("cannot reach " + what_);
        if (exists && S_ISLNK(st.st_mode))
            throw std::runtime_error(what_ + " is a symbolic link; name the file itself");
        if (exists && !S_ISREG(st.st_mode))
            throw std::runtime_error(what_ + " is not a regular file");
        const int fd =
            exists
                ? ::openat(dir_, name_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)
                : ::openat(dir_, name_.c_str(),
                           O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        if (fd < 0 && (errno == ENOENT || errno == EEXIST)) continue;  // changed meanwhile
        if (fd < 0 && errno == ELOOP)
            throw std::runtime_error(what_ + " is a symbolic link; name the file itself");
        if (fd < 0) throw sys_error((exists ? "cannot read " : "cannot create ") + what_);
        // The type is checked again on the opened descriptor, since the name may have been
        // replaced after fstatat.
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            throw std::runtime_error(what_ + " is not a regular file");
        }
        // The lock never waits: another holder makes opening fail at once with "in use".
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            ::close(fd);
            if (err == EWOULDBLOCK)
                throw std::runtime_error(what_ + " is in use by another process");
            errno = err;
            throw sys_error("cannot lock " + what_);
        }
        // The lock counts only while this inode bears the name: the holder's save may have
        // renamed a new one into place (and unlocked this one) since it was opened.
        struct stat now {};
        if (::fstatat(dir_, name_.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && same_file(now, st))
            return fd;
        ::close(fd);
    }
    throw std::runtime_error(what_ + " keeps changing; is another process saving it?");
}

// pread from offset 0 in 64 KiB pieces reads the whole file whatever the descriptor's position,
// retrying on EINTR.
std::string StateFile::read() const {
    std::string text;
    char buf[65536];
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd_, buf, sizeof buf, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw sys_error("cannot read " + what_);
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        at += n;
    }
    return text;
}

// The new text goes to a randomly named temporary file in the same folder, which is then renamed
// over the name, so the name always points at a whole file.
void StateFile::replace(const std::string& text) {
    const std::string folder = folder_of(path_);
    std::string tmp;
    int fd = -1;
    // Up to nine names are tried; only EEXIST leads to another.
    for (int attempt = 0; fd < 0; ++attempt) {
        tmp = name_ + ".tmp-" + random_suffix();
        fd = ::openat(dir_, tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && (errno != EEXIST || attempt >= 8))
            throw sys_error("cannot write " + folder + "/" + tmp);
    }
    const std::string shown = folder + "/" + tmp;
    try {
        // fchmod sets 0600 whatever the umask did to the creation mode.
        if (::fchmod(fd, 0600) != 0) throw sys_error("cannot set the mode of " + shown);
        // The new inode is locked before it takes the name, so a process that opens it after the
        // rename finds it already held.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) throw sys_error("cannot lock " + shown);
        write_all(fd, text, shown);
        // fsync before the rename puts the contents on disk before the name points at them.
        if (::fsync(fd) != 0) throw sys_error("cannot sync " + shown);
        if (::renameat(dir_, tmp.c_str(), dir_, name_.c_str()) != 0)
            throw sys_error("cannot replace " + path_);
    } catch (...) {
        ::close(fd);
        ::unlinkat(dir_, tmp.c_str(), 0);
        // On any failure the temporary file is removed, and fd_ still holds the old inode and its
        // lock.
        throw;
    }
    ::fsync(dir_);  // the rename itself reaches the disk (not possible on an O_PATH folder)
    ::close(fd_);   // the old inode's lock goes; the new one holds it already
    fd_ = fd;
}

}  // namespace qz::sim
