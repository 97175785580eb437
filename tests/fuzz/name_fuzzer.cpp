// SPDX-License-Identifier: MIT
// libFuzzer target over the object-name parser and the store's file names.
//
// Each input is checked as one name; when it holds a line feed, the bytes
// before the first one and those after it are also checked as two names
// against each other, so a collision the fuzzer builds inside one input is
// reproducible from that input alone. Every file name the run produces is also
// remembered, so a collision between any two inputs of the run is caught too.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tests/fuzz/name_properties.h"

namespace {

void Require(const std::string& broken) {
    if (!broken.empty()) {
        std::fprintf(stderr, "name property broken: %s\n", broken.c_str());
        std::abort();
    }
}

share::fuzz::CollisionIndex& Seen() {
    static share::fuzz::CollisionIndex index(1u << 20);
    return index;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    Require(share::fuzz::CheckName(input));
    Require(share::fuzz::CheckReescaped(input));
    Require(Seen().Add(input, share::fuzz::Evaluate(input)));

    const std::size_t split = input.find('\n');
    if (split != std::string_view::npos) {
        const std::string_view a = input.substr(0, split);
        const std::string_view b = input.substr(split + 1);
        Require(share::fuzz::CheckName(a));
        Require(share::fuzz::CheckName(b));
        Require(share::fuzz::CheckNamePair(a, b));
        // The same two leaves handed to the store directly, in every pairing
        // of the two sessions.
        for (unsigned sa = 0; sa < 2; ++sa) {
            for (unsigned sb = 0; sb < 2; ++sb) {
                Require(share::fuzz::CheckObjectPair(sa, a, sb, b));
            }
        }
    }
    return 0;
}
