// SPDX-License-Identifier: MIT
#include "tests/fuzz/name_properties.h"

#include <cstdio>

#include "win32/posix/object_name.h"

namespace share::fuzz {

namespace {

// Checks that object names map to usable and distinct store file names. Evaluate runs a name
// through the parser and then the store, and the checks compare the resulting outcomes, returning
// an empty string when nothing is broken and a printable description otherwise. CheckObjectPair
// skips the parser and hands leaves to the store directly, which lets CheckReescaped feed pieces
// of a file name back in as leaves. CollisionIndex is the one part that keeps state between calls.
constexpr std::size_t kMaxFileName = 255;

std::string Describe(unsigned session, std::string_view leaf) {
    return "(session " + std::to_string(session) + ", \"" + Printable(leaf) + "\")";
}

// Tests run in order and the first failure sets the reason, so a description names one broken rule
// even when several are broken.
std::string CheckFileName(std::string_view name, const std::string& file) {
    const char* broken = nullptr;
    if (file.empty()) {
        broken = "empty file name";
    } else if (file.size() > kMaxFileName) {
        broken = "file name longer than 255 bytes";
    } else if (file == "." || file == "..") {
        broken = "file name is a directory entry";
    } else if (file.find('/') != std::string::npos) {
        broken = "file name holds '/'";
    } else if (file.find('\0') != std::string::npos) {
        broken = "file name holds a NUL";
    } else {
        return {};
    }
    return "name \"" + Printable(name) + "\" -> file \"" + Printable(file) + "\": " + broken;
}

// The same object named in another of its documented forms must give the same
// file; the session-0 form of the same leaf must give a different one.
std::string CheckAliases(std::string_view name, const NameOutcome& outcome) {
    // The aliases below all name session 1 objects, so a name that parsed to another session has
    // nothing to be compared with here.
    if (!outcome.parsed || outcome.session != 1 || outcome.error != 0) {
        return {};
    }
    // CheckName has already rejected leaves with a backslash, so the bare leaf cannot be read as
    // carrying a namespace prefix.
    const std::string leaf = outcome.leaf;
    for (const std::string& alias : {leaf, "Local\\" + leaf, "Session\\1\\" + leaf}) {
        const NameOutcome other = Evaluate(alias);
        if (!other.parsed || other.error != 0) {
            continue;  // refused for its length: a refusal is always allowed
        }
        // The parse is compared before the files, so a parser mistake is reported as such and not
        // as a store mismatch.
        if (other.session != 1 || other.leaf != leaf) {
            return "name \"" + Printable(alias) + "\" parsed as " +
                   Describe(other.session, other.leaf) + ", expected " + Describe(1, leaf);
        }
        if (other.file != outcome.file) {
            return "names \"" + Printable(name) + "\" and \"" + Printable(alias) +
                   "\" are one object but get files \"" + Printable(outcome.file) + "\" and \"" +
                   Printable(other.file) + "\"";
        }
    }
    const NameOutcome global = Evaluate("Global\\" + leaf);
    if (global.parsed && global.error == 0) {
        if (global.session != 0 || global.leaf != leaf) {
            return "name \"Global\\\\" + Printable(leaf) + "\" parsed as " +
                   Describe(global.session, global.leaf) + ", expected " + Describe(0, leaf);
        }
        if (global.file == outcome.file) {
            return "session 0 and session 1 objects \"" + Printable(leaf) + "\" share file \"" +
                   Printable(global.file) + "\"";
        }
    }
    return {};
}

}  // namespace

std::string Printable(std::string_view bytes) {
    std::string out;
    for (const char c : bytes) {
        // Where char is signed, a byte such as 0xe9 would widen to a negative int and print as
        // more than two hex digits.
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '\\') {
            out += "\\\\";
        } else if (byte == '"') {
            out += "\\\"";
        } else if (byte >= 0x20 && byte < 0x7f) {
            out += c;
        } else {
            // The escape takes four characters and a NUL, so eight bytes are enough.
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", byte);
            out += hex;
        }
    }
    return out;
}

NameOutcome Evaluate(std::string_view name) {
    NameOutcome outcome;
    win32::posix::ObjectName parsed;
    outcome.error = win32::posix::ParseObjectName(name, &parsed);
    if (outcome.error != ERROR_SUCCESS) {
        return outcome;
    }
    // Set before the store is asked, so a store refusal leaves parsed true with the session and
    // leaf filled in and a non-zero error. Callers that need a file must test error, not parsed.
    outcome.parsed = true;
    outcome.session = parsed.session;
    outcome.leaf = std::string(parsed.leaf);
    outcome.error = win32::posix::StoreFileName(parsed, &outcome.file);
    if (outcome.error != ERROR_SUCCESS) {
        // Drops anything the store may have written before it failed, so a non-empty file goes
        // with success.
        outcome.file.clear();
    }
    return outcome;
}

