// SPDX-License-Identifier: MIT
// The object store (object_store.cpp, store_directory.cpp) refuses what it did not make:
// entries planted under an object's name (the shared table of planted entries), damaged
// object files, other users' objects, and unsafe store directories. How users of one machine
// share the default store is store_trust_test.cpp's.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/planted_files.h"
#include "tests/win32/test_support.h"
#include "win32/layer_store.h"
#include "win32/posix/syscalls.h"
#include "win32/win32.h"

namespace win32::testing {
namespace {

using SecurityTest = StoreTest;

constexpr uid_t kNobody = 65534;
constexpr gid_t kNoGroup = 65534;

using share_test::ReadFile;
using share_test::WriteFile;

// Every call that looks the name up, and the error each gives.
struct Lookups {
    DWORD open_event, open_mapping, create_event, create_mapping;
};

Lookups LookUp(const char* name) {
    Lookups r{};
    SetLastError(0);
    if (HANDLE h = OpenEventA(SYNCHRONIZE, FALSE, name)) CloseHandle(h);
    r.open_event = GetLastError();
    SetLastError(0);
    if (HANDLE h = OpenFileMappingA(FILE_MAP_READ, FALSE, name)) CloseHandle(h);
    r.open_mapping = GetLastError();
    SetLastError(0);
    if (HANDLE h = CreateEventA(nullptr, FALSE, FALSE, name)) CloseHandle(h);
    r.create_event = GetLastError();
    SetLastError(0);
    if (HANDLE h =
            CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 100, name)) {
        CloseHandle(h);
    }
    r.create_mapping = GetLastError();
    return r;
}

// The kind of object a planted case is made from, and looked up as.
enum class Model { kEvent, kMapping };

// The file of a `model` object made under `name` in the store at `dir`, copied while the
// object was alive (it is closed afterwards, and its file goes with it).
std::string ObjectFileOf(Model model, const std::string& name, const std::string& dir) {
    HANDLE object = model == Model::kEvent
                        ? CreateEventA(nullptr, FALSE, FALSE, name.c_str())
                        : CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 100,
                                             name.c_str());
    EXPECT_NE(object, nullptr) << GetLastError();
    std::string bytes = ReadFile(dir + "/s1-" + name);
    EXPECT_EQ(bytes.size(), model == Model::kEvent ? 4096u : 8192u);
    CloseHandle(object);
    return bytes;
}

class PlantedEntryTest : public StoreTest,
                         public ::testing::WithParamInterface<std::tuple<Model, std::size_t>> {};

// Every call that looks the name up refuses what is planted under it (the shared table of
// planted entries), and leaves it alone: only a dead object of ours is removed.
TEST_P(PlantedEntryTest, IsRefusedByEveryLookupAndLeftAlone) {
    const Model model = std::get<0>(GetParam());
    const share_test::PlantCase& c = share_test::PlantCases()[std::get<1>(GetParam())];
    if (c.needs_root && ::geteuid() != 0) GTEST_SKIP() << "needs root, to give a file away";
    // A live object of the kind looked up: the target of a planted link, never touched.
    HANDLE live = model == Model::kEvent ? CreateEventA(nullptr, FALSE, FALSE, "Live")
                                         : CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr,
                                                              PAGE_READWRITE, 0, 100, "Live");
    ASSERT_NE(live, nullptr) << GetLastError();
    const std::string live_bytes = ReadFile(Path("s1-Live"));

    share_test::PlantMaterial material;
    material.genuine = ObjectFileOf(model, "Planted", store_);
    material.same_kind = ObjectFileOf(model, "Elsewhere", store_);
    material.other_kind =
        ObjectFileOf(model == Model::kEvent ? Model::kMapping : Model::kEvent, "Elsewhere", store_);
    material.live_object = [this] { return Path("s1-Live"); };
    material.outside = private_store_.work_dir();
    const std::string path = Path("s1-Planted");
    std::string error;
    ASSERT_TRUE(c.plant(path, material, &error)) << error;
    struct stat before;
    ASSERT_EQ(::lstat(path.c_str(), &before), 0);

    // A dead object is removed by the first lookup, a damaged file of ours by the first
    // creation; the name is free afterwards.
    const bool dead = c.error == ERROR_FILE_NOT_FOUND;
    const bool freed = dead || c.reclaimed;
    const Lookups r = LookUp("Planted");
    EXPECT_EQ(r.open_event, c.error);
    EXPECT_EQ(r.open_mapping, c.error);
    EXPECT_EQ(r.create_event, freed ? ERROR_SUCCESS : c.error);
    EXPECT_EQ(r.create_mapping, freed ? ERROR_SUCCESS : c.error);

    struct stat after;
    if (freed) {
        EXPECT_NE(::lstat(path.c_str(), &after), 0) << "the dead object was left";
    } else {
        ASSERT_EQ(::lstat(path.c_str(), &after), 0) << "the planted entry was removed";
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_size, before.st_size);
    }
    // What a link points to was never touched.
    if (model == Model::kEvent) {
        EXPECT_EQ(WaitForSingleObject(live, 0), WAIT_TIMEOUT);
    }
    EXPECT_EQ(ReadFile(Path("s1-Live")), live_bytes);
    if (std::string_view(c.name) == "SymlinkToPlainFile") {
        EXPECT_EQ(ReadFile(share_test::PlainTargetOf(material)),
                  share_test::PlainTargetBytes(material));
    }
    CloseHandle(live);
}

