// SPDX-License-Identifier: MIT
#include "tests/support/planted_files.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace share_test {
namespace {

// Builds the table that pairs each thing that can be planted at an object's path with what a
// lookup of that name must answer. Each row's function takes its bytes from the material, calls
// one of the small makers here or a system call directly, and reports failure as false with a text
// in `*error`. Error texts come from `errno`, so it has to be read before another call can change
// it. The helper that reads it returns false, which lets `ok || Failed(...)` stand as the whole
// result.
bool Failed(const char* what, std::string* error) {
    *error = std::string(what) + ": " + std::strerror(errno);
    return false;
}

// O_EXCL makes this fail when anything already stands at `path`, a symbolic link included, so a
// plant neither overwrites a file nor writes through a link. A write that stores fewer bytes than
// asked counts as a failure.
bool WriteNew(const std::string& path, const std::string& bytes, std::string* error) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return Failed("open", error);
    const bool written =
        write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    close(fd);
    return written || Failed("write", error);
}

// The genuine file with byte `at` set to `value`.
std::string Patched(std::string bytes, size_t at, char value) {
    // An offset at or past the end leaves the bytes as they were instead of writing out of bounds.
    if (at < bytes.size()) bytes[at] = value;
    return bytes;
}

// The target is not looked at, so a link to nothing is made as readily as one to a real file.
bool Link(const std::string& target, const std::string& path, std::string* error) {
    return symlink(target.c_str(), path.c_str()) == 0 || Failed("symlink", error);
}

// Binding is what creates the file at `path`, and the file outlives the descriptor: closing it
// leaves a socket that nobody listens on.
bool Socket(const std::string& path, std::string* error) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The comparison is `>=` to keep a byte for the terminating NUL: with Linux's 108-byte
    // `sun_path`, a path of 107 characters fits and one of 108 is refused.
    if (path.size() >= sizeof address.sun_path) {
        *error = "socket path too long: " + path;
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Failed("socket", error);
    const bool bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    // close() may change `errno`, so bind's value is kept across it for the message.
    const int bind_errno = errno;
    close(fd);
    errno = bind_errno;
    return bound || Failed("bind", error);
}

using M = PlantMaterial;
using S = std::string;

}  // namespace

std::string PlainTargetOf(const PlantMaterial& material) {
    return material.outside + "/precious";
}

// The link's target holds a genuine object's bytes, so damaged contents cannot be the reason for a
// lookup to refuse it.
std::string PlainTargetBytes(const PlantMaterial& material) {
    return material.genuine;
}

