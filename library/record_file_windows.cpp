// SPDX-License-Identifier: MIT
#include <string>

#include "library/record_file.h"
#include "win32/win32.h"

namespace share_library {

// Backs the request record with a disk file mapped into memory, so stored bytes outlive the
// process that wrote them. Mapping opens or creates the file, empties it when its size differs
// from the one asked for, and lets the mapping object extend it again. Both handles are closed
// before returning, so the view alone keeps the mapping alive until it is unmapped.
void* MapRecordFile(const std::string& path, std::size_t size, bool* fresh, std::string* error) {
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        *error = path + ": error " + std::to_string(GetLastError());
        return nullptr;
    }
    LARGE_INTEGER file_size{};
    *fresh = !GetFileSizeEx(file, &file_size) ||
             static_cast<unsigned long long>(file_size.QuadPart) != size;
    if (*fresh) {
        // Made anew: cut to nothing, so the mapping below fills it with zeros.
        SetFilePointer(file, 0, nullptr, FILE_BEGIN);
        SetEndOfFile(file);
    }
    // The size is passed as two 32-bit halves. An emptied file grows to it here, while one that
    // already fits keeps its bytes.
    HANDLE mapping =
        CreateFileMappingA(file, nullptr, PAGE_READWRITE,
                           static_cast<DWORD>(static_cast<unsigned long long>(size) >> 32),
                           static_cast<DWORD>(size), nullptr);
    // Read before CloseHandle, which may overwrite the last error.
    DWORD mapping_error = GetLastError();
    CloseHandle(file);
    if (mapping == nullptr) {
        *error = path + ": error " + std::to_string(mapping_error);
        return nullptr;
    }
    void* memory = MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, size);
    DWORD view_error = GetLastError();
    CloseHandle(mapping);  // the view keeps the mapping
    if (memory == nullptr) {
        *error = path + ": error " + std::to_string(view_error);
    }
    return memory;
}

void UnmapRecordFile(void* memory, std::size_t) {
    UnmapViewOfFile(memory);
}

void RemoveRecordFile(const std::string& path) {
    DeleteFileA(path.c_str());
}

std::string DefaultRecordPath() {
    char dir[MAX_PATH + 1] = {};
    DWORD length = GetTempPathA(sizeof dir, dir);
    // When the buffer is too small, GetTempPathA returns the size it needs, so both 0 and a too
    // large length fall back to the current directory.
    std::string path = length > 0 && length < sizeof dir ? std::string(dir, length) : ".\\";
    return path + "share-server.record";
}

}  // namespace share_library
