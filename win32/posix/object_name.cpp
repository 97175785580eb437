// SPDX-License-Identifier: MIT
// Names are resolved the way the object manager walks its directories. A bare name lives in
// the current session's namespace (session 1). Every namespace holds three links: "Global"
// to session 0's namespace, "Local" to the namespace itself and "Session" to the directory
// of sessions, whose entries "0" and "1" link to those sessions' namespaces. So
// "Session\\1\\Global\\X" is session 0's "X", and a link named on its own ("Global",
// "Session\\1") is a directory, not an object.
#include "win32/posix/object_name.h"

#include <cstdint>
#include <utility>

#include "win32/posix/sha256.h"

namespace win32::posix {
namespace {

// The longest name the ANSI entry points accept, in bytes without the NUL.
constexpr size_t kMaxNameLength = 259;

// The sessions that exist: session 0 (services, "Global") and the current one.
constexpr unsigned kCurrentSession = 1;

enum class Directory { kNamespace, kSessions };

}  // namespace

DWORD ParseObjectName(std::string_view name, ObjectName* out) {
    if (name.size() > kMaxNameLength) return ERROR_FILENAME_EXCED_RANGE;
    // The empty name is the namespace directory itself.
    if (name.empty()) return ERROR_INVALID_HANDLE;
    // A leading backslash would make the name absolute, which these calls refuse.
    if (name.front() == '\\') return ERROR_BAD_PATHNAME;

    Directory dir = Directory::kNamespace;
    unsigned session = kCurrentSession;
    std::string_view rest = name;
    for (;;) {
        const size_t sep = rest.find('\\');
        const std::string_view part = rest.substr(0, sep);
        const bool last = sep == std::string_view::npos;
        if (part.empty()) return ERROR_INVALID_NAME;

        // Follow the links the current directory holds.
        bool is_link = true;
        Directory next_dir = Directory::kNamespace;
        unsigned next_session = session;
        if (dir == Directory::kNamespace) {
            if (part == "Global") {
                next_session = 0;
            } else if (part == "Local") {
                // The namespace itself.
            } else if (part == "Session") {
                next_dir = Directory::kSessions;
            } else {
                is_link = false;
            }
        } else if (part == "0" || part == "1") {
            next_session = part == "0" ? 0 : 1;
        } else {
            is_link = false;
        }

        if (last) {
            // A link named on its own leads to a directory, which is no event or mapping.
            if (is_link) return ERROR_INVALID_HANDLE;
            // The directory of sessions holds no objects.
            if (dir == Directory::kSessions) return ERROR_FILE_NOT_FOUND;
            out->session = session;
            out->leaf = part;
            return ERROR_SUCCESS;
        }
        // Only links lead further.
        if (!is_link) return ERROR_PATH_NOT_FOUND;
        dir = next_dir;
        session = next_session;
        rest.remove_prefix(sep + 1);
    }
}

DWORD StoreFileName(const ObjectName& name, std::string* out) {
    // One path component at most, as every file system allows.
    constexpr size_t kMaxFileName = 255;
    static constexpr char kHex[] = "0123456789ABCDEF";

    // Spelt out: "s<session>-" and the leaf with every byte that is not a letter, a digit,
    // '_', '$' or '-' written as %XX (so '%' itself too, and '/', '.', NUL...).
    const std::string session = std::to_string(name.session);
    std::string file = "s" + session + "-";
    for (const char c : name.leaf) {
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                           (byte >= '0' && byte <= '9') || byte == '_' || byte == '$' ||
                           byte == '-';
        if (plain) {
            file += c;
        } else {
            file += '%';
            file += kHex[byte >> 4];
            file += kHex[byte & 0xF];
        }
        if (file.size() > kMaxFileName) break;
    }
    if (file.size() > kMaxFileName) {
        // Too long to spell out: "h<session>-" and the SHA-256 of the leaf in hex. The
        // object file also holds its full name, which opening checks.
        file = "h" + session + "-";
        for (const uint8_t byte : Sha256(name.leaf)) {
            file += kHex[byte >> 4];
            file += kHex[byte & 0xF];
        }
    }
    *out = std::move(file);
    return ERROR_SUCCESS;
}

}  // namespace win32::posix
