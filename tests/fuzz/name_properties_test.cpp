// SPDX-License-Identifier: MIT
// The fuzz target's properties, checked over the checked-in corpus, over every
// short name, and over the names whose meaning the kernel fixes, so they hold
// in every build, with or without clang.
#include "tests/fuzz/name_properties.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "win32/posix/object_name.h"
#include "win32/win32.h"

namespace share::fuzz {
namespace {

std::vector<std::pair<std::string, std::string>> ReadCorpus() {
    std::vector<std::pair<std::string, std::string>> seeds;
    for (const auto& entry : std::filesystem::directory_iterator(SHARE_FUZZ_CORPUS_DIR)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::string bytes(static_cast<std::size_t>(entry.file_size()), '\0');
        in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        seeds.emplace_back(entry.path().filename().string(), std::move(bytes));
    }
    std::sort(seeds.begin(), seeds.end());
    return seeds;
}

// A seed is a name; a seed with a line feed is also two names, as the fuzz
// target reads it.
std::vector<std::string> NamesOf(const std::string& seed) {
    std::vector<std::string> names{seed};
    if (const auto split = seed.find('\n'); split != std::string::npos) {
        names.push_back(seed.substr(0, split));
        names.push_back(seed.substr(split + 1));
    }
    return names;
}

TEST(NameProperties, HoldForEveryCorpusSeedAndAcrossSeeds) {
    const auto seeds = ReadCorpus();
    ASSERT_GE(seeds.size(), 10u) << "corpus missing at " << SHARE_FUZZ_CORPUS_DIR;
    std::vector<std::string> names;
    for (const auto& [file, seed] : seeds) {
        for (const auto& name : NamesOf(seed)) {
            EXPECT_EQ(CheckName(name), "") << "seed " << file;
            EXPECT_EQ(CheckReescaped(name), "") << "seed " << file;
            names.push_back(name);
        }
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        for (std::size_t j = i + 1; j < names.size(); ++j) {
            EXPECT_EQ(CheckNamePair(names[i], names[j]), "");
        }
    }
}

// Every name of one or two bytes, and every name of three bytes over the bytes
// an escaping scheme is likely to use, bare and behind each prefix: no file
// name outside one path component, and no two objects in one file.
TEST(NameProperties, HoldForEveryShortName) {
    std::string alphabet = "!\"#$%&'()*+,-./0123456789:;<=>?@[\\]^_`{|}~ AFafxXzZ";
    alphabet += std::string("\0\x01\x1f\x7f\x80\xc0\xff", 7);
    std::vector<std::string> leaves;
    for (int a = 0; a < 256; ++a) {
        leaves.emplace_back(1, static_cast<char>(a));
        for (int b = 0; b < 256; ++b) {
            leaves.push_back({static_cast<char>(a), static_cast<char>(b)});
        }
    }
    for (const char a : alphabet) {
        for (const char b : alphabet) {
            for (const char c : alphabet) {
                leaves.push_back({a, b, c});
            }
        }
    }
    CollisionIndex index(leaves.size() * 2 + 16);
    std::size_t broken = 0;
    for (const std::string& leaf : leaves) {
        for (const std::string& name : {leaf, "Global\\" + leaf}) {
            const std::string failure = CheckName(name);
            const std::string collision = index.Add(name, Evaluate(name));
            // Reading file names back as names is costly; one byte per name
            // already shows how each byte is escaped.
            const std::string reescaped = leaf.size() == 1 ? CheckReescaped(name) : "";
            for (const std::string& message : {failure, collision, reescaped}) {
                if (!message.empty() && ++broken <= 20) {
                    ADD_FAILURE() << message;
                }
            }
        }
    }
    EXPECT_EQ(broken, 0u) << "names breaking a property (first 20 shown above)";
}

TEST(NameProperties, SessionsNeverShareFiles) {
    for (const std::string leaf : {"X", "$MyFileShareName$", "..", "a/b", "0"}) {
        for (unsigned a = 0; a < 4; ++a) {
            for (unsigned b = 0; b < 4; ++b) {
                EXPECT_EQ(CheckObjectPair(a, leaf, b, leaf), "");
                EXPECT_EQ(CheckObjectPair(a, leaf, b, leaf + "0"), "");
                EXPECT_EQ(CheckObjectPair(a, "1" + leaf, b, leaf), "");
            }
        }
    }
}

// The names whose outcome the kernel fixes.
TEST(NameProperties, DocumentedNamesParseAsTheKernelDoes) {
    struct Case {
        std::string name;
        DWORD error;
        unsigned session;
        std::string leaf;
    };
    const Case cases[] = {
        {"Session\\1\\$MyFileShareName$", ERROR_SUCCESS, 1, "$MyFileShareName$"},
        {"Local\\X", ERROR_SUCCESS, 1, "X"},
        {"X", ERROR_SUCCESS, 1, "X"},
        {"Global\\X", ERROR_SUCCESS, 0, "X"},
        {"a/b", ERROR_SUCCESS, 1, "a/b"},
        {"../../etc/passwd", ERROR_SUCCESS, 1, "../../etc/passwd"},
        {"..", ERROR_SUCCESS, 1, ".."},
        {"local\\X", ERROR_PATH_NOT_FOUND, 0, ""},
        {"Session\\9\\X", ERROR_PATH_NOT_FOUND, 0, ""},
        {"Session\\x\\X", ERROR_PATH_NOT_FOUND, 0, ""},
        {"Session\\1\\a\\b", ERROR_PATH_NOT_FOUND, 0, ""},
        {"Session\\1\\", ERROR_INVALID_NAME, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Printable(c.name));
        win32::posix::ObjectName parsed;
        ASSERT_EQ(win32::posix::ParseObjectName(c.name, &parsed), c.error);
        if (c.error == ERROR_SUCCESS) {
            EXPECT_EQ(parsed.session, c.session);
            EXPECT_EQ(parsed.leaf, c.leaf);
            EXPECT_EQ(CheckName(c.name), "");
        }
    }
}

TEST(NameProperties, HoldForLongNames) {
    for (const std::size_t length : {200u, 255u, 256u, 1000u, 100000u}) {
        for (const char c : {'A', '/', '\0', '.'}) {
            const std::string name(length, c);
            SCOPED_TRACE(std::to_string(length) + " x " + Printable(std::string(1, c)));
            EXPECT_EQ(CheckName(name), "");
        }
    }
}

}  // namespace
}  // namespace share::fuzz
