// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "server/platform.h"
#include "server/stop_request.h"

namespace share_server {
namespace {

// The signals that ask for a stop, taken by a thread of their own with
// sigwait(2): no handler runs inside the server's waits, and the server
// sleeps in them without looking at a flag now and then.
sigset_t StopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    return signals;
}

void WatchStopSignals() {
    const sigset_t signals = StopSignals();
    for (;;) {
        int signal_number = 0;
        if (sigwait(&signals, &signal_number) == 0) {
            ProcessStopRequest().Make();
        }
    }
}

}  // namespace

void UseBinaryStdout() {}

void InstallStopHandlers() {
    // Blocked here, so in every thread started from now on too.
    const sigset_t signals = StopSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread(WatchStopSignals).detach();
}

void* MapRecordFile(const std::string& path, std::size_t size, bool* fresh, std::string* error) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = path + ": " + std::strerror(errno);
        return nullptr;
    }
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != geteuid() ||
        (status.st_mode & 077) != 0) {
        *error = path + ": not a file of this user's alone; not used";
        close(fd);
        return nullptr;
    }
    *fresh = static_cast<std::size_t>(status.st_size) != size;
    if (*fresh && ftruncate(fd, 0) != 0) {
        *fresh = false;
    }
    if (*fresh && ftruncate(fd, static_cast<off_t>(size)) != 0) {
        *error = path + ": " + std::strerror(errno);
        close(fd);
        return nullptr;
    }
    void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    int map_errno = errno;
    close(fd);
    if (memory == MAP_FAILED) {
        *error = path + ": " + std::strerror(map_errno);
        return nullptr;
    }
    return memory;
}

void UnmapRecordFile(void* memory, std::size_t size) {
    munmap(memory, size);
}

void RemoveRecordFile(const std::string& path) {
    unlink(path.c_str());
}

std::string DefaultRecordPath() {
    // Beside the layer's object store when it is named, so that every store
    // has a record of its own; otherwise in this user's runtime directory.
    std::string user = std::to_string(geteuid());
    const char* store = std::getenv("WIN32_OBJECTS_DIR");
    if (store != nullptr && store[0] == '/') {
        std::string path = store;
        while (path.size() > 1 && path.back() == '/') {
            path.pop_back();
        }
        return path + ".share-server-" + user + ".record";
    }
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string dir = runtime != nullptr && runtime[0] == '/' ? runtime : "/tmp";
    return dir + "/share-server-" + user + ".record";
}

}  // namespace share_server