INSTANTIATE_TEST_SUITE_P(
    Store, PlantedEntryTest,
    ::testing::Combine(::testing::Values(Model::kEvent, Model::kMapping),
                       ::testing::Range<std::size_t>(0, share_test::PlantCases().size())),
    [](const ::testing::TestParamInfo<std::tuple<Model, std::size_t>>& param_info) {
        return std::string(std::get<0>(param_info.param) == Model::kEvent ? "Event_" : "Mapping_") +
               share_test::PlantCases()[std::get<1>(param_info.param)].name;
    });

// Where the file system makes no unnamed files, creators build under temporary names: names
// planted in advance (the scheme a creator once used, "t<pid>-<n>") never block a creation.
int OpenWithoutTmpfile(int dir, const char* path, int flags, mode_t mode) {
    if ((flags & O_TMPFILE) == O_TMPFILE) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return posix::DefaultSyscalls().openat(dir, path, flags, mode);
}

TEST_F(SecurityTest, PlantedTemporaryNamesNeverBlockACreation) {
    // Another user's where we may give files away (as in a shared store), else ours.
    for (int n = 0; n < 200; ++n) {
        // Built by appending: GCC 12 warns wrongly (-Wrestrict) about "t" + a temporary.
        std::string name = "t";
        name += std::to_string(::getpid());
        name += '-';
        name += std::to_string(n);
        const std::string path = Path(name);
        ASSERT_TRUE(WriteFile(path, ""));
        if (::geteuid() == 0) {
            ASSERT_EQ(::chown(path.c_str(), kNobody, kNoGroup), 0);
        }
    }
    const std::vector<std::string> planted = StoreFiles();
    posix::Sys().openat = OpenWithoutTmpfile;
    SetLastError(0);
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, "Built");
    const DWORD error = GetLastError();
    posix::Sys() = posix::DefaultSyscalls();
    ASSERT_NE(event, nullptr) << "error " << error;
    // Its temporary name is gone; the planted ones (no names of ours) are left alone.
    std::vector<std::string> expected = planted;
    expected.push_back("s1-Built");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(StoreFiles(), expected);
    CloseHandle(event);
}

TEST_F(SecurityTest, ObjectFilesAreTheOwnersAloneWhateverTheUmask) {
    const mode_t old = ::umask(0777);
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, "Private");
    ::umask(old);
    ASSERT_NE(event, nullptr);
    struct stat st;
    ASSERT_EQ(::stat(Path("s1-Private").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    HANDLE opened = OpenEventA(EVENT_ALL_ACCESS, FALSE, "Private");
    EXPECT_NE(opened, nullptr);
    CloseHandle(opened);
    CloseHandle(event);
}

TEST_F(SecurityTest, AnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to become another user";
    HANDLE mine = CreateEventA(nullptr, TRUE, TRUE, "Mine");
    ASSERT_NE(mine, nullptr);
    // Let the other user reach the files, so that the files themselves refuse.
    ASSERT_EQ(::chmod(store_.c_str(), 0711), 0);
    const pid_t child = Spawn([] {
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNoGroup) != 0 || ::setuid(kNobody) != 0) {
            return 100;
        }
        const Lookups r = LookUp("Mine");
        if (r.open_event != ERROR_ACCESS_DENIED) return 1;
        if (r.open_mapping != ERROR_ACCESS_DENIED) return 2;
        if (r.create_event != ERROR_ACCESS_DENIED) return 3;
        if (r.create_mapping != ERROR_ACCESS_DENIED) return 4;
        // Nor may it create anything in a store it cannot write to.
        SetLastError(0);
        if (CreateEventA(nullptr, FALSE, FALSE, "Fresh") != nullptr) return 5;
        return GetLastError() == ERROR_ACCESS_DENIED ? 0 : 6;
    });
    EXPECT_EQ(WaitChild(child), 0);
    // The object was neither harmed nor removed.
    HANDLE again = OpenEventA(SYNCHRONIZE, FALSE, "Mine");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(WaitForSingleObject(again, 0), WAIT_OBJECT_0);
    CloseHandle(again);
    CloseHandle(mine);
}

