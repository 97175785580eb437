// SPDX-License-Identifier: MIT
// A hostile object store: something that is not a valid object of ours sits
// under one of the share objects' names, or the store directory itself is not
// one to trust. Each is refused with an error code; the client never trusts
// it, never crashes and never hangs, and nothing outside the store is touched.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string_view>
#include <tuple>

#include "tests/reliability/reliability_support.h"
#include "tests/support/files.h"
#include "tests/support/planted_files.h"
#include "win32/win32.h"

namespace share_reliability {
namespace {

constexpr char kRecvEventName[] = "Session\\1\\$MylEventRecvName$";
constexpr char kFileShareName[] = "Session\\1\\$MyFileShareName$";

// The share object a planted file stands in for. The client opens both events
// before it reads the error, so the receive event (the second) is the one
// whose error it reports; the file share is opened on its own.
enum class Target { kRecvEvent, kFileShare };

using share_test::ReadFile;
using share_test::WriteFile;

// The file of a genuine object of `target`'s kind made under `name` in a
// scratch store by this process, and copied while it was alive.
std::string GenuineObjectFile(Target target, const char* name) {
    ServerFixture scratch(Programs());
    scratch.UseStoreHere();
    HANDLE object = nullptr;
    if (target == Target::kRecvEvent) {
        object = CreateEventA(nullptr, FALSE, FALSE, name);
    } else {
        object = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, name);
    }
    EXPECT_NE(object, nullptr) << "error " << GetLastError();
    std::string bytes = ReadFile(scratch.store_dir() + "/" + StoreFileOf(name));
    EXPECT_FALSE(bytes.empty());
    CloseHandle(object);
    return bytes;
}

void PrintTo(Target target, std::ostream* os) {
    *os << (target == Target::kRecvEvent ? "receive event" : "file share");
}

// One case of the shared table of planted entries (tests/support/planted_files.h), under
// the name of one of the share objects.
class PlantedFile : public ReliabilityTest,
                    public ::testing::WithParamInterface<std::tuple<Target, std::size_t>> {
  protected:
    Target target() const { return std::get<0>(GetParam()); }
    const share_test::PlantCase& plant() const {
        return share_test::PlantCases()[std::get<1>(GetParam())];
    }
    const char* object_name() const {
        return target() == Target::kRecvEvent ? kRecvEventName : kFileShareName;
    }
    std::string planted_path() const { return store_dir() + "/" + StoreFileOf(object_name()); }

    // Puts the hostile thing under the target's name. Returns false (with a
    // failure) when it could not be made.
    bool PlantIt() {
        const Target other =
            target() == Target::kRecvEvent ? Target::kFileShare : Target::kRecvEvent;
        material_.genuine = GenuineObjectFile(target(), object_name());
        material_.same_kind = GenuineObjectFile(target(), "Session\\1\\Elsewhere");
        material_.other_kind =
            GenuineObjectFile(other, other == Target::kRecvEvent ? kRecvEventName : kFileShareName);
        // A live object of the right kind in another store: following the link
        // would hand the client another server's object.
        material_.live_object = [this] {
            other_ = std::make_unique<ServerFixture>(Programs());
            std::string error;
            if (!other_->StartServer({}, &error)) ADD_FAILURE() << error;
            return other_->store_dir() + "/" + StoreFileOf(object_name());
        };
        material_.outside = store().work_dir();
        std::string error;
        if (!plant().plant(planted_path(), material_, &error)) {
            ADD_FAILURE() << error;
            return false;
        }
        return true;
    }

    share_test::PlantMaterial material_;
    std::unique_ptr<ServerFixture> other_;
};

TEST_P(PlantedFile, IsRefusedWithAnErrorCode) {
    if (plant().needs_root && geteuid() != 0) {
        GTEST_SKIP() << "making a file owned by another user needs root";
    }
    ASSERT_TRUE(PlantIt());
    // A dead object of ours goes at the server's first creation; the client
    // finds the name free.
    const bool dead = plant().swept;
    const DWORD expected = dead ? ERROR_FILE_NOT_FOUND : plant().error;

    // The server creates everything but the target, so the client reaches
    // the planted name in its own step.
    ASSERT_TRUE(
        StartServer({target() == Target::kRecvEvent ? "--objects=send" : "--objects=events"}));
    const RunResult run = RunClient("hello\nexit\n");
    EXPECT_FALSE(run.exit.timed_out) << "the client hung on the planted file";
    const std::string step =
        target() == Target::kRecvEvent ? "OpenEvent: Error " : "OpenFileMapping: Error ";
    EXPECT_EQ(run.out, kBanner + step + std::to_string(expected) + "\n");
    EXPECT_EQ(run.exit.status, target() == Target::kRecvEvent ? 255 : 254);
    ASSERT_TRUE(StopServer());

    // Nothing was trusted: what the planted link points to is untouched, a
    // dead object was removed, and anything else stays as it was.
    if (std::string_view(plant().name) == "SymlinkToPlainFile") {
        EXPECT_EQ(ReadFile(share_test::PlainTargetOf(material_)),
                  share_test::PlainTargetBytes(material_));
    }
    if (other_ != nullptr) {
        const RunResult elsewhere = share_test::RunProcess(other_->Options("share-client", {}),
                                                           "still mine\nexit\n", kClientTimeout);
        EXPECT_EQ(elsewhere.out, kBanner + Replies({"still mine"}));
    }
    struct stat st;
    EXPECT_EQ(lstat(planted_path().c_str(), &st) == 0, !dead);

    // A server that meets the planted thing under one of its names refuses
    // to start rather than trust it; after a dead object it serves.
    if (dead) {
        ASSERT_TRUE(PlantIt());
        ASSERT_TRUE(StartServer());
        const RunResult served = RunClient("served\nexit\n");
        EXPECT_EQ(served.out, kBanner + Replies({"served"}));
        ASSERT_TRUE(StopServer());
        EXPECT_EQ(StoreEntries(store_dir()), std::vector<std::string>{});
    } else {
        // (Should it start after all, it stops by itself soon.)
        const RunResult server = share_test::RunProcess(
            store().Options("share-server", {"--exit-after=5"}), "", kClientTimeout);
        EXPECT_FALSE(server.exit.timed_out) << "share-server hung on the planted file";
        EXPECT_EQ(server.exit.status, 1) << server.out << server.err;
        EXPECT_EQ(server.out.find("share-server: ready"), std::string::npos);
        EXPECT_NE(server.err.find(std::to_string(expected)), std::string::npos) << server.err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Store, PlantedFile,
    ::testing::Combine(::testing::Values(Target::kRecvEvent, Target::kFileShare),
                       ::testing::Range<std::size_t>(0, share_test::PlantCases().size())),
    [](const ::testing::TestParamInfo<std::tuple<Target, std::size_t>>& param_info) {
        return std::string(std::get<0>(param_info.param) == Target::kRecvEvent ? "RecvEvent_"
                                                                               : "FileShare_") +
               share_test::PlantCases()[std::get<1>(param_info.param)].name;
    });

// The store directory itself: only a real directory that nobody else can
// tamper with is used, whatever it holds.
struct StoreDirCase {
    const char* name;
    // Makes the directory the client is pointed at, next to a store where a
    // server is running; returns its path.
    std::string (*make)(const ServerFixture& serving);
    DWORD error;
    // Why the layer refuses it, as its line on stderr says; null: no such line.
    const char* reason;
    // What the client's own line says of the objects in it.
    const char* client_says;
    bool needs_root = false;
};

std::string LinkToLiveStore(const ServerFixture& serving) {
    const std::string link = serving.work_dir() + "/linked-store";
    EXPECT_EQ(symlink(serving.store_dir().c_str(), link.c_str()), 0) << std::strerror(errno);
    return link;
}

std::string OpenToOthers(const ServerFixture& serving) {
    EXPECT_EQ(chmod(serving.store_dir().c_str(), 0777), 0) << std::strerror(errno);
    return serving.store_dir();
}

std::string Missing(const ServerFixture& serving) {
    return serving.work_dir() + "/no-such-dir/objects";
}

std::string PlainFile(const ServerFixture& serving) {
    const std::string path = serving.work_dir() + "/not-a-dir";
    EXPECT_TRUE(WriteFile(path, "not a directory"));
    return path;
}

// Sticky, as /tmp is, but another user's: its owner could empty it and close it to us.
std::string StickyOfAnotherUser(const ServerFixture& serving) {
    const std::string dir = serving.work_dir() + "/theirs";
    EXPECT_EQ(mkdir(dir.c_str(), 0700), 0) << std::strerror(errno);
    EXPECT_EQ(chmod(dir.c_str(), 01777), 0) << std::strerror(errno);
    EXPECT_EQ(chown(dir.c_str(), 65534, 65534), 0) << std::strerror(errno);
    return dir;
}

// `text` with "{}" replaced by `dir`.
std::string WithStore(std::string text, const std::string& dir) {
    const std::size_t at = text.find("{}");
    return at == std::string::npos ? text : text.replace(at, 2, dir);
}

void PrintTo(const StoreDirCase& c, std::ostream* os) {
    *os << c.name;
}

class StoreDirectory : public ReliabilityTest,
                       public ::testing::WithParamInterface<StoreDirCase> {};

TEST_P(StoreDirectory, IsRefusedEvenWithLiveObjectsInIt) {
    if (GetParam().needs_root && geteuid() != 0) {
        GTEST_SKIP() << "making a directory owned by another user needs root";
    }
    ASSERT_TRUE(StartServer());
    ProcessOptions client = ClientOptions();
    const std::string dir = GetParam().make(store());
    for (std::string& entry : client.env) {
        if (entry.rfind("WIN32_OBJECTS_DIR=", 0) == 0) {
            entry = "WIN32_OBJECTS_DIR=" + dir;
        }
    }
    const RunResult run = share_test::RunProcess(client, "hello\nexit\n", kClientTimeout);
    EXPECT_FALSE(run.exit.timed_out);
    EXPECT_EQ(run.out,
              kBanner + std::string("OpenEvent: Error ") + std::to_string(GetParam().error) + "\n");
    EXPECT_EQ(run.exit.status, 255);
    // In words: the layer's reason (once), then the client's line.
    std::string said;
    if (GetParam().reason != nullptr) {
        said = "win32: WIN32_OBJECTS_DIR=" + dir + " is not used: " + GetParam().reason + "\n";
    }
    said += "share-client: " + std::string(GetParam().client_says) + "\n";
    EXPECT_EQ(run.err, WithStore(said, dir));
    EXPECT_EQ(LoggedRequests(store()), std::vector<std::string>{});
    ASSERT_TRUE(StopServer());
}

constexpr char kDenied[] = "access to the share-server's objects in the object store {} is denied";

INSTANTIATE_TEST_SUITE_P(
    Store, StoreDirectory,
    ::testing::Values(
        StoreDirCase{"SymlinkToALiveStore", LinkToLiveStore, ERROR_ACCESS_DENIED,
                     "it is a symbolic link", kDenied},
        StoreDirCase{"WritableByOthersAndNotSticky", OpenToOthers, ERROR_ACCESS_DENIED,
                     "others may write to it and it is not sticky", kDenied},
        StoreDirCase{"StickyOfAnotherUser", StickyOfAnotherUser, ERROR_ACCESS_DENIED,
                     "it belongs to another user (uid 65534), who could remove or replace any "
                     "object in it; use a directory of this user's or of root's",
                     kDenied, true},
        StoreDirCase{"Missing", Missing, ERROR_PATH_NOT_FOUND, nullptr,
                     "the share-server's objects in the object store {} cannot be opened"},
        StoreDirCase{"PlainFile", PlainFile, ERROR_ACCESS_DENIED, "it is not a directory",
                     kDenied}),
    [](const ::testing::TestParamInfo<StoreDirCase>& param_info) {
        return std::string(param_info.param.name);
    });

}  // namespace
}  // namespace share_reliability
