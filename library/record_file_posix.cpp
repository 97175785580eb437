// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "library/record_file.h"
#include "win32/posix/syscalls.h"

namespace share_library {
namespace {

// Whether `path` is a real directory of ours that nobody else may write to (with
// `exact_mode`, of exactly that mode).
bool IsOwnDirectory(const std::string& path, mode_t exact_mode = 0) {
    struct stat st {};
    if (path.empty() || path[0] != '/' || lstat(path.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return false;
    return exact_mode != 0 ? (st.st_mode & 07777) == exact_mode : (st.st_mode & 022) == 0;
}

// The user's runtime directory: $XDG_RUNTIME_DIR, or /run/user/<uid> as pam_systemd makes it.
std::string RuntimeDirectory() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && IsOwnDirectory(runtime)) return runtime;
    const std::string run_user = "/run/user/" + std::to_string(geteuid());
    return IsOwnDirectory(run_user, 0700) ? run_user : std::string();
}

std::string WithoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// FNV-1a of `text` in hex: a short stable tag for a store's path.
std::string PathTag(const std::string& text) {
    std::uint64_t hash = 0xcbf29ce484222325u;
    for (const char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3u;
    char tag[17];
    std::snprintf(tag, sizeof tag, "%016llx", static_cast<unsigned long long>(hash));
    return tag;
}

void Fail(std::string* error, const std::string& what, int err) {
    *error = what + ": " + std::strerror(err);
}

// Gives the record file `fd` its `size` bytes, every block reserved now, so that a store into
// the mapping never meets a full disk (which would be SIGBUS).
bool ReserveRecord(int fd, std::size_t size, bool fresh, std::string* error) {
    if (fresh && (ftruncate(fd, 0) != 0 || ftruncate(fd, static_cast<off_t>(size)) != 0)) {
        Fail(error, "cannot size the record", errno);
        return false;
    }
    if (win32::posix::Sys().fallocate(fd, 0, 0, static_cast<off_t>(size)) == 0) return true;
    if (errno != EOPNOTSUPP) {
        Fail(error, "no room for the record", errno);
        return false;
    }
    // A file system without fallocate: write every byte back (zeros where the file is new),
    // which reserves them as well.
    char chunk[4096];
    for (std::size_t at = 0; at < size;) {
        const std::size_t length = std::min(size - at, sizeof chunk);
        const auto offset = static_cast<off_t>(at);
        if (pread(fd, chunk, length, offset) != static_cast<ssize_t>(length) ||
            pwrite(fd, chunk, length, offset) != static_cast<ssize_t>(length)) {
            Fail(error, "no room for the record", errno != 0 ? errno : ENOSPC);
            return false;
        }
        at += length;
    }
    return true;
}

}  // namespace

void* MapRecordFile(const std::string& path, std::size_t size, bool* fresh, std::string* error) {
    if (path.empty()) {
        *error =
            "no directory that only this user may write: no runtime directory, and the object "
            "store is not this user's own";
        return nullptr;
    }
    const std::size_t slash = path.rfind('/');
    const std::string dir_path = slash == 0 ? "/" : path.substr(0, slash);
    const std::string leaf = path.substr(slash + 1);
    // Only where nobody else can plant, link or lease a file under the name.
    int dir = open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat status {};
    if (dir < 0 || fstat(dir, &status) != 0 || status.st_uid != geteuid() ||
        (status.st_mode & 022) != 0) {
        *error = dir_path + ": not a directory that only this user may write";
        if (dir >= 0) close(dir);
        return nullptr;
    }
    bool created = false;
    int fd = openat(dir, leaf.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        fd = openat(dir, leaf.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        created = fd >= 0;
    }
    if (fd < 0) {
        Fail(error, path, errno);
        close(dir);
        return nullptr;
    }
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != geteuid() ||
        status.st_nlink != 1 || (status.st_mode & 077) != 0) {
        *error = path + ": not a file of this user's alone with one link; not used";
        close(fd);
        close(dir);
        return nullptr;
    }
    *fresh = static_cast<std::size_t>(status.st_size) != size;
    if (!ReserveRecord(fd, size, *fresh, error)) {
        *error = path + ": " + *error;
        if (created) unlinkat(dir, leaf.c_str(), 0);
        close(fd);
        close(dir);
        return nullptr;
    }
    close(dir);
    void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    int map_errno = errno;
    close(fd);
    if (memory == MAP_FAILED) {
        Fail(error, path, map_errno);
        return nullptr;
    }
    return memory;
}

void UnmapRecordFile(void* memory, std::size_t size) {
    munmap(memory, size);
}

void RemoveRecordFile(const std::string& path) {
    unlink(path.c_str());
}

std::string DefaultRecordPath() {
    // In the object store when it is the user's own, so that every store has a record of its
    // own; else in the user's runtime directory; else nowhere (an empty path).
    const std::string runtime = RuntimeDirectory();
    const char* store = std::getenv("WIN32_OBJECTS_DIR");
    if (store != nullptr && store[0] == '/') {
        const std::string dir = WithoutTrailingSlashes(store);
        if (IsOwnDirectory(dir)) return dir + "/.share-server.record";
        return runtime.empty() ? std::string()
                               : runtime + "/share-server-" + PathTag(dir) + ".record";
    }
    if (!runtime.empty()) return runtime + "/share-server.record";
    // The layer's fallback store, when it is ours alone.
    struct stat st {};
    const bool have_shm = stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode);
    const std::string fallback =
        std::string(have_shm ? "/dev/shm" : "/tmp") + "/win32-objects-" + std::to_string(geteuid());
    return IsOwnDirectory(fallback, 0700) ? fallback + "/.share-server.record" : std::string();
}

}  // namespace share_library
