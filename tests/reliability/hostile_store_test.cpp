// A hostile object store: something that is not a valid object of ours sits
// under one of the share objects' names, or the store directory itself is not
// one to trust. Each is refused with an error code; the client never trusts
// it, never crashes and never hangs, and nothing outside the store is touched.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <tuple>

#include "tests/reliability/reliability_support.h"
#include "win32/win32.h"

namespace share_reliability {
namespace {

constexpr char kRecvEventName[] = "Session\\1\\$MylEventRecvName$";
constexpr char kFileShareName[] = "Session\\1\\$MyFileShareName$";

// The share object a planted file stands in for. The client opens both events
// before it reads the error, so the receive event (the second) is the one
// whose error it reports; the file share is opened on its own.
enum class Target { kRecvEvent, kFileShare };

enum class Plant {
    kEmptyFile,
    kTruncated,    // a valid object's file, cut in half
    kWrongHeader,  // a valid object's file with a wrong first word
    kWrongSize,    // a valid object's file with a page too many
    kOtherKind,    // a valid file of the other kind of object, nobody holding it
    kSymlinkToLiveObject,
    kSymlinkToPlainFile,
    kFifo,
    kDirectory,
    kSocket,
    kForeignOwner,  // a valid object's file, owned by another user
    kDeadCopy,      // a valid object's file that no handle holds: a dead object
};

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The file of a genuine object of `target`'s kind, made in a scratch store
// by this process and copied while it was alive.
std::string GenuineObjectFile(Target target) {
    ServerFixture scratch(Programs());
    scratch.UseStoreHere();
    HANDLE object = nullptr;
    if (target == Target::kRecvEvent) {
        object = CreateEventA(nullptr, FALSE, FALSE, kRecvEventName);
    } else {
        object = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096,
                                    kFileShareName);
    }
    EXPECT_NE(object, nullptr) << "error " << GetLastError();
    const char* name = target == Target::kRecvEvent ? kRecvEventName : kFileShareName;
    std::string bytes = ReadFile(scratch.store_dir() + "/" + StoreFileOf(name));
    EXPECT_FALSE(bytes.empty());
    CloseHandle(object);
    return bytes;
}

const char* PlantName(Plant plant) {
    switch (plant) {
        case Plant::kEmptyFile:
            return "EmptyFile";
        case Plant::kTruncated:
            return "Truncated";
        case Plant::kWrongHeader:
            return "WrongHeader";
        case Plant::kWrongSize:
            return "WrongSize";
        case Plant::kOtherKind:
            return "OtherKind";
        case Plant::kSymlinkToLiveObject:
            return "SymlinkToLiveObject";
        case Plant::kSymlinkToPlainFile:
            return "SymlinkToPlainFile";
        case Plant::kFifo:
            return "Fifo";
        case Plant::kDirectory:
            return "Directory";
        case Plant::kSocket:
            return "Socket";
        case Plant::kForeignOwner:
            return "ForeignOwner";
        case Plant::kDeadCopy:
            return "DeadCopy";
    }
    return "?";
}

void PrintTo(Target target, std::ostream* os) {
    *os << (target == Target::kRecvEvent ? "receive event" : "file share");
}

void PrintTo(Plant plant, std::ostream* os) {
    *os << PlantName(plant);
}

class PlantedFile : public ReliabilityTest,
                    public ::testing::WithParamInterface<std::tuple<Target, Plant>> {
  protected:
    Target target() const { return std::get<0>(GetParam()); }
    Plant plant() const { return std::get<1>(GetParam()); }
    const char* object_name() const {
        return target() == Target::kRecvEvent ? kRecvEventName : kFileShareName;
    }
    std::string planted_path() const { return store_dir() + "/" + StoreFileOf(object_name()); }
    std::string plain_file() const { return store().work_dir() + "/precious"; }

    // Puts the hostile thing under the target's name. Returns false (with a
    // failure) when it could not be made.
    bool PlantIt() {
        const std::string path = planted_path();
        const std::string genuine = GenuineObjectFile(target());
        switch (plant()) {
            case Plant::kEmptyFile:
                WriteFile(path, "");
                break;
            case Plant::kTruncated:
                WriteFile(path, genuine.substr(0, genuine.size() / 2));
                break;
            case Plant::kWrongHeader: {
                std::string bytes = genuine;
                bytes[0] = static_cast<char>(~bytes[0]);
                WriteFile(path, bytes);
                break;
            }
            case Plant::kWrongSize:
                WriteFile(path, genuine + std::string(4096, '\0'));
                break;
            case Plant::kOtherKind:
                WriteFile(path,
                          GenuineObjectFile(target() == Target::kRecvEvent ? Target::kFileShare
                                                                           : Target::kRecvEvent));
                break;
            case Plant::kSymlinkToLiveObject: {
                // A live object of the right kind in another store: following
                // the link would hand the client another server's object.
                other_ = std::make_unique<ServerFixture>(Programs());
                std::string error;
                if (!other_->StartServer({}, &error)) {
                    ADD_FAILURE() << error;
                    return false;
                }
                const std::string live = other_->store_dir() + "/" + StoreFileOf(object_name());
                if (symlink(live.c_str(), path.c_str()) != 0) {
                    ADD_FAILURE() << "symlink: " << std::strerror(errno);
                    return false;
                }
                break;
            }
            case Plant::kSymlinkToPlainFile:
                plain_bytes_ = genuine;
                WriteFile(plain_file(), plain_bytes_);
                if (symlink(plain_file().c_str(), path.c_str()) != 0) {
                    ADD_FAILURE() << "symlink: " << std::strerror(errno);
                    return false;
                }
                break;
            case Plant::kFifo:
                if (mkfifo(path.c_str(), 0600) != 0) {
                    ADD_FAILURE() << "mkfifo: " << std::strerror(errno);
                    return false;
                }
                break;
            case Plant::kDirectory:
                if (mkdir(path.c_str(), 0700) != 0) {
                    ADD_FAILURE() << "mkdir: " << std::strerror(errno);
                    return false;
                }
                break;
            case Plant::kSocket: {
                sockaddr_un address{};
                address.sun_family = AF_UNIX;
                if (path.size() >= sizeof address.sun_path) {
                    ADD_FAILURE() << "socket path too long: " << path;
                    return false;
                }
                std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
                const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
                const bool bound = fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&address),
                                                   sizeof address) == 0;
                if (fd >= 0) {
                    close(fd);
                }
                if (!bound) {
                    ADD_FAILURE() << "socket: " << std::strerror(errno);
                    return false;
                }
                break;
            }
            case Plant::kForeignOwner:
                WriteFile(path, genuine);
                if (chown(path.c_str(), 65534, 65534) != 0) {
                    ADD_FAILURE() << "chown: " << std::strerror(errno);
                    return false;
                }
                break;
            case Plant::kDeadCopy:
                WriteFile(path, genuine);
                break;
        }
        return true;
    }

    // The error code the layer gives for the planted thing.
    DWORD ExpectedError() const {
        switch (plant()) {
            case Plant::kForeignOwner:
                return ERROR_ACCESS_DENIED;
            case Plant::kDeadCopy:
                return ERROR_FILE_NOT_FOUND;  // nobody holds it: the name is free
            case Plant::kOtherKind:
                return ERROR_FILE_NOT_FOUND;  // dead as well, whatever its kind
            default:
                return ERROR_FILE_CORRUPT;
        }
    }

    std::unique_ptr<ServerFixture> other_;
    std::string plain_bytes_;
};

