// Test-only LD_PRELOAD shim: files below $QZ_CHR_DIR are reported as character devices,
// so tools that insist on S_ISCHR (fido2-token) accept the FUSE hidraw-like nodes.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

// True only when QZ_CHR_DIR is set, non-empty and a plain byte prefix of path, so with
// QZ_CHR_DIR=/tmp/x both /tmp/x/dev and /tmp/xy match, and a null path never does.
static int below_dir(const char* path) {
    const char* dir = getenv("QZ_CHR_DIR");
    size_t n = dir ? strlen(dir) : 0;
    return n && path && strncmp(path, dir, n) == 0;
}

// Recovers the path behind an open descriptor from its /proc/self/fd link; a failed readlink
// counts as outside the directory.
static int fd_below_dir(int fd) {
    char link[64], target[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    // One byte stays free because readlink writes no terminator.
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) return 0;
    target[n] = 0;
    return below_dir(target);
}

// Keeps the permission, set-id and sticky bits and replaces only the file type.
static void as_chr(struct stat* st) { st->st_mode = (st->st_mode & 07777) | S_IFCHR; }

int fstat(int fd, struct stat* st) {
    static int (*real)(int, struct stat*);
    // Looked up once from the next library in search order, so the call reaches the real function
    // rather than this wrapper.
    if (!real) real = (int (*)(int, struct stat*))dlsym(RTLD_NEXT, "fstat");
    int r = real(fd, st);
    if (r == 0 && fd_below_dir(fd)) as_chr(st);
    return r;
}

int fstat64(int fd, struct stat64* st) {
    static int (*real)(int, struct stat64*);
    if (!real) real = (int (*)(int, struct stat64*))dlsym(RTLD_NEXT, "fstat64");
    int r = real(fd, st);
    if (r == 0 && fd_below_dir(fd)) st->st_mode = (st->st_mode & 07777) | S_IFCHR;
    return r;
}

int stat(const char* path, struct stat* st) {
    static int (*real)(const char*, struct stat*);
    if (!real) real = (int (*)(const char*, struct stat*))dlsym(RTLD_NEXT, "stat");
    int r = real(path, st);
    if (r == 0 && below_dir(path)) as_chr(st);
    return r;
}

int stat64(const char* path, struct stat64* st) {
    static int (*real)(const char*, struct stat64*);
    if (!real) real = (int (*)(const char*, struct stat64*))dlsym(RTLD_NEXT, "stat64");
    int r = real(path, st);
    if (r == 0 && below_dir(path)) st->st_mode = (st->st_mode & 07777) | S_IFCHR;
    return r;
}