TEST_F(SecurityTest, ObjectFileOfAnotherOwnerIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give a file away";
    HANDLE theirs = CreateEventA(nullptr, FALSE, FALSE, "Theirs");
    ASSERT_NE(theirs, nullptr);
    ASSERT_EQ(::chown(Path("s1-Theirs").c_str(), kNobody, kNoGroup), 0);
    const Lookups r = LookUp("Theirs");
    EXPECT_EQ(r.open_event, ERROR_ACCESS_DENIED);
    EXPECT_EQ(r.open_mapping, ERROR_ACCESS_DENIED);
    EXPECT_EQ(r.create_event, ERROR_ACCESS_DENIED);
    EXPECT_EQ(r.create_mapping, ERROR_ACCESS_DENIED);
    CloseHandle(theirs);
}

// LayerObjectStore names the store a name maps to and says whether another user's entry
// holds the name there; it refuses what it cannot say, and opens and changes nothing.
TEST_F(SecurityTest, LayerObjectStoreSaysWhereAndWhose) {
    char store[4096];
    BOOL other_user = TRUE;
    for (const char* name : {"Session\\1\\Mine", "Local\\Mine", "Mine", "Global\\Mine"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(LayerObjectStore(name, store, sizeof store, &other_user));
        EXPECT_EQ(std::string(store), store_);  // WIN32_OBJECTS_DIR holds every name
        EXPECT_FALSE(other_user);
    }
    EXPECT_EQ(StoreFiles(), std::vector<std::string>{}) << "the query made an entry";

    // Names the layer refuses, and a store's path longer than the room given.
    store[0] = 'x';
    EXPECT_FALSE(LayerObjectStore("Session\\2\\Mine", store, sizeof store, &other_user));
    EXPECT_EQ(store[0], '\0');
    EXPECT_FALSE(LayerObjectStore("", store, sizeof store, &other_user));
    EXPECT_FALSE(LayerObjectStore(nullptr, store, sizeof store, &other_user));
    char small[4];
    EXPECT_FALSE(LayerObjectStore("Mine", small, sizeof small, &other_user));
    EXPECT_EQ(small[0], '\0');
    EXPECT_FALSE(other_user);

    HANDLE mine = CreateEventA(nullptr, FALSE, FALSE, "Mine");
    ASSERT_NE(mine, nullptr);
    ASSERT_TRUE(LayerObjectStore("Mine", store, sizeof store, &other_user));
    EXPECT_FALSE(other_user) << "our own object";
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(Path("s1-Mine").c_str(), kNobody, kNoGroup), 0);
        ASSERT_TRUE(LayerObjectStore("Session\\1\\Mine", store, sizeof store, &other_user));
        EXPECT_TRUE(other_user) << "an object of another user";
    }
    CloseHandle(mine);
}

