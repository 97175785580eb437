// SPDX-License-Identifier: MIT
// What every object name must give when the store turns it into a file name.
//
// Shared by the libFuzzer target and by the unit test that checks the same
// properties over the checked-in corpus, so both prove the same thing: no name
// escapes the store, and two different objects never share a file.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace share::fuzz {

// The outcome of one name: either an error code from the parser or the store,
// or the object it names and the file name the store gives it.
struct NameOutcome {
    unsigned error = 0;    // ERROR_SUCCESS when `file` is set
    unsigned session = 0;  // parsed session, when the parser accepted the name
    std::string leaf;      // parsed leaf, when the parser accepted the name
    std::string file;      // the store's file name, when both accepted it
    bool parsed = false;   // the parser accepted the name
};

// Runs the parser and the store's file-name building over `name`.
NameOutcome Evaluate(std::string_view name);

// Checks the properties that hold for one name alone. Returns an empty string
// when they hold, else a description of the first one broken.
//   - a refusal is a non-zero error code and nothing else;
//   - an accepted name has a non-empty leaf without a backslash that is the
//     tail of the name (the parser strips a namespace prefix and nothing else);
//   - a file name is one non-empty path component: no '/', no NUL, not "." or
//     "..", at most 255 bytes;
//   - the same name always gives the same file name;
//   - the forms the kernel documents as one object ("X", "Local\\X",
//     "Session\\1\\X") give one file, and "Global\\X" another.
std::string CheckName(std::string_view name);

// Checks the file names of two objects given directly (not through the parser),
// so sessions and leaves the parser would never produce are covered too: equal
// objects give equal files, different objects different files.
std::string CheckObjectPair(unsigned session_a, std::string_view leaf_a, unsigned session_b,
                            std::string_view leaf_b);

// Checks that the file name of `name`, or that name with up to a few bytes cut
// off its start or its end, read back as a leaf in either session, is a
// different object with a different file, unless it is the same object. This
// catches escaping schemes that do not escape their own escape character:
// there the escaped text of a name is also a name, and both get one file.
std::string CheckReescaped(std::string_view name);

// Checks two names against each other: if they name different objects, their
// file names differ; if they name the same object, the file names are equal.
std::string CheckNamePair(std::string_view a, std::string_view b);

// Remembers which object each file name came from, across many names, so a
// collision between any two names seen is reported.
class CollisionIndex {
  public:
    explicit CollisionIndex(std::size_t capacity) : capacity_(capacity) {}
    // Records `outcome` (if it has a file name); returns a description of the
    // collision when another object already had this file name.
    std::string Add(std::string_view name, const NameOutcome& outcome);

  private:
    std::size_t capacity_;
    std::map<std::string, std::pair<unsigned, std::string>> owners_;
};

// "name" with every byte outside printable ASCII, and the backslash, escaped.
std::string Printable(std::string_view bytes);

}  // namespace share::fuzz
