// SPDX-License-Identifier: MIT
// The default store, as users of one machine share it: nobody but root may own a directory
// that holds other users' objects, a user without a root-owned store keeps a private one,
// and a directory planted under either name is never used.
//
// Each case runs as root in a mount namespace of its own with a fresh /dev/shm, so the real
// default paths are used without touching the machine's, and cases run in parallel. Users
// are played by children that drop to other uids.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include "tests/win32/test_support.h"
#include "win32/win32.h"

namespace win32::testing {
namespace {

constexpr uid_t kNobody = 65534;
constexpr uid_t kAlice = 1001;
constexpr uid_t kBob = 1002;

constexpr char kShared[] = "/dev/shm/win32-objects";

std::string PrivateStore(uid_t uid, const char* base = "/dev/shm") {
    return std::string(base) + "/win32-objects-" + std::to_string(uid);
}

// Runs `body` in a child of a child that has become `uid`; returns its exit status.
int AsUser(uid_t uid, const std::function<int()>& body) {
    return WaitChild(Spawn([&] {
        if (uid != 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)) {
            return 100;
        }
        return body();
    }));
}

// Whether `path` is a real directory owned by `uid` with exactly `mode`.
bool IsStoreDir(const std::string& path, uid_t uid, mode_t mode) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid &&
           (st.st_mode & 07777) == mode;
}

bool Exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

bool IsEmptyDir(const std::string& path) {
    std::error_code error;
    return std::filesystem::is_empty(path, error) && !error;
}

// Runs `scenario` as root with a private, empty /dev/shm (and, when `without_shm`, with no
// /dev/shm at all and a private /tmp). Skips when there is no root or no mount namespace.
void RunScenario(const std::function<int()>& scenario, bool without_shm = false) {
    const int status = RunPrivately([&] {
        if (without_shm) {
            if (::mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0) return kNoNamespace;
            if (::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) return kNoNamespace;
        } else if (::mount("tmpfs", "/dev/shm", "tmpfs", 0, "mode=1777") != 0) {
            return kNoNamespace;
        }
        ::unsetenv("WIN32_OBJECTS_DIR");
        return scenario();
    });
    if (status == kNoNamespace) GTEST_SKIP() << "needs root and a mount namespace";
    EXPECT_EQ(status, 0) << "the scenario failed at its step " << status;
}

// The codes a user gets for every call that looks up `name`.
bool AllDenied(const char* name) {
    SetLastError(0);
    if (OpenEventA(SYNCHRONIZE, FALSE, name) != nullptr || GetLastError() != ERROR_ACCESS_DENIED) {
        return false;
    }
    if (CreateEventA(nullptr, FALSE, FALSE, name) != nullptr ||
        GetLastError() != ERROR_ACCESS_DENIED) {
        return false;
    }
    return CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 100, name) ==
               nullptr &&
           GetLastError() == ERROR_ACCESS_DENIED;
}

TEST(StoreTrust, RootMakesTheSharedStoreAndUsersShareItWithOwnerOnlyObjects) {
    RunScenario([] {
        // Root finds no store and makes the machine-wide one.
        HANDLE root_event = CreateEventA(nullptr, FALSE, FALSE, "RootMade");
        if (root_event == nullptr) return 1;
        if (!IsStoreDir(kShared, 0, 01777)) return 2;
        if (!Exists(std::string(kShared) + "/s1-RootMade")) return 3;

        // Alice keeps an object there; Bob sees it but may not touch it.
        Signal ready;
        const pid_t alice = Spawn([&] {
            if (::setgroups(0, nullptr) != 0 || ::setgid(kAlice) != 0 || ::setuid(kAlice) != 0) {
                return 100;
            }
            if (CreateEventA(nullptr, FALSE, FALSE, "Alices") == nullptr) return 1;
            ready.Notify();
            LingerUntilKilled();
        });
        if (ready.Await() != 'k') return 4;
        if (!Exists(std::string(kShared) + "/s1-Alices")) return 5;
        const int bob = AsUser(kBob, [] {
            if (!AllDenied("Alices")) return 1;
            if (!AllDenied("RootMade")) return 2;
            // His own objects go to the shared store too.
            HANDLE own = CreateEventA(nullptr, FALSE, FALSE, "Bobs");
            if (own == nullptr) return 3;
            struct stat st;
            if (::lstat((std::string(kShared) + "/s1-Bobs").c_str(), &st) != 0) return 4;
            return st.st_uid == kBob && (st.st_mode & 07777) == 0600 ? 0 : 5;
        });
        ::kill(alice, SIGKILL);
        WaitChild(alice);
        CloseHandle(root_event);
        return bob == 0 ? 0 : 10 + bob;
    });
}

