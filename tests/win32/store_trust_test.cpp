// SPDX-License-Identifier: MIT
// The default stores, as users of one machine share them: session names are each user's own
// (in the runtime directory, else a private fallback), Global names live in the machine-wide
// store that only root may own, and a directory planted under any of these names is never
// used.
//
// Each case runs as root in a mount namespace of its own with a fresh /dev/shm and /run, so
// the real default paths are used without touching the machine's, and cases run in
// parallel. Users are played by children that drop to other uids. A failing step writes its
// name to the scenario's report, which the failure shows.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/mman.h>

#include <cerrno>
#include <cstring>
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

// Where a failing step writes its name: a pipe to the test, inherited by every child.
int report_fd = -1;

// Reports `step` as the one that failed; returns a failing exit status.
int Failed(const std::string& step) {
    const std::string line = step + "\n";
    if (report_fd >= 0) (void)!::write(report_fd, line.data(), line.size());
    return 1;
}

// Drops to `uid` (and its group, no others); false when that fails.
bool BecomeUser(uid_t uid) {
    return uid == 0 || (::setgroups(0, nullptr) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0);
}

// The runtime directory pam_systemd makes at login, as root would make it.
bool MakeRuntimeDir(uid_t uid, mode_t mode = 0700) {
    const std::string path = "/run/user/" + std::to_string(uid);
    ::mkdir("/run/user", 0755);
    return ::mkdir(path.c_str(), mode) == 0 && ::chown(path.c_str(), uid, uid) == 0 &&
           ::chmod(path.c_str(), mode) == 0;
}

std::string PrivateStore(uid_t uid, const char* base = "/dev/shm") {
    return std::string(base) + "/win32-objects-" + std::to_string(uid);
}