TEST_P(PlantedFile, IsRefusedWithAnErrorCode) {
    if (plant() == Plant::kForeignOwner && geteuid() != 0) {
        GTEST_SKIP() << "making a file owned by another user needs root";
    }
    ASSERT_TRUE(PlantIt());
    const bool dead = plant() == Plant::kDeadCopy || plant() == Plant::kOtherKind;

    // The server creates everything but the target, so the client reaches
    // the planted name in its own step.
    ASSERT_TRUE(
        StartServer({target() == Target::kRecvEvent ? "--objects=send" : "--objects=events"}));
    const RunResult run = RunClient("hello\nexit\n");
    EXPECT_FALSE(run.exit.timed_out) << "the client hung on the planted file";
    const std::string step =
        target() == Target::kRecvEvent ? "OpenEvent: Error " : "OpenFileMapping: Error ";
    EXPECT_EQ(run.out, kBanner + step + std::to_string(ExpectedError()) + "\n");
    EXPECT_EQ(run.exit.status, target() == Target::kRecvEvent ? 255 : 254);
    ASSERT_TRUE(StopServer());

    // Nothing was trusted: what the planted link points to is untouched, a
    // dead object was removed, and anything else stays as it was.
    if (plant() == Plant::kSymlinkToPlainFile) {
        EXPECT_EQ(ReadFile(plain_file()), plain_bytes_);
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
        EXPECT_NE(server.err.find(std::to_string(ExpectedError())), std::string::npos)
            << server.err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Store, PlantedFile,
    ::testing::Combine(::testing::Values(Target::kRecvEvent, Target::kFileShare),
                       ::testing::Values(Plant::kEmptyFile, Plant::kTruncated, Plant::kWrongHeader,
                                         Plant::kWrongSize, Plant::kOtherKind,
                                         Plant::kSymlinkToLiveObject, Plant::kSymlinkToPlainFile,
                                         Plant::kFifo, Plant::kDirectory, Plant::kSocket,
                                         Plant::kForeignOwner, Plant::kDeadCopy)),
    [](const ::testing::TestParamInfo<std::tuple<Target, Plant>>& param_info) {
        return std::string(std::get<0>(param_info.param) == Target::kRecvEvent ? "RecvEvent_"
                                                                               : "FileShare_") +
               PlantName(std::get<1>(param_info.param));
    });

// The store directory itself: only a real directory that nobody else can
// tamper with is used, whatever it holds.
struct StoreDirCase {
    const char* name;
    // Makes the directory the client is pointed at, next to a store where a
    // server is running; returns its path.
    std::string (*make)(const ServerFixture& serving);
    DWORD error;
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
    WriteFile(path, "not a directory");
    return path;
}

void PrintTo(const StoreDirCase& c, std::ostream* os) {
    *os << c.name;
}

class StoreDirectory : public ReliabilityTest,
                       public ::testing::WithParamInterface<StoreDirCase> {};

TEST_P(StoreDirectory, IsRefusedEvenWithLiveObjectsInIt) {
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
    EXPECT_EQ(LoggedRequests(store()), std::vector<std::string>{});
    ASSERT_TRUE(StopServer());
}

INSTANTIATE_TEST_SUITE_P(
    Store, StoreDirectory,
    ::testing::Values(StoreDirCase{"SymlinkToALiveStore", LinkToLiveStore, ERROR_ACCESS_DENIED},
                      StoreDirCase{"WritableByOthersAndNotSticky", OpenToOthers,
                                   ERROR_ACCESS_DENIED},
                      StoreDirCase{"Missing", Missing, ERROR_PATH_NOT_FOUND},
                      StoreDirCase{"PlainFile", PlainFile, ERROR_ACCESS_DENIED}),
    [](const ::testing::TestParamInfo<StoreDirCase>& param_info) {
        return std::string(param_info.param.name);
    });

}  // namespace
}  // namespace share_reliability