TEST_F(SecurityTest, UnsafeStoreDirectoriesAreRefused) {
    const struct {
        const char* what;
        std::function<std::string(const std::string& base)> make;  // returns the store path
        DWORD error;
    } cases[] = {
        {"private directory",
         [](const std::string& b) {
             ::mkdir((b + "/ok").c_str(), 0700);
             return b + "/ok";
         },
         ERROR_SUCCESS},
        {"sticky directory open to all",
         [](const std::string& b) {
             ::mkdir((b + "/sticky").c_str(), 0700);
             ::chmod((b + "/sticky").c_str(), 01777);
             return b + "/sticky";
         },
         ERROR_SUCCESS},
        {"missing directory, made", [](const std::string& b) { return b + "/made"; },
         ERROR_SUCCESS},
        {"missing parent", [](const std::string& b) { return b + "/no/such"; },
         ERROR_PATH_NOT_FOUND},
        {"directory others may write to",
         [](const std::string& b) {
             ::mkdir((b + "/open").c_str(), 0700);
             ::chmod((b + "/open").c_str(), 0777);
             return b + "/open";
         },
         ERROR_ACCESS_DENIED},
        {"directory the group may write to",
         [](const std::string& b) {
             ::mkdir((b + "/group").c_str(), 0700);
             ::chmod((b + "/group").c_str(), 0770);
             return b + "/group";
         },
         ERROR_ACCESS_DENIED},
        {"symbolic link to a directory",
         [](const std::string& b) {
             ::mkdir((b + "/target").c_str(), 0700);
             EXPECT_EQ(::symlink((b + "/target").c_str(), (b + "/link").c_str()), 0);
             return b + "/link";
         },
         ERROR_ACCESS_DENIED},
        {"regular file",
         [](const std::string& b) {
             EXPECT_TRUE(WriteFile(b + "/file", "x"));
             return b + "/file";
         },
         ERROR_ACCESS_DENIED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = c.make(store_);
        ::setenv("WIN32_OBJECTS_DIR", dir.c_str(), 1);
        SetLastError(0xBAD);
        HANDLE h = CreateEventA(nullptr, FALSE, FALSE, "Probe");
        EXPECT_EQ(GetLastError(), c.error);
        if (c.error == ERROR_SUCCESS) {
            ASSERT_NE(h, nullptr);
            struct stat st;
            ASSERT_EQ(::lstat((dir + "/s1-Probe").c_str(), &st), 0);
            CloseHandle(h);
        } else {
            EXPECT_EQ(h, nullptr);
        }
    }
    struct stat made;
    ASSERT_EQ(::stat((store_ + "/made").c_str(), &made), 0);
    EXPECT_EQ(made.st_mode & 07777, 0700u);
}

TEST_F(SecurityTest, DirectoryOfAnotherOwnerIsRefusedEvenSticky) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give a directory away";
    const std::string dir = store_ + "/foreign";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(::chown(dir.c_str(), kNobody, kNoGroup), 0);
    ::setenv("WIN32_OBJECTS_DIR", dir.c_str(), 1);
    EXPECT_EQ(CreateEventA(nullptr, FALSE, FALSE, "Probe"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(OpenEventA(SYNCHRONIZE, FALSE, "Probe"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

    // Sticky and open to all: its owner could still remove our names and close it to us.
    ASSERT_EQ(::chmod(dir.c_str(), 01777), 0);
    EXPECT_EQ(CreateEventA(nullptr, FALSE, FALSE, "Probe"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(std::filesystem::is_empty(dir));

    // Root's, sticky and open to all like /tmp: every file in it is still checked to be ours.
    ASSERT_EQ(::chown(dir.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 01777), 0);
    HANDLE h = CreateEventA(nullptr, FALSE, FALSE, "Probe");
    EXPECT_NE(h, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    CloseHandle(h);
}

// The machine's own default store (which stores there are, and who may use them, is
// StoreTrust's business): an object file there is its owner's alone and goes with the last
// handle.
TEST(DefaultStore, HoldsOwnerOnlyFilesThatGoWithTheLastHandle) {
    ::unsetenv("WIN32_OBJECTS_DIR");
    const std::string name = "win32-test-default-" + std::to_string(::getpid());
    HANDLE h = CreateEventA(nullptr, FALSE, FALSE, name.c_str());
    ASSERT_NE(h, nullptr);
    // A session name: in the user's runtime directory, or the fallback.
    struct stat shm;
    const std::string uid = std::to_string(::geteuid());
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::vector<std::string> stores = {"/run/user/" + uid + "/win32-objects",
                                       (::stat("/dev/shm", &shm) == 0 ? "/dev/shm" : "/tmp") +
                                           std::string("/win32-objects-") + uid};
    if (runtime != nullptr) stores.insert(stores.begin(), std::string(runtime) + "/win32-objects");
    std::string file;
    struct stat st;
    for (const std::string& store : stores) {
        file = store + "/s1-" + name;
        if (::lstat(file.c_str(), &st) == 0) break;
    }
    ASSERT_EQ(::lstat(file.c_str(), &st), 0) << "in no user store";
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    CloseHandle(h);
    EXPECT_NE(::lstat(file.c_str(), &st), 0) << "left behind after close";
}

}  // namespace
}  // namespace win32::testing