// Runs `body` in a child of a child that has become `uid`; returns its exit status.
int AsUser(uid_t uid, const std::function<int()>& body) {
    return WaitChild(Spawn([&] {
        if (!BecomeUser(uid)) return Failed("become uid " + std::to_string(uid));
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

// Runs `scenario` as root with a private, empty /dev/shm and /run (and, when `without_shm`,
// with no /dev/shm at all and a private /tmp). Skips when there is no root or no mount
// namespace.
void RunScenario(const std::function<int()>& scenario, bool without_shm = false) {
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    report_fd = report[1];
    const int status = RunPrivately([&] {
        if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) return kNoNamespace;
        if (without_shm) {
            if (::mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0) return kNoNamespace;
            if (::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) return kNoNamespace;
        } else if (::mount("tmpfs", "/dev/shm", "tmpfs", 0, "mode=1777") != 0) {
            return kNoNamespace;
        }
        ::unsetenv("WIN32_OBJECTS_DIR");
        ::unsetenv("XDG_RUNTIME_DIR");
        return scenario();
    });
    ::close(report[1]);
    report_fd = -1;
    std::string steps;
    char buffer[256];
    for (ssize_t got; (got = ::read(report[0], buffer, sizeof buffer)) > 0;) {
        steps.append(buffer, static_cast<size_t>(got));
    }
    ::close(report[0]);
    if (status == kNoNamespace) GTEST_SKIP() << "needs root and a mount namespace";
    EXPECT_EQ(status, 0) << "failed: " << (steps.empty() ? "(no step named)\n" : steps);
}

// What the calls in `body` write to stderr, read back after it: *out. Returns body().
int CaptureStderr(const std::function<int()>& body, std::string* out) {
    const int capture = ::memfd_create("stderr", MFD_CLOEXEC);
    const int saved = ::dup(STDERR_FILENO);
    if (capture < 0 || saved < 0 || ::dup2(capture, STDERR_FILENO) < 0) return Failed("capture");
    const int result = body();
    ::dup2(saved, STDERR_FILENO);
    char buffer[1024];
    const ssize_t got = ::pread(capture, buffer, sizeof buffer, 0);
    out->assign(buffer, got > 0 ? static_cast<size_t>(got) : 0);
    ::close(capture);
    ::close(saved);
    return result;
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

TEST(StoreTrust, RootMakesTheSharedStoreAndUsersShareGlobalNamesWithOwnerOnlyObjects) {
    RunScenario([] {
        // Root finds no store and makes the machine-wide one.
        HANDLE root_event = CreateEventA(nullptr, FALSE, FALSE, "Global\\RootMade");
        if (root_event == nullptr) return Failed("root creates a Global name");
        if (!IsStoreDir(kShared, 0, 01777)) return Failed("the shared store is root's, 1777");
        if (!Exists(std::string(kShared) + "/s0-RootMade")) return Failed("root's object in it");

        // Alice keeps an object there; Bob sees it but may not touch it.
        Signal ready;
        const pid_t alice = Spawn([&] {
            if (!BecomeUser(kAlice)) return Failed("become Alice");
            if (CreateEventA(nullptr, FALSE, FALSE, "Global\\Alices") == nullptr) {
                return Failed("Alice creates a Global name");
            }
            ready.Notify();
            LingerUntilKilled();
        });
        if (ready.Await() != 'k') return Failed("Alice ready");
        if (!Exists(std::string(kShared) + "/s0-Alices")) return Failed("Alice's object in it");
        const int bob = AsUser(kBob, [] {
            if (!AllDenied("Global\\Alices")) return Failed("Bob denied Alice's object");
            if (!AllDenied("Global\\RootMade")) return Failed("Bob denied root's object");
            // His own Global objects go to the shared store too, his alone.
            HANDLE own = CreateEventA(nullptr, FALSE, FALSE, "Global\\Bobs");
            if (own == nullptr) return Failed("Bob creates a Global name");
            struct stat st;
            if (::lstat((std::string(kShared) + "/s0-Bobs").c_str(), &st) != 0) {
                return Failed("Bob's object in the shared store");
            }
            if (st.st_uid != kBob || (st.st_mode & 07777) != 0600) {
                return Failed("Bob's object is his, 0600");
            }
            // Session names never go there: Alice's session name is no business of his.
            HANDLE session = CreateEventA(nullptr, FALSE, FALSE, "Alices");
            if (session == nullptr || GetLastError() == ERROR_ALREADY_EXISTS) {
                return Failed("Bob's session name is his own");
            }
            return Exists(std::string(kShared) + "/s1-Alices")
                       ? Failed("a session name in the shared store")
                       : 0;
        });
        ::kill(alice, SIGKILL);
        WaitChild(alice);
        CloseHandle(root_event);
        return bob;
    });
}

// Another user's files under a user's session names in the machine-wide store (the turn,
// the lock, the send event's names) change nothing: those names are not looked up there.
TEST(StoreTrust, FilesPlantedInTheSharedStoreNeverReachAUsersSessionNames) {
    RunScenario([] {
        if (::mkdir(kShared, 01777) != 0 || ::chmod(kShared, 01777) != 0) {
            return Failed("make the shared store");
        }
        const char* names[] = {"Session\\1\\Turn", "Local\\Lock", "Send"};
        const char* files[] = {"s1-Turn", "s1-Lock", "s1-Send"};
        const int planted = AsUser(kNobody, [&] {
            for (const char* file : files) {
                const int fd = ::open((std::string(kShared) + "/" + file).c_str(),
                                      O_CREAT | O_EXCL | O_WRONLY, 0644);
                if (fd < 0) return Failed(std::string("plant ") + file);
                ::close(fd);
            }
            return 0;
        });
        if (planted != 0) return planted;
        return AsUser(kAlice, [&] {
            for (const char* name : names) {
                SetLastError(0);
                HANDLE h = CreateEventA(nullptr, FALSE, FALSE, name);
                if (h == nullptr || GetLastError() == ERROR_ALREADY_EXISTS) {
                    return Failed(std::string("Alice creates ") + name + ": error " +
                                  std::to_string(GetLastError()));
                }
            }
            return IsStoreDir(PrivateStore(kAlice), kAlice, 0700) ? 0 : Failed("Alice's own store");
        });
    });
}

TEST(StoreTrust, SessionNamesLiveInTheUsersRuntimeDirectory) {
    RunScenario([] {
        if (!MakeRuntimeDir(kAlice)) return Failed("make /run/user/1001");
        const std::string store = "/run/user/" + std::to_string(kAlice) + "/win32-objects";
        // With the variable set as at login, and unset as under cron or su.
        for (const bool with_variable : {true, false}) {
            const int alice = AsUser(kAlice, [&] {
                if (with_variable) ::setenv("XDG_RUNTIME_DIR", "/run/user/1001", 1);
                HANDLE mine = CreateEventA(nullptr, FALSE, FALSE, "Local\\Mine");
                if (mine == nullptr) return Failed("create in the runtime directory");
                if (!IsStoreDir(store, kAlice, 0700)) return Failed("the store there is 0700");
                if (!Exists(store + "/s1-Mine")) return Failed("the object there");
                if (Exists(PrivateStore(kAlice))) return Failed("no fallback made");
                return 0;
            });
            if (alice != 0) return alice;
        }
        // A runtime directory that is not hers alone is passed over for the fallback.
        if (!MakeRuntimeDir(kBob, 0755)) return Failed("make /run/user/1002");
        return AsUser(kBob, [] {
            if (CreateEventA(nullptr, FALSE, FALSE, "Mine") == nullptr) return Failed("create");
            return IsStoreDir(PrivateStore(kBob), kBob, 0700) ? 0 : Failed("Bob's fallback");
        });
    });
}

TEST(StoreTrust, AUserWithoutARuntimeDirectoryKeepsAPrivateOneAndNeverMakesTheSharedOne) {
    RunScenario([] {
        const int alice = AsUser(kAlice, [] {
            HANDLE mine = CreateEventA(nullptr, FALSE, FALSE, "Mine");
            if (mine == nullptr) return Failed("Alice creates");
            HANDLE global = CreateEventA(nullptr, FALSE, FALSE, "Global\\Hers");
            if (global == nullptr) return Failed("Alice creates a Global name");
            if (Exists(kShared)) return Failed("no shared store made by a user");
            if (!IsStoreDir(PrivateStore(kAlice), kAlice, 0700)) return Failed("private store");
            if (!Exists(PrivateStore(kAlice) + "/s1-Mine")) return Failed("the object in it");
            // Another process of hers finds it there.
            const int opened = WaitChild(Spawn([] {
                HANDLE h = OpenEventA(SYNCHRONIZE, FALSE, "Mine");
                return h != nullptr ? 0 : Failed("another process of hers opens it");
            }));
            return opened;
        });
        if (alice != 0) return alice;
        // Bob has his own: Alice's name means nothing to him.
        return AsUser(kBob, [] {
            SetLastError(0);
            if (OpenEventA(SYNCHRONIZE, FALSE, "Mine") != nullptr) return Failed("Bob opens it");
            return GetLastError() == ERROR_FILE_NOT_FOUND ? 0 : Failed("Bob: not found");
        });
    });
}

TEST(StoreTrust, WithoutDevShmTheStoresLiveInTmp) {
    RunScenario(
        [] {
            const int alice = AsUser(kAlice, [] {
                if (CreateEventA(nullptr, FALSE, FALSE, "Mine") == nullptr) {
                    return Failed("Alice creates");
                }
                return IsStoreDir(PrivateStore(kAlice, "/tmp"), kAlice, 0700)
                           ? 0
                           : Failed("Alice's store in /tmp");
            });
            if (alice != 0) return alice;
            if (CreateEventA(nullptr, FALSE, FALSE, "Global\\Roots") == nullptr) {
                return Failed("root creates a Global name");
            }
            return IsStoreDir("/tmp/win32-objects", 0, 01777) ? 0 : Failed("shared store in /tmp");
        },
        /*without_shm=*/true);
}

// Another user made the machine-wide store first. Whoever owns a directory may remove any
// name in it and close it to all, so nobody else puts an object there: the victim's objects
// survive whatever the owner does.
void TakeoverIsHarmless(uid_t victim) {
    RunScenario([victim] {
        const int planted = AsUser(kNobody, [] {
            return ::mkdir(kShared, 0777) == 0 && ::chmod(kShared, 01777) == 0
                       ? 0
                       : Failed("plant the shared store");
        });
        if (planted != 0) return planted;

        Signal ready;
        const pid_t holder = Spawn([&] {
            if (!BecomeUser(victim)) return Failed("become the victim");
            HANDLE event = CreateEventA(nullptr, FALSE, FALSE, "Global\\VictimEvent");
            if (event == nullptr) return Failed("the victim creates");
            ready.Notify();
            // Released only by a SetEvent on this very object.
            return WaitForSingleObject(event, 20000) == WAIT_OBJECT_0 ? 0 : Failed("held");
        });
        if (ready.Await() != 'k') return Failed("the victim ready");
        if (!IsEmptyDir(kShared)) return Failed("nothing of the victim's in the taken store");

        // The owner removes every name in it and closes it.
        const int attack = AsUser(kNobody, [] {
            std::error_code ignored;
            for (const auto& entry : std::filesystem::directory_iterator(kShared, ignored)) {
                std::filesystem::remove_all(entry.path(), ignored);
            }
            return ::chmod(kShared, 0700) == 0 ? 0 : Failed("close the taken store");
        });
        if (attack != 0) return attack;

        const int user = AsUser(victim, [] {
            HANDLE same = OpenEventA(EVENT_MODIFY_STATE, FALSE, "Global\\VictimEvent");
            if (same == nullptr) return Failed("the victim opens its object again");
            if (!SetEvent(same)) return Failed("the victim sets it");
            // Unnamed objects never needed any store.
            HANDLE unnamed = CreateEventA(nullptr, FALSE, FALSE, nullptr);
            if (unnamed == nullptr) return Failed("an unnamed event");
            HANDLE section =
                CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, nullptr);
            return section != nullptr ? 0 : Failed("an unnamed section");
        });
        const int held = WaitChild(holder);
        if (user != 0) return user;
        return held;
    });
}

TEST(StoreTrust, AStoreTakenOverByAnotherUserIsNeverUsedByAUser) {
    TakeoverIsHarmless(kAlice);
}

TEST(StoreTrust, AStoreTakenOverByAnotherUserIsNeverUsedByRoot) {
    TakeoverIsHarmless(0);
}

// What may sit under a user's fallback store's name, planted or damaged: each is refused
// with ERROR_ACCESS_DENIED and left as it is, with one line on stderr that names the path
// and the ways out, while unnamed objects still work.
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
            if (c.plant(path) != 0) return Failed("plant");
            struct stat before;
            if (::lstat(path.c_str(), &before) != 0) return Failed("planted");
            const int alice = AsUser(kAlice, [&] {
                std::string said;
                const int calls = CaptureStderr(
                    [] {
                        SetLastError(0);
                        if (CreateEventA(nullptr, FALSE, FALSE, "Mine") != nullptr) {
                            return Failed("create refused");
                        }
                        if (GetLastError() != ERROR_ACCESS_DENIED) return Failed("create: 5");
                        if (OpenEventA(SYNCHRONIZE, FALSE, "Mine") != nullptr) {
                            return Failed("open refused");
                        }
                        if (GetLastError() != ERROR_ACCESS_DENIED) return Failed("open: 5");
                        return CreateEventA(nullptr, FALSE, FALSE, nullptr) != nullptr
                                   ? 0
                                   : Failed("an unnamed event");
                    },
                    &said);
                if (calls != 0) return calls;
                // One line, once, naming the path and the ways out.
                if (said.find(path) == std::string::npos ||
                    said.find("WIN32_OBJECTS_DIR") == std::string::npos ||
                    said.find("Log in") == std::string::npos ||
                    said.find('\n') != said.size() - 1) {
                    return Failed("the message names the store and the ways out: " + said);
                }
                return 0;
            });
            if (alice != 0) return alice;
            struct stat after;
            if (::lstat(path.c_str(), &after) != 0 || after.st_ino != before.st_ino ||
                after.st_mode != before.st_mode || after.st_uid != before.st_uid) {
                return Failed("left as it was");
            }
            if (S_ISDIR(after.st_mode) && !IsEmptyDir(path)) return Failed("nothing put in it");
            return Exists(kShared) ? Failed("no shared store made") : 0;
        });
    }
}

