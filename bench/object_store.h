// A private object store for the layer: a fresh directory that the processes
// of one measurement share through WIN32_OBJECTS_DIR, removed afterwards.
#pragma once

#include <string>

namespace bench {

class PrivateStore {
  public:
    PrivateStore() = default;
    PrivateStore(const PrivateStore&) = delete;
    PrivateStore& operator=(const PrivateStore&) = delete;
    ~PrivateStore() { Remove(); }

    // Creates the directory (on /dev/shm when it is there) and exports it in
    // this process's environment, so children inherit it.
    bool Create(std::string* error);
    // Removes the files the layer left in it, the directory, and the
    // environment entry.
    void Remove();

    const std::string& Path() const { return path_; }

  private:
    std::string path_;
};

}  // namespace bench
