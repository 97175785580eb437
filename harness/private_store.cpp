// SPDX-License-Identifier: MIT
#include "harness/private_store.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace harness {
namespace {

// Builds a temporary directory tree for an object store and points the environment at it. Create
// makes the tree, UseHere saves the variable's old value before it changes it, and Remove puts
// that value back and then deletes the tree.
constexpr char kStoreEnv[] = "WIN32_OBJECTS_DIR";

}  // namespace

std::string TemporaryDirectory() {
    std::error_code error;
    const std::filesystem::path dir = std::filesystem::temp_directory_path(error);
    return error ? std::string("/tmp") : dir.string();
}

std::string SharedMemoryDirectory() {
    struct stat st {};
    return stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? std::string("/dev/shm")
                                                             : TemporaryDirectory();
}

bool PrivateStore::Create(std::string_view prefix, std::string* error, const std::string& parent) {
    Remove();
    std::string pattern = parent + "/" + std::string(prefix) + "-XXXXXX";
    // mkdtemp replaces the X's in place, so `pattern` holds the real name afterwards.
    if (mkdtemp(pattern.data()) == nullptr) {
        *error = "mkdtemp " + pattern + ": " + std::strerror(errno);
        return false;
    }
    work_dir_ = pattern;
    const std::string store = work_dir_ + "/objects";
    if (mkdir(store.c_str(), 0700) != 0) {
        *error = "mkdir " + store + ": " + std::strerror(errno);
        // work_dir_ is already set, so this deletes the half-made tree.
        Remove();
        return false;
    }
    dir_ = store;
    return true;
}

void PrivateStore::Remove() {
    if (used_here_) {
        // An unset variable differs from an empty one, so had_env_ decides how to restore it.
        if (had_env_) {
            setenv(kStoreEnv, saved_env_.c_str(), 1);
        } else {
            unsetenv(kStoreEnv);
        }
        used_here_ = false;
    }
    if (!work_dir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(work_dir_, ignored);
    }
    work_dir_.clear();
    dir_.clear();
}

std::string PrivateStore::EnvEntry() const {
    return std::string(kStoreEnv) + "=" + dir_;
}

void PrivateStore::UseHere() {
    // Only the first call saves; a second would take the store's own path for the value to
    // restore.
    if (!used_here_) {
        const char* saved = getenv(kStoreEnv);
        had_env_ = saved != nullptr;
        saved_env_ = saved != nullptr ? saved : "";
        used_here_ = true;
    }
    setenv(kStoreEnv, dir_.c_str(), 1);
}

}  // namespace harness
