// SPDX-License-Identifier: MIT
// The name parser, the store's file names, and the digest behind the long ones.
#include "win32/posix/object_name.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "win32/posix/sha256.h"

namespace win32::posix {
namespace {

using std::string_literals::operator""s;

struct ParseCase {
    std::string name;
    DWORD error;
    unsigned session;
    std::string leaf;
};

TEST(ParseObjectName, ResolvesNamespacesAndRefusesWhatTheKernelRefuses) {
    const std::string a259(259, 'a');
    const std::string a260(260, 'a');
    const std::string long_session1 = "Session\\1\\" + std::string(249, 'b');  // 259 in all
    const ParseCase cases[] = {
        // The current session's namespace, three ways.
        {"X", ERROR_SUCCESS, 1, "X"},
        {"Local\\X", ERROR_SUCCESS, 1, "X"},
        {"Session\\1\\X", ERROR_SUCCESS, 1, "X"},
        {"Session\\1\\$MyFileShareName$", ERROR_SUCCESS, 1, "$MyFileShareName$"},
        // Session 0's.
        {"Global\\X", ERROR_SUCCESS, 0, "X"},
        {"Session\\0\\X", ERROR_SUCCESS, 0, "X"},
        // Every namespace holds the links again.
        {"Local\\Global\\X", ERROR_SUCCESS, 0, "X"},
        {"Global\\Local\\X", ERROR_SUCCESS, 0, "X"},
        {"Global\\Session\\1\\X", ERROR_SUCCESS, 1, "X"},
        {"Session\\1\\Session\\0\\Local\\X", ERROR_SUCCESS, 0, "X"},
        // Path syntax of the file system means nothing here.
        {"a/b", ERROR_SUCCESS, 1, "a/b"},
        {"../../etc/passwd", ERROR_SUCCESS, 1, "../../etc/passwd"},
        {".", ERROR_SUCCESS, 1, "."},
        {"Global\\..", ERROR_SUCCESS, 0, ".."},
        // Case matters: these are plain names.
        {"local", ERROR_SUCCESS, 1, "local"},
        {"GLOBAL", ERROR_SUCCESS, 1, "GLOBAL"},
        // Bytes, not C strings.
        {"a\0b"s, ERROR_SUCCESS, 1, "a\0b"s},
        {"Local\\\0"s, ERROR_SUCCESS, 1, "\0"s},
        // A further component that is no link, a misspelt or missing session.
        {"a\\b", ERROR_PATH_NOT_FOUND, 0, ""},
        {"Local\\a\\b", ERROR_PATH_NOT_FOUND, 0, ""},
        {"X\\", ERROR_PATH_NOT_FOUND, 0, ""},
        {"local\\X", ERROR_PATH_NOT_FOUND, 0, ""},
        {"GLOBAL\\X", ERROR_PATH_NOT_FOUND, 0, ""},
        {"Session\\9\\X", ERROR_PATH_NOT_FOUND, 0, ""},
        {"Session\\x\\X", ERROR_PATH_NOT_FOUND, 0, ""},
        {"Session\\01\\X", ERROR_PATH_NOT_FOUND, 0, ""},
        {"Session\\1 \\X", ERROR_PATH_NOT_FOUND, 0, ""},
        // Empty components.
        {"Session\\1\\", ERROR_INVALID_NAME, 0, ""},
        {"Session\\", ERROR_INVALID_NAME, 0, ""},
        {"Global\\", ERROR_INVALID_NAME, 0, ""},
        {"Local\\\\X", ERROR_INVALID_NAME, 0, ""},
        {"Session\\\\X", ERROR_INVALID_NAME, 0, ""},
        // Directories, not objects.
        {"", ERROR_INVALID_HANDLE, 0, ""},
        {"Global", ERROR_INVALID_HANDLE, 0, ""},
        {"Local", ERROR_INVALID_HANDLE, 0, ""},
        {"Session", ERROR_INVALID_HANDLE, 0, ""},
        {"Session\\1", ERROR_INVALID_HANDLE, 0, ""},
        {"Session\\0", ERROR_INVALID_HANDLE, 0, ""},
        {"Local\\Global", ERROR_INVALID_HANDLE, 0, ""},
        // The directory of sessions holds no objects.
        {"Session\\9", ERROR_FILE_NOT_FOUND, 0, ""},
        {"Session\\x", ERROR_FILE_NOT_FOUND, 0, ""},
        // Absolute names.
        {"\\X", ERROR_BAD_PATHNAME, 0, ""},
        {"\\", ERROR_BAD_PATHNAME, 0, ""},
        // Length: what the ANSI entry points take.
        {a259, ERROR_SUCCESS, 1, a259},
        {long_session1, ERROR_SUCCESS, 1, std::string(249, 'b')},
        {a260, ERROR_FILENAME_EXCED_RANGE, 0, ""},
        {"Session\\1\\" + a259, ERROR_FILENAME_EXCED_RANGE, 0, ""},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "name \"" << c.name << "\" (" << c.name.size() << " bytes)");
        ObjectName parsed{99, "untouched"};
        EXPECT_EQ(ParseObjectName(c.name, &parsed), c.error);
        if (c.error == ERROR_SUCCESS) {
            EXPECT_EQ(parsed.session, c.session);
            EXPECT_EQ(std::string(parsed.leaf), c.leaf);
        }
    }
}

struct FileCase {
    unsigned session;
    std::string leaf;
    std::string file;
};

TEST(StoreFileName, SpellsNamesOutWithEverySpecialByteEscaped) {
    const FileCase cases[] = {
        {1, "X", "s1-X"},
        {0, "X", "s0-X"},
        {1, "$MyFileShareName$", "s1-$MyFileShareName$"},
        {1, "a-b_c", "s1-a-b_c"},
        {1, "a/b", "s1-a%2Fb"},
        {1, "..", "s1-%2E%2E"},
        {1, "../../etc/passwd", "s1-%2E%2E%2F%2E%2E%2Fetc%2Fpasswd"},
        // The escape character itself is escaped, so "%41" is not "A".
        {1, "%41", "s1-%2541"},
        {1, "A", "s1-A"},
        {1, "a\0b"s, "s1-a%00b"},
        {1, "\xe9t\xe9", "s1-%E9t%E9"},
        {1, "a b:*?", "s1-a%20b%3A%2A%3F"},
        // Exactly one file name long.
        {1, std::string(252, 'x'), "s1-" + std::string(252, 'x')},
    };
    for (const FileCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "leaf \"" << c.leaf << "\"");
        std::string file;
        ASSERT_EQ(StoreFileName(ObjectName{c.session, c.leaf}, &file), ERROR_SUCCESS);
        EXPECT_EQ(file, c.file);
    }
}

