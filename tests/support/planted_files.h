// SPDX-License-Identifier: MIT
// What a hostile user can put under an object's file name in the store: one table of cases
// for the layer's own test (every call that looks the name up) and for the programs' (a
// client and a server meeting it).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "win32/win32.h"

namespace share_test {

// What a case is made from, prepared by the test that runs it.
struct PlantMaterial {
    std::string genuine;     // the file of an object of the kind looked up, under this name
    std::string same_kind;   // the file of an object of that kind made under another name
    std::string other_kind;  // the file of an object of the other kind, under another name
    // The path of a live object's file of the kind looked up, for a link to it (made when a
    // case asks for it).
    std::function<std::string()> live_object;
    std::string outside;  // a directory outside the store, for a link's plain target
};

struct PlantCase {
    const char* name;  // a test name: "EmptyFile", ...
    // Puts the thing at `path`. False, with the reason in *error, when it cannot be made.
    bool (*plant)(const std::string& path, const PlantMaterial& material, std::string* error);
    // What a call that looks the name up answers: ERROR_FILE_CORRUPT for anything that is no
    // object of ours under this name, ERROR_ACCESS_DENIED for another user's file,
    // ERROR_FILE_NOT_FOUND for a dead object, which the lookup removes. Anything else is left
    // alone.
    DWORD error;
    // A dead object or a damaged file of ours (under whatever name): a process's first
    // creation in the store sweeps it away, so a server started there and its clients find
    // the name free.
    bool swept;
    bool needs_root;  // making it needs root (a file of another user)
    // A regular file of ours that is no live object of this name: a creation under the name
    // removes it and makes the object (only an open refuses it).
    bool reclaimed = false;
};

const std::vector<PlantCase>& PlantCases();

// The plain file a SymlinkToPlainFile case links to, and the bytes it holds.
std::string PlainTargetOf(const PlantMaterial& material);
std::string PlainTargetBytes(const PlantMaterial& material);

}  // namespace share_test