TEST(StoreTrust, AUserWithoutARootStoreKeepsAPrivateOneAndNeverMakesTheSharedOne) {
    RunScenario([] {
        const int alice = AsUser(kAlice, [] {
            HANDLE mine = CreateEventA(nullptr, FALSE, FALSE, "Mine");
            if (mine == nullptr) return 1;
            if (Exists(kShared)) return 2;
            if (!IsStoreDir(PrivateStore(kAlice), kAlice, 0700)) return 3;
            if (!Exists(PrivateStore(kAlice) + "/s1-Mine")) return 4;
            // Another process of hers finds it there.
            const int opened = WaitChild(Spawn([] {
                HANDLE h = OpenEventA(SYNCHRONIZE, FALSE, "Mine");
                return h != nullptr ? 0 : 1;
            }));
            return opened == 0 ? 0 : 5;
        });
        if (alice != 0) return alice;
        // Bob has his own: Alice's name means nothing to him.
        return AsUser(kBob, [] {
            SetLastError(0);
            if (OpenEventA(SYNCHRONIZE, FALSE, "Mine") != nullptr) return 11;
            return GetLastError() == ERROR_FILE_NOT_FOUND ? 0 : 12;
        });
    });
}

TEST(StoreTrust, WithoutDevShmTheStoresLiveInTmp) {
    RunScenario(
        [] {
            const int alice = AsUser(kAlice, [] {
                if (CreateEventA(nullptr, FALSE, FALSE, "Mine") == nullptr) return 1;
                return IsStoreDir(PrivateStore(kAlice, "/tmp"), kAlice, 0700) ? 0 : 2;
            });
            if (alice != 0) return alice;
            if (CreateEventA(nullptr, FALSE, FALSE, "Roots") == nullptr) return 3;
            return IsStoreDir("/tmp/win32-objects", 0, 01777) ? 0 : 4;
        },
        /*without_shm=*/true);
}

// Another user made the machine-wide store first. Whoever owns a directory may remove any
// name in it and close it to all, so nobody else puts an object there: the victim's objects
// survive whatever the owner does.
void TakeoverIsHarmless(uid_t victim) {
    RunScenario([victim] {
        const int planted = AsUser(kNobody, [] {
            return ::mkdir(kShared, 0777) == 0 && ::chmod(kShared, 01777) == 0 ? 0 : 1;
        });
        if (planted != 0) return 1;

        Signal ready;
        const pid_t holder = Spawn([&] {
            if (victim != 0 &&
                (::setgroups(0, nullptr) != 0 || ::setgid(victim) != 0 || ::setuid(victim) != 0)) {
                return 100;
            }
            HANDLE event = CreateEventA(nullptr, FALSE, FALSE, "VictimEvent");
            if (event == nullptr) return 1;
            ready.Notify();
            // Released only by a SetEvent on this very object.
            return WaitForSingleObject(event, 20000) == WAIT_OBJECT_0 ? 0 : 2;
        });
        if (ready.Await() != 'k') return 2;
        if (!IsEmptyDir(kShared)) return 3;  // nothing of the victim's went there

        // The owner removes every name in it and closes it.
        const int attack = AsUser(kNobody, [] {
            std::error_code ignored;
            for (const auto& entry : std::filesystem::directory_iterator(kShared, ignored)) {
                std::filesystem::remove_all(entry.path(), ignored);
            }
            return ::chmod(kShared, 0700) == 0 ? 0 : 1;
        });
        if (attack != 0) return 4;

        const int user = AsUser(victim, [] {
            HANDLE same = OpenEventA(EVENT_MODIFY_STATE, FALSE, "VictimEvent");
            if (same == nullptr) return 1;
            if (!SetEvent(same)) return 2;
            // Unnamed objects never needed any store.
            HANDLE unnamed = CreateEventA(nullptr, FALSE, FALSE, nullptr);
            if (unnamed == nullptr) return 3;
            HANDLE section =
                CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, nullptr);
            return section != nullptr ? 0 : 4;
        });
        const int held = WaitChild(holder);
        if (user != 0) return 10 + user;
        return held == 0 ? 0 : 20 + held;
    });
}