TEST(StoreFileName, KeepsNamesTooLongToSpellOutUnderADigest) {
    const std::string leaves[] = {
        std::string(253, 'x'),  // one byte too many
        std::string(259, 'y'),  // the longest name there is
        std::string(100, '/'),  // short, but three times as long escaped
        std::string(100, '.'), std::string(99, '.') + "/",
    };
    std::set<std::string> files;
    for (const std::string& leaf : leaves) {
        for (const unsigned session : {0u, 1u}) {
            std::string file;
            ASSERT_EQ(StoreFileName(ObjectName{session, leaf}, &file), ERROR_SUCCESS);
            // Built by appending: GCC 12 at -O3 takes `"h" + std::string&&` for an
            // overlapping memcpy and reports a false -Wrestrict.
            std::string prefix = "h";
            prefix += std::to_string(session);
            prefix += '-';
            EXPECT_EQ(file.substr(0, 3), prefix) << file;
            EXPECT_EQ(file.size(), 3u + 64u) << file;
            EXPECT_EQ(file.find_first_not_of("0123456789ABCDEF", 3), std::string::npos) << file;
            std::string again;
            StoreFileName(ObjectName{session, leaf}, &again);
            EXPECT_EQ(again, file);
            files.insert(file);
        }
    }
    EXPECT_EQ(files.size(), 2 * std::size(leaves)) << "two objects share a file";
}

TEST(Sha256, MatchesTheStandardVectors) {
    const struct {
        std::string input;
        const char* digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        // Around the block boundaries, where the padding changes shape.
        {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        {std::string(119, 'a'), "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
        {std::string(1000, 'a'),
         "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
    };
    for (const auto& c : cases) {
        std::string hex;
        for (const uint8_t byte : Sha256(c.input)) {
            char two[3];
            std::snprintf(two, sizeof two, "%02x", byte);
            hex += two;
        }
        EXPECT_EQ(hex, c.digest) << c.input.size() << " bytes";
    }
}

}  // namespace
}  // namespace win32::posix