std::string CheckName(std::string_view name) {
    const NameOutcome outcome = Evaluate(name);
    if (!outcome.parsed) {
        return {};  // refused by the parser with a non-zero code: nothing reaches the store
    }
    const std::string leaf = outcome.leaf;
    if (leaf.empty()) {
        return "name \"" + Printable(name) + "\" accepted with an empty leaf";
    }
    if (leaf.find('\\') != std::string::npos) {
        return "name \"" + Printable(name) + "\" accepted with a backslash in its leaf \"" +
               Printable(leaf) + "\"";
    }
    // The size test comes first because the subtraction would wrap for a leaf longer than the
    // name. For Local\abc, 9 bytes with a 3-byte leaf, the tail starts at offset 6 and is abc.
    if (leaf.size() > name.size() || name.substr(name.size() - leaf.size()) != leaf) {
        return "name \"" + Printable(name) + "\" gave leaf \"" + Printable(leaf) +
               "\", which is not the tail of the name";
    }
    if (outcome.error != ERROR_SUCCESS) {
        return {};  // the store refused the name with a code: allowed
    }
    if (std::string broken = CheckFileName(name, outcome.file); !broken.empty()) {
        return broken;
    }
    // A second run on the same input exposes a result that depends on state left by the first.
    const NameOutcome again = Evaluate(name);
    if (again.error != outcome.error || again.file != outcome.file) {
        return "name \"" + Printable(name) + "\" gave two different results";
    }
    return CheckAliases(name, outcome);
}

std::string CheckObjectPair(unsigned session_a, std::string_view leaf_a, unsigned session_b,
                            std::string_view leaf_b) {
    // A parsed leaf is never empty and never holds a backslash; the store is
    // only asked about such leaves.
    for (const std::string_view leaf : {leaf_a, leaf_b}) {
        if (leaf.empty() || leaf.find('\\') != std::string_view::npos) {
            return {};
        }
    }
    std::string file_a;
    std::string file_b;
    const win32::posix::ObjectName a{session_a, leaf_a};
    const win32::posix::ObjectName b{session_b, leaf_b};
    // With either file refused there is nothing to compare, so the pair passes.
    if (win32::posix::StoreFileName(a, &file_a) != ERROR_SUCCESS ||
        win32::posix::StoreFileName(b, &file_b) != ERROR_SUCCESS) {
        return {};
    }
    if (std::string broken = CheckFileName(leaf_a, file_a); !broken.empty()) {
        return broken;
    }
    if (std::string broken = CheckFileName(leaf_b, file_b); !broken.empty()) {
        return broken;
    }
    const bool same_object = session_a == session_b && leaf_a == leaf_b;
    // Comparing the two booleans catches both failures at once: different objects sharing a file,
    // and one object getting two files. Leaf a in session 0 and leaf a in session 1 are different
    // objects, so equal files are reported.
    if (same_object != (file_a == file_b)) {
        return "objects " + Describe(session_a, leaf_a) + " and " + Describe(session_b, leaf_b) +
               " get files \"" + Printable(file_a) + "\" and \"" + Printable(file_b) + "\"";
    }
    return {};
}

std::string CheckReescaped(std::string_view name) {
    const NameOutcome outcome = Evaluate(name);
    if (outcome.error != ERROR_SUCCESS) {
        return {};
    }
    // The store may decorate the escaped leaf with a few bytes before or after
    // it (the session, say); the parts tried cut up to that many bytes off
    // either end.
    constexpr std::size_t kDecoration = 8;
    const std::string& file = outcome.file;
    // Stopping below file.size() keeps both parts non-empty. A 12-byte file gives k from 0 to 8,
    // and k = 3 tries its last 9 bytes and its first 9 bytes; a 3-byte file stops at k = 2.
    for (std::size_t k = 0; k < file.size() && k <= kDecoration; ++k) {
        for (const std::string_view part : {std::string_view(file).substr(k),
                                            std::string_view(file).substr(0, file.size() - k)}) {
            for (const unsigned session : {0u, 1u}) {
                // A part may equal the original leaf in the same session; CheckObjectPair then
                // expects equal files, so this is no false alarm.
                if (std::string broken =
                        CheckObjectPair(outcome.session, outcome.leaf, session, part);
                    !broken.empty()) {
                    return "name \"" + Printable(name) + "\": " + broken;
                }
            }
        }
    }
    return {};
}

std::string CheckNamePair(std::string_view a, std::string_view b) {
    const NameOutcome oa = Evaluate(a);
    const NameOutcome ob = Evaluate(b);
    // The error covers parser and store refusals alike, so past this point both outcomes have a
    // file.
    if (oa.error != ERROR_SUCCESS || ob.error != ERROR_SUCCESS) {
        return {};
    }
    const bool same_object = oa.session == ob.session && oa.leaf == ob.leaf;
    if (same_object != (oa.file == ob.file)) {
        return "names \"" + Printable(a) + "\" " + Describe(oa.session, oa.leaf) + " and \"" +
               Printable(b) + "\" " + Describe(ob.session, ob.leaf) + " get files \"" +
               Printable(oa.file) + "\" and \"" + Printable(ob.file) + "\"";
    }
    return {};
}

std::string CollisionIndex::Add(std::string_view name, const NameOutcome& outcome) {
    if (outcome.error != ERROR_SUCCESS) {
        return {};
    }
    const auto found = owners_.find(outcome.file);
    if (found != owners_.end()) {
        // Meeting the same object again is not a collision: X and Local\X may both arrive and
        // share one entry.
        if (found->second.first != outcome.session || found->second.second != outcome.leaf) {
            return "name \"" + Printable(name) + "\" " + Describe(outcome.session, outcome.leaf) +
                   " gets file \"" + Printable(outcome.file) + "\", already the file of " +
                   Describe(found->second.first, found->second.second);
        }
        return {};
    }
    // The capacity bounds memory. Once it is reached new files are no longer stored, but later
    // names are still looked up against the stored ones.
    if (owners_.size() < capacity_) {
        owners_.emplace(outcome.file, std::make_pair(outcome.session, outcome.leaf));
    }
    return {};
}

}  // namespace share::fuzz
