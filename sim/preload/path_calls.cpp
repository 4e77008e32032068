// libkvxsim.so's calls that only take a path: the driver's paths lead into
// the sandbox, and libc does the rest. Descriptors opened on a driver node
// are preload.cpp's; a FILE* from fopen on a node is an ordinary file.
#include "sim/preload/real_libc.h"
#include "sim/preload/redirection.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>

using kvxsim::PathBuffer;
using kvxsim::redirect;

// These definitions replace libc's by name, reserved ones included; their
// parameter names are ours.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name,bugprone-reserved-identifier)
extern "C" {

// The buffer is a local of the wrapper because the path handed to libc may point into it, so it
// has to live until the real call returns. The other wrappers here depend on the same order.
FILE* fopen(const char* path, const char* mode) {
    PathBuffer b;
    return REAL(fopen)(redirect(path, b), mode);
}

// Goes to its own libc entry rather than to fopen, which on 32-bit systems can refuse files too
// large for its offsets.
FILE* fopen64(const char* path, const char* mode) {
    PathBuffer b;
    return REAL(fopen64)(redirect(path, b), mode);
}

// A null path is legal here and asks libc to change the mode of the open stream, so redirect() has
// to cope with null.
FILE* freopen(const char* path, const char* mode, FILE* stream) {
    PathBuffer b;
    return REAL(freopen)(redirect(path, b), mode, stream);
}

FILE* freopen64(const char* path, const char* mode, FILE* stream) {
    PathBuffer b;
    return REAL(freopen64)(redirect(path, b), mode, stream);
}

// The size, times and inode number reported are those of the file the redirected path leads to.
int stat(const char* path, struct stat* buf) noexcept {
    PathBuffer b;
    return REAL(stat)(redirect(path, b), buf);
}

// The buffer type and the libc entry must stay paired, since struct stat and struct stat64 can
// differ in layout on 32-bit systems.
int stat64(const char* path, struct stat64* buf) noexcept {
    PathBuffer b;
    return REAL(stat64)(redirect(path, b), buf);
}

// Only a symbolic link in the last component is reported as itself; links earlier in the
// redirected path are still followed.
int lstat(const char* path, struct stat* buf) noexcept {
    PathBuffer b;
    return REAL(lstat)(redirect(path, b), buf);
}

int lstat64(const char* path, struct stat64* buf) noexcept {
    PathBuffer b;
    return REAL(lstat64)(redirect(path, b), buf);
}

// The directory descriptor passes through unchanged: the kernel ignores it for an absolute path
// and starts from it for a relative one.
int fstatat(int dirfd, const char* path, struct stat* buf, int flags) noexcept {
    PathBuffer b;
    return REAL(fstatat)(dirfd, redirect(path, b), buf, flags);
}

int fstatat64(int dirfd, const char* path, struct stat64* buf, int flags) noexcept {
    PathBuffer b;
    return REAL(fstatat64)(dirfd, redirect(path, b), buf, flags);
}

// The mask is only a request; the caller learns from stx_mask in the result which fields were
// really filled in.
int statx(int dirfd, const char* path, int flags, unsigned mask, struct statx* buf) noexcept {
    PathBuffer b;
    return REAL(statx)(dirfd, redirect(path, b), flags, mask, buf);
}

// Programs built against glibc before 2.33 call these instead of stat().
int __xstat(int version, const char* path, struct stat* buf);
int __xstat64(int version, const char* path, struct stat64* buf);
int __lxstat(int version, const char* path, struct stat* buf);
int __lxstat64(int version, const char* path, struct stat64* buf);
int __fxstatat(int version, int dirfd, const char* path, struct stat* buf, int flags);
int __fxstatat64(int version, int dirfd, const char* path, struct stat64* buf, int flags);

// The version tells libc which struct stat layout the caller was built with, so it must arrive
// unchanged for the buffer to be filled correctly.
int __xstat(int version, const char* path, struct stat* buf) {
    PathBuffer b;
    return REAL(__xstat)(version, redirect(path, b), buf);
}

int __xstat64(int version, const char* path, struct stat64* buf) {
    PathBuffer b;
    return REAL(__xstat64)(version, redirect(path, b), buf);
}

int __lxstat(int version, const char* path, struct stat* buf) {
    PathBuffer b;
    return REAL(__lxstat)(version, redirect(path, b), buf);
}

int __lxstat64(int version, const char* path, struct stat64* buf) {
    PathBuffer b;
    return REAL(__lxstat64)(version, redirect(path, b), buf);
}

int __fxstatat(int version, int dirfd, const char* path, struct stat* buf, int flags) {
    PathBuffer b;
    return REAL(__fxstatat)(version, dirfd, redirect(path, b), buf, flags);
}

int __fxstatat64(int version, int dirfd, const char* path, struct stat64* buf, int flags) {
    PathBuffer b;
    return REAL(__fxstatat64)(version, dirfd, redirect(path, b), buf, flags);
}

// Judges permissions on the redirected file by the real user and group ids, not the effective
// ones.
int access(const char* path, int how) noexcept {
    PathBuffer b;
    return REAL(access)(redirect(path, b), how);
}

// With AT_EACCESS in the flags the check uses the effective ids instead, so the flags have to
// reach libc as given.
int faccessat(int dirfd, const char* path, int how, int flags) noexcept {
    PathBuffer b;
    return REAL(faccessat)(dirfd, redirect(path, b), how, flags);
}

// Checks with the effective ids, so in a set-user-ID program the answer can differ from that of
// access().
int euidaccess(const char* path, int how) noexcept {
    PathBuffer b;
    return REAL(euidaccess)(redirect(path, b), how);
}

// The same check as euidaccess under a second name. Interposition works by symbol name, so without
// this entry its callers would reach libc with the path not redirected.
int eaccess(const char* path, int how) noexcept {
    PathBuffer b;
    return REAL(eaccess)(redirect(path, b), how);
}

}  // extern "C"
// NOLINTEND(readability-inconsistent-declaration-parameter-name,bugprone-reserved-identifier)