// The table is built at the first call and lives until the program ends, so references to its rows
// stay valid. After the function, a row gives `error`, `swept` and `needs_root`; a row that stops
// there has `reclaimed` false.
const std::vector<PlantCase>& PlantCases() {
    static const std::vector<PlantCase> cases = {
        // Damaged files of ours, which nobody holds: a lookup refuses them, a creation or a
        // sweep removes them (a peer that cut an object's file short must not block its name).
        {"EmptyFile", [](const S& p, const M&, S* e) { return WriteNew(p, "", e); },
         ERROR_FILE_CORRUPT, true, false, true},
        {"CutByOneByte",
         [](const S& p, const M& m, S* e) {
             return WriteNew(p, m.genuine.substr(0, m.genuine.size() - 1), e);
         },
         ERROR_FILE_CORRUPT, true, false, true},
        // For a mapping: the header page without the data.
        {"Truncated",
         [](const S& p, const M& m, S* e) {
             // A genuine file of 8192 bytes, for example, is cut to 4096.
             return WriteNew(p, m.genuine.substr(0, m.genuine.size() / 2), e);
         },
         ERROR_FILE_CORRUPT, true, false, true},
        {"PageTooMany",
         [](const S& p, const M& m, S* e) { return WriteNew(p, m.genuine + S(4096, '\0'), e); },
         ERROR_FILE_CORRUPT, true, false, true},
        {"WrongMagic",
         [](const S& p, const M& m, S* e) {
             // Inverting every bit gives a byte that differs from the genuine one whatever that
             // is: 0x57 would become 0xA8.
             return WriteNew(p, Patched(m.genuine, 0, static_cast<char>(~m.genuine[0])), e);
         },
         ERROR_FILE_CORRUPT, true, false, true},
        {"WrongVersion",
         [](const S& p, const M& m, S* e) { return WriteNew(p, Patched(m.genuine, 4, 9), e); },
         ERROR_FILE_CORRUPT, true, false, true},
        // The layer before this one: its event word and mutex page read otherwise.
        {"PreviousVersion",
         [](const S& p, const M& m, S* e) { return WriteNew(p, Patched(m.genuine, 4, 3), e); },
         ERROR_FILE_CORRUPT, true, false, true},
        {"UnknownKind",
         [](const S& p, const M& m, S* e) { return WriteNew(p, Patched(m.genuine, 8, 7), e); },
         ERROR_FILE_CORRUPT, true, false, true},
        // An event's size must be 0, a mapping's no more than the store takes.
        {"HugeSize",
         [](const S& p, const M& m, S* e) { return WriteNew(p, Patched(m.genuine, 21, 1), e); },
         ERROR_FILE_CORRUPT, true, false, true},
        {"Text", [](const S& p, const M&, S* e) { return WriteNew(p, S(4096, 'A'), e); },
         ERROR_FILE_CORRUPT, true, false, true},
        // Valid objects nobody holds, made under another name: not this name's object, and
        // dead.
        {"ValidUnderAnotherName",
         [](const S& p, const M& m, S* e) { return WriteNew(p, m.same_kind, e); },
         ERROR_FILE_CORRUPT, true, false, true},
        {"OtherKind", [](const S& p, const M& m, S* e) { return WriteNew(p, m.other_kind, e); },
         ERROR_FILE_CORRUPT, true, false, true},
        // This name's object, which nobody holds: dead.
        {"DeadCopy", [](const S& p, const M& m, S* e) { return WriteNew(p, m.genuine, e); },
         ERROR_FILE_NOT_FOUND, true, false},
        {"SymlinkToLiveObject",
         [](const S& p, const M& m, S* e) { return Link(m.live_object(), p, e); },
         ERROR_FILE_CORRUPT, false, false},
        {"SymlinkToPlainFile",
         [](const S& p, const M& m, S* e) {
             // The link is made only once its target exists. The target is created exclusively
             // too, so a second run of this case needs a fresh `outside` directory, or the first
             // target removed.
             return WriteNew(PlainTargetOf(m), PlainTargetBytes(m), e) &&
                    Link(PlainTargetOf(m), p, e);
         },
         ERROR_FILE_CORRUPT, false, false},
        {"SymlinkOutOfTheStore",
         [](const S& p, const M&, S* e) { return Link("/etc/passwd", p, e); }, ERROR_FILE_CORRUPT,
         false, false},
        {"DanglingSymlink", [](const S& p, const M&, S* e) { return Link("/nonexistent/x", p, e); },
         ERROR_FILE_CORRUPT, false, false},
        {"Fifo",
         [](const S& p, const M&, S* e) {
             // Nobody holds the other end, so a lookup that opened this for reading without
             // O_NONBLOCK would hang instead of answering.
             return mkfifo(p.c_str(), 0600) == 0 || Failed("mkfifo", e);
         },
         ERROR_FILE_CORRUPT, false, false},
        {"Directory",
         [](const S& p, const M&, S* e) {
             return mkdir(p.c_str(), 0700) == 0 || Failed("mkdir", e);
         },
         ERROR_FILE_CORRUPT, false, false},
        {"Socket", [](const S& p, const M&, S* e) { return Socket(p, e); }, ERROR_FILE_CORRUPT,
         false, false},
        // This name's object, as a file of another user.
        {"ForeignOwner",
         [](const S& p, const M& m, S* e) {
             // The file is written first and then given away, which takes privilege: hence
             // `needs_root` in this row. If chown fails, the file stays at `p` under the caller's
             // own user.
             return WriteNew(p, m.genuine, e) &&
                    (chown(p.c_str(), 65534, 65534) == 0 || Failed("chown", e));
         },
         ERROR_ACCESS_DENIED, false, true},
    };
    return cases;
}

}  // namespace share_test
