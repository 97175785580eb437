/*
 * Makes a uniquely named directory for one measurement, announces its path in the environment, and
 * later empties and deletes it. The stored path is the only state: empty means there is no store,
 * so removal may be repeated. Creation first removes an earlier store, and it must precede the
 * fork, since children inherit the environment of that moment.
 */
#include "bench/object_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace bench {

bool PrivateStore::Create(std::string* error) {
    Remove();
    struct stat st {};
    std::string pattern = (stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode)) ? "/dev/shm" : "/tmp";
    pattern += "/share-bench-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    // mkdtemp fills in the X characters in place, so it needs a writable, terminated buffer.
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
        *error = std::string("mkdtemp: ") + std::strerror(errno);
        return false;
    }
    path_ = buf.data();
    setenv("WIN32_OBJECTS_DIR", path_.c_str(), 1);
    return true;
}

void PrivateStore::Remove() {
    if (path_.empty()) {
        return;
    }
    const int dir = open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir >= 0) {
        if (DIR* d = fdopendir(dir)) {
            // Only plain entries: the layer keeps one file per object.
            std::vector<std::string> names;
            while (dirent* e = readdir(d)) {
                if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
                    names.emplace_back(e->d_name);
                }
            }
            // Deletes only after the listing is complete, so the directory does not change while
            // readdir walks it.
            for (const std::string& name : names) {
                unlinkat(dirfd(d), name.c_str(), 0);
            }
            // This closes dir too, which the stream took over.
            closedir(d);
        } else {
            close(dir);
        }
    }
    rmdir(path_.c_str());
    unsetenv("WIN32_OBJECTS_DIR");
    path_.clear();
}

}  // namespace bench