// WIN32_OBJECTS_DIR names a directory that its owner could empty and close: only ours or
// root's is taken, sticky or not.
TEST(StoreTrust, AnOverrideOwnedByAnotherUserIsRefused) {
    RunScenario([] {
        const std::string theirs = "/dev/shm/theirs";
        const int planted = AsUser(kNobody, [&] {
            return ::mkdir(theirs.c_str(), 0777) == 0 && ::chmod(theirs.c_str(), 01777) == 0
                       ? 0
                       : Failed("plant a sticky directory");
        });
        if (planted != 0) return planted;
        return AsUser(kAlice, [&] {
            ::setenv("WIN32_OBJECTS_DIR", theirs.c_str(), 1);
            std::string said;
            const int refused = CaptureStderr(
                [] {
                    SetLastError(0);
                    if (CreateEventA(nullptr, FALSE, FALSE, "Mine") != nullptr) {
                        return Failed("another user's sticky override refused");
                    }
                    return GetLastError() == ERROR_ACCESS_DENIED ? 0 : Failed("refused: 5");
                },
                &said);
            if (refused != 0) return refused;
            if (said.find(theirs) == std::string::npos) return Failed("the message names it");
            if (!IsEmptyDir(theirs)) return Failed("nothing put in it");
            // Root's sticky /dev/shm, and a directory of her own, are taken.
            ::setenv("WIN32_OBJECTS_DIR", "/dev/shm", 1);
            if (CreateEventA(nullptr, FALSE, FALSE, "InRoots") == nullptr) {
                return Failed("root's sticky override taken");
            }
            const std::string own = "/dev/shm/alices";
            if (::mkdir(own.c_str(), 0700) != 0) return Failed("make her own");
            ::setenv("WIN32_OBJECTS_DIR", own.c_str(), 1);
            return CreateEventA(nullptr, FALSE, FALSE, "InHers") != nullptr
                       ? 0
                       : Failed("her own override taken");
        });
    });
}

}  // namespace
}  // namespace win32::testing
