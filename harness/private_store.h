// SPDX-License-Identifier: MIT
// A private object store for one test or one measurement: a fresh work
// directory with the store in it, which WIN32_OBJECTS_DIR names for the
// processes that should see each other's objects. Everything in the work
// directory is removed when the store goes.
#pragma once

#include <string>
#include <string_view>

namespace harness {

// The system's directory for temporary files.
std::string TemporaryDirectory();
// /dev/shm when the machine has one, where the layer's default store lives
// too; otherwise the temporary directory.
std::string SharedMemoryDirectory();

class PrivateStore {
  public:
    PrivateStore() = default;
    PrivateStore(const PrivateStore&) = delete;
    PrivateStore& operator=(const PrivateStore&) = delete;
    ~PrivateStore() { Remove(); }

    // Makes a fresh work directory `<parent>/<prefix>-XXXXXX` and the store,
    // "objects", in it; a store made before is removed first. On failure
    // returns false with the reason in `*error`.
    bool Create(std::string_view prefix, std::string* error,
                const std::string& parent = TemporaryDirectory());
    // Gives this process its own WIN32_OBJECTS_DIR back (when UseHere changed
    // it) and removes the work directory with everything in it.
    void Remove();

    // Empty until Create succeeds.
    const std::string& work_dir() const { return work_dir_; }
    const std::string& dir() const { return dir_; }
    // "WIN32_OBJECTS_DIR=<dir>", for a child's environment.
    std::string EnvEntry() const;
    // Points this process's own layer calls, and the environment its children
    // inherit, at the store until it is removed.
    void UseHere();

  private:
    std::string work_dir_;
    std::string dir_;
    bool used_here_ = false;
    bool had_env_ = false;
    std::string saved_env_;
};

}  // namespace harness