TEST(StoreTrust, AStoreTakenOverByAnotherUserIsNeverUsedByAUser) {
    TakeoverIsHarmless(kAlice);
}

TEST(StoreTrust, AStoreTakenOverByAnotherUserIsNeverUsedByRoot) {
    TakeoverIsHarmless(0);
}

// What may sit under a user's private name, planted or damaged: each is refused with
// ERROR_ACCESS_DENIED and left as it is, while unnamed objects still work.
TEST(StoreTrust, APlantedPrivateStoreIsRefusedAndLeftAlone) {
    const struct {
        const char* what;
        std::function<int(const std::string& path)> plant;  // 0 when planted
    } cases[] = {
        {"another user's directory",
         [](const std::string& path) {
             return AsUser(kNobody, [&] { return ::mkdir(path.c_str(), 0700) == 0 ? 0 : 1; });
         }},
        {"another user's directory open to all",
         [](const std::string& path) {
             return AsUser(kNobody, [&] {
                 return ::mkdir(path.c_str(), 0777) == 0 && ::chmod(path.c_str(), 01777) == 0 ? 0
                                                                                              : 1;
             });
         }},
        {"our own directory, readable by others",
         [](const std::string& path) {
             return ::mkdir(path.c_str(), 0755) == 0 &&
                            ::chown(path.c_str(), kAlice, kAlice) == 0 &&
                            ::chmod(path.c_str(), 0755) == 0
                        ? 0
                        : 1;
         }},
        {"a link to our own directory",
         [](const std::string& path) {
             const std::string target = "/dev/shm/elsewhere";
             return ::mkdir(target.c_str(), 0700) == 0 &&
                            ::chown(target.c_str(), kAlice, kAlice) == 0 &&
                            ::symlink(target.c_str(), path.c_str()) == 0
                        ? 0
                        : 1;
         }},
        {"a file",
         [](const std::string& path) {
             const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
             return fd >= 0 && ::fchown(fd, kAlice, kAlice) == 0 && ::close(fd) == 0 ? 0 : 1;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RunScenario([&] {
            const std::string path = PrivateStore(kAlice);
            if (c.plant(path) != 0) return 1;
            struct stat before;
            if (::lstat(path.c_str(), &before) != 0) return 2;
            const int alice = AsUser(kAlice, [] {
                SetLastError(0);
                if (CreateEventA(nullptr, FALSE, FALSE, "Mine") != nullptr) return 1;
                if (GetLastError() != ERROR_ACCESS_DENIED) return 2;
                if (OpenEventA(SYNCHRONIZE, FALSE, "Mine") != nullptr) return 3;
                if (GetLastError() != ERROR_ACCESS_DENIED) return 4;
                return CreateEventA(nullptr, FALSE, FALSE, nullptr) != nullptr ? 0 : 5;
            });
            if (alice != 0) return 10 + alice;
            struct stat after;
            if (::lstat(path.c_str(), &after) != 0 || after.st_ino != before.st_ino ||
                after.st_mode != before.st_mode || after.st_uid != before.st_uid) {
                return 3;
            }
            if (S_ISDIR(after.st_mode) && !IsEmptyDir(path)) return 4;
            return Exists(kShared) ? 5 : 0;
        });
    }
}

}  // namespace
}  // namespace win32::testing
