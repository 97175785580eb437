// Mutexes. The state is a process-shared robust pthread mutex in the object's header page:
// the kernel's robust-futex list is what tells the next taker that the owner died. When a
// thread ends holding it (normally or with its process, SIGKILL included) the kernel marks the
// lock word, and wakes a sleeper if there is one; that taker's lock returns EOWNERDEAD, and
// the wait returns WAIT_ABANDONED and owns the mutex. No daemon and no polling: the C library
// registers every thread's robust list, and an uncontended take and release make no system
// call.
//
// Ownership and recursion are kept per thread in this process (OwnedMutexes): a nested wait
// only counts, and ReleaseMutex by a thread that does not own the mutex fails with
// ERROR_NOT_OWNER without touching the shared state. The lock itself is error-checking, so a
// slip in that bookkeeping shows as an error rather than a deadlock.
//
// The C library links a held robust mutex into its thread's list through the mutex's address,
// and the kernel walks that list when the thread ends. So a held mutex must stay mapped at
// that one address: every handle of the process shares one mapping (object_registry.h), and
// the thread's list of owned mutexes keeps the mapping alive even after the last handle is
// closed. When a thread ends owning mutexes, their mappings are kept until the process ends,
// for the kernel to find.
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "win32/posix/errors.h"
#include "win32/posix/fork_safe_global.h"
#include "win32/posix/handle_table.h"
#include "win32/posix/hot_path.h"
#include "win32/posix/mutex.h"
#include "win32/posix/object_name.h"
#include "win32/posix/object_registry.h"
#include "win32/posix/object_store.h"
#include "win32/posix/robust_lock.h"

namespace win32::posix {
namespace {

static_assert(kMutexStateOffset + sizeof(pthread_mutex_t) <= kNameOffset,
              "the mutex must fit before the name in the header page");

// How many times one thread may hold a mutex at once, as on Windows.
constexpr uint32_t kMaxRecursion = 0x7FFFFFFF;
constexpr DWORD kErrorMutantLimitExceeded = 587;

// A mapping of a mutex's header page, and the mutex in it.
class MutexState {
  public:
    explicit MutexState(UniqueMapping page)
        : page_(std::move(page)),
          mutex_(reinterpret_cast<pthread_mutex_t*>(static_cast<char*>(page_.Get()) +
                                                    kMutexStateOffset)) {}

    pthread_mutex_t* Mutex() const { return mutex_; }

  private:
    UniqueMapping page_;
    pthread_mutex_t* mutex_;
};

DWORD MapMutexState(int fd, std::shared_ptr<MutexState>* out) {
    DWORD error = ERROR_SUCCESS;
    void* addr = MapHeaderPage(fd, &error);
    if (addr == nullptr) return error;
    UniqueMapping page(addr, PageSize());
    try {
        *out = std::make_shared<MutexState>(std::move(page));
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    return ERROR_SUCCESS;
}

// Mappings of mutexes owned by threads that ended: kept for the rest of the process (see
// above). Never destroyed.
struct Abandoned {
    std::mutex mutex;
    std::vector<std::shared_ptr<MutexState>> states;
};

Abandoned& GetAbandoned() {
    return ForkSafeGlobal<Abandoned>();
}

void KeepForever(std::shared_ptr<MutexState> state) noexcept {
    Abandoned& abandoned = GetAbandoned();
    std::lock_guard lock(abandoned.mutex);
    try {
        abandoned.states.push_back(std::move(state));
    } catch (const std::bad_alloc&) {
        // Leaked outright then: the mapping must stay.
        new (std::nothrow) std::shared_ptr<MutexState>(std::move(state));
    }
}

// The mutexes the calling thread owns, with its count of each, and those it used lately
// through a handle that is still open (count 0). Each entry remembers the last handle the
// thread used for its mutex, so that the next wait or release through that handle skips the
// handle table while the handle epoch stays the same: the entry's reference keeps the mapping
// alive, whatever other threads close meanwhile.
class OwnedMutexes {
  public:
    struct Entry {
        std::shared_ptr<MutexState> state;
        uint32_t count;
        HANDLE handle;  // with its access, as found in the handle table at `epoch`
        DWORD access;
        uint64_t epoch;
    };

    OwnedMutexes() = default;
    OwnedMutexes(const OwnedMutexes&) = delete;
    OwnedMutexes& operator=(const OwnedMutexes&) = delete;

    // The thread ends: what it still owns is abandoned, and stays mapped.
    ~OwnedMutexes() { Forget(); }

    // The entry whose handle is `handle`, remembered in the current epoch.
    Entry* FindRemembered(HANDLE handle) noexcept {
        const uint64_t epoch = HandleEpoch();
        for (Entry& entry : entries_) {
            if (entry.handle == handle && entry.epoch == epoch) return &entry;
        }
        return nullptr;
    }

    Entry* Find(const MutexState* state) noexcept {
        Refresh();
        for (Entry& entry : entries_) {
            if (entry.state.get() == state) return &entry;
        }
        return nullptr;
    }

    // The entry of `state`, added (not owned) when there is none. NULL when memory runs out.
    // Entries of mutexes not owned and no longer open anywhere in the process go first.
    Entry* FindOrAdd(const std::shared_ptr<MutexState>& state) noexcept {
        if (Entry* entry = Find(state.get())) return entry;
        std::erase_if(entries_, [](const Entry& entry) {
            return entry.count == 0 && entry.state.use_count() == 1;
        });
        if (!Reserve()) return nullptr;
        return AddReserved(state, 0);
    }

    // Drops the entry of `state` unless the thread owns that mutex: its last handle is being
    // closed, and the mapping goes with it.
    void ForgetIfUnowned(const MutexState* state) noexcept {
        std::erase_if(entries_, [state](const Entry& entry) {
            return entry.count == 0 && entry.state.get() == state;
        });
    }

    // Makes room for one more entry, so that AddReserved cannot fail.
    bool Reserve() noexcept {
        try {
            entries_.reserve(entries_.size() + 1);
            return true;
        } catch (const std::bad_alloc&) {
            return false;
        }
    }

    Entry* AddReserved(std::shared_ptr<MutexState> state, uint32_t count) noexcept {
        entries_.push_back(Entry{std::move(state), count, nullptr, 0, 0});  // room was reserved
        return &entries_.back();
    }

  private:
    // In a fork() child the copied list is the parent thread's: this thread owns none of it.
    void Refresh() noexcept {
        const uint32_t generation = ForkGeneration();
        if (generation == generation_) return;
        generation_ = generation;
        Forget();
    }

    void Forget() noexcept {
        for (Entry& entry : entries_) {
            if (entry.count > 0) KeepForever(std::move(entry.state));
        }
        entries_.clear();
    }

    std::vector<Entry> entries_;
    uint32_t generation_ = ForkGeneration();
};

OwnedMutexes& ThreadOwned() {
    thread_local OwnedMutexes owned;
    return owned;
}

void Remember(OwnedMutexes::Entry* entry, const HandleUse& via) {
    if (via.handle == nullptr) return;
    entry->handle = via.handle;
    entry->access = via.access;
    entry->epoch = via.epoch;
}

// Takes `mutex`, waiting at most `milliseconds` (neither 0 nor INFINITE).
int LockWithin(pthread_mutex_t* mutex, DWORD milliseconds) {
    struct timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t end =
        int64_t{now.tv_sec} * 1000000000 + now.tv_nsec + int64_t{milliseconds} * 1000000;
#ifdef WIN32_UNDER_TSAN
    // ThreadSanitizer (GCC 12's) does not see pthread_mutex_clocklock, nor an abandoned mutex
    // taken through timedlock, and would report the release of either as a bug. It sees
    // trylock fully: poll with it.
    for (;;) {
        const int r = ::pthread_mutex_trylock(mutex);
        if (r != EBUSY) return r;
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        if (int64_t{now.tv_sec} * 1000000000 + now.tv_nsec >= end) return ETIMEDOUT;
        const struct timespec pause = {0, 1000000};
        ::nanosleep(&pause, nullptr);
    }
#else
    struct timespec deadline;
    deadline.tv_sec = static_cast<time_t>(end / 1000000000);
    deadline.tv_nsec = static_cast<long>(end % 1000000000);
    return ::pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &deadline);
#endif
}

// Takes the mutex of `entry` for the calling thread, or counts one more take when it owns it.
DWORD TakeOnce(OwnedMutexes::Entry* entry, DWORD milliseconds) {
    if (entry->count > 0) {
        if (entry->count == kMaxRecursion) return Fail(kErrorMutantLimitExceeded, WAIT_FAILED);
        ++entry->count;
        return WAIT_OBJECT_0;
    }
    pthread_mutex_t* mutex = entry->state->Mutex();
    int r;
    if (milliseconds == 0) {
        r = ::pthread_mutex_trylock(mutex);
    } else if (milliseconds == INFINITE) {
        r = ::pthread_mutex_lock(mutex);
    } else {
        r = LockWithin(mutex, milliseconds);
    }
    DWORD result;
    switch (r) {
        case 0:
            result = WAIT_OBJECT_0;
            break;
        case EOWNERDEAD:
            // The owner died holding it: ours now, and sound again for whoever is next.
            ::pthread_mutex_consistent(mutex);
            result = WAIT_ABANDONED;
            break;
        case EBUSY:
        case ETIMEDOUT:
            return WAIT_TIMEOUT;
        default:
            // ENOTRECOVERABLE (a taker outside this layer released an abandoned mutex
            // without repairing it) or a state that is no mutex of ours.
            return Fail(ERROR_GEN_FAILURE, WAIT_FAILED);
    }
    entry->count = 1;
    return result;
}

// Undoes one take of the mutex of `entry`.
bool ReleaseOnce(OwnedMutexes::Entry* entry) {
    if (entry->count == 0) return Fail(ERROR_NOT_OWNER, false);
    if (--entry->count > 0) return true;
    const int r = ::pthread_mutex_unlock(entry->state->Mutex());
    return r == 0 ? true : Fail(ERROR_NOT_OWNER, false);
}

class MutexObject final : public KernelObject {
  public:
    MutexObject(ObjectFiles files, std::shared_ptr<MutexState> state)
        : KernelObject(ObjectKind::kMutex), files_(std::move(files)), state_(std::move(state)) {}

    // Other threads that used the mutex lately drop their entries at their next look-up of a
    // mutex in the table, or when they end.
    ~MutexObject() override { ThreadOwned().ForgetIfUnowned(state_.get()); }

    DWORD Wait(DWORD milliseconds, const HandleUse& via) override {
        OwnedMutexes::Entry* entry = ThreadOwned().FindOrAdd(state_);
        if (entry == nullptr) return Fail(ERROR_NOT_ENOUGH_MEMORY, WAIT_FAILED);
        Remember(entry, via);
        return TakeOnce(entry, milliseconds);
    }

    bool Release(const HandleUse& via) {
        OwnedMutexes::Entry* entry = ThreadOwned().Find(state_.get());
        if (entry == nullptr) return Fail(ERROR_NOT_OWNER, false);
        Remember(entry, via);
        return ReleaseOnce(entry);
    }

    // Records that the calling thread took the mutex when it created it (room was reserved).
    void TakenAtCreation() { ThreadOwned().AddReserved(state_, 1); }

  private:
    ObjectFiles files_;
    std::shared_ptr<MutexState> state_;
};

DWORD MapMutexAccess(DWORD access) {
    if (access & GENERIC_READ) access |= STANDARD_RIGHTS_READ | MUTEX_MODIFY_STATE;
    if (access & GENERIC_WRITE) access |= STANDARD_RIGHTS_WRITE;
    if (access & GENERIC_EXECUTE) access |= STANDARD_RIGHTS_EXECUTE | SYNCHRONIZE;
    // The creator of an object with default security is granted everything.
    if (access & (GENERIC_ALL | MAXIMUM_ALLOWED)) access |= MUTEX_ALL_ACCESS;
    return access &
           ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | MAXIMUM_ALLOWED);
}

// The process's one object for the mutex whose files these are: the existing one, or a new
// one made of `files` and `state` (mapped from the files when NULL).
std::shared_ptr<MutexObject> SharedMutex(ObjectFiles files, std::shared_ptr<MutexState> state,
                                         bool named) {
    if (!named) {
        try {
            return std::make_shared<MutexObject>(std::move(files), std::move(state));
        } catch (const std::bad_alloc&) {
            return Fail(ERROR_NOT_ENOUGH_MEMORY, std::shared_ptr<MutexObject>{});
        }
    }
    FileKey key;
    DWORD error = FileKeyOf(files.fd.Get(), &key);
    if (error != ERROR_SUCCESS) return Fail(error, std::shared_ptr<MutexObject>{});
    const int fd = files.fd.Get();
    std::shared_ptr<void> shared_state =
        FindOrAddShared(key, Shared::kMutexState, [&]() -> std::shared_ptr<void> {
            if (state) return state;
            std::shared_ptr<MutexState> mapped;
            const DWORD e = MapMutexState(fd, &mapped);
            if (e != ERROR_SUCCESS) return Fail(e, std::shared_ptr<void>{});
            return mapped;
        });
    if (!shared_state) return nullptr;
    auto object = FindOrAddShared(key, Shared::kObject, [&]() -> std::shared_ptr<void> {
        return std::make_shared<MutexObject>(std::move(files),
                                             std::static_pointer_cast<MutexState>(shared_state));
    });
    // Files not taken by a found object are a second set of one this process holds already.
    if (object) files.Forget();
    return std::static_pointer_cast<MutexObject>(object);
}

}  // namespace
}  // namespace win32::posix

using namespace win32::posix;

extern "C" HANDLE WINAPI CreateMutexA(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner,
                                      LPCSTR lpName) {
    (void)lpMutexAttributes;  // the default security; handles are never inherited
    const ObjectHeader header = NewHeader(ObjectKind::kMutex);
    const bool named = lpName != nullptr && lpName[0] != '\0';
    ObjectName name;
    if (named) {
        const DWORD error = ParseObjectName(lpName, &name);
        if (error != ERROR_SUCCESS) return Fail(error, HANDLE{nullptr});
    }
    if (bInitialOwner && !ThreadOwned().Reserve()) {
        return Fail(ERROR_NOT_ENOUGH_MEMORY, HANDLE{nullptr});
    }

    // The new mutex is set up, and taken when asked, before it gets its name: nobody can take
    // it first.
    std::shared_ptr<MutexState> prepared;
    bool prepared_taken = false;
    auto discard = [&] {
        if (prepared_taken) ::pthread_mutex_unlock(prepared->Mutex());
        prepared_taken = false;
        prepared.reset();
    };
    const PrepareObject prepare = [&](int fd) -> DWORD {
        discard();
        std::shared_ptr<MutexState> state;
        DWORD error = MapMutexState(fd, &state);
        if (error == ERROR_SUCCESS) error = InitializeRobustMutex(state->Mutex());
        if (error != ERROR_SUCCESS) return error;
        if (bInitialOwner) {
            if (::pthread_mutex_lock(state->Mutex()) != 0) return ERROR_GEN_FAILURE;
            prepared_taken = true;
        }
        prepared = std::move(state);
        return ERROR_SUCCESS;
    };

    ObjectFiles files;
    bool existed = false;
    const DWORD error = named ? CreateObject(name, header, 0, &files, &existed, prepare)
                              : CreateUnnamedObject(header, 0, &files, prepare);
    if (error != ERROR_SUCCESS) {
        discard();
        return Fail(error, HANDLE{nullptr});
    }
    if (existed) discard();  // somebody else's mutex: not taken
    const bool taken = prepared_taken;
    std::shared_ptr<MutexObject> mutex = SharedMutex(std::move(files), prepared, named);
    if (!mutex) {
        const DWORD failure = GetLastError();
        discard();
        return Fail(failure, HANDLE{nullptr});
    }
    if (taken) mutex->TakenAtCreation();
    prepared.reset();
    HANDLE handle = InsertHandle(mutex, MUTEX_ALL_ACCESS);
    if (handle == nullptr) {
        if (taken) mutex->Release(HandleUse{});
        return nullptr;
    }
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

extern "C" HANDLE WINAPI OpenMutexA(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCSTR lpName) {
    (void)bInheritHandle;  // no handle is inheritable
    ObjectFiles files;
    const DWORD error = OpenObjectByName(lpName, ObjectKind::kMutex, &files);
    if (error != ERROR_SUCCESS) return Fail(error, HANDLE{nullptr});
    std::shared_ptr<MutexObject> mutex = SharedMutex(std::move(files), nullptr, true);
    if (!mutex) return nullptr;
    return InsertHandle(std::move(mutex), MapMutexAccess(dwDesiredAccess));
}

namespace win32::posix {

WIN32_HOT_PATH bool WaitForRememberedMutex(HANDLE handle, DWORD milliseconds,
                                           DWORD* result) noexcept {
    OwnedMutexes::Entry* entry = ThreadOwned().FindRemembered(handle);
    if (entry == nullptr || (entry->access & SYNCHRONIZE) == 0) return false;
    *result = TakeOnce(entry, milliseconds);
    return true;
}

}  // namespace win32::posix

namespace {

// ReleaseMutex through a handle the thread does not remember: out of line, so that the
// remembered path stays short.
[[gnu::noinline]] BOOL ReleaseThroughTable(HANDLE handle) {
    const uint64_t epoch = HandleEpoch();
    const HandleRef ref = LookupHandle(handle);
    MutexObject* mutex = ObjectOfKind<MutexObject>(ref, ObjectKind::kMutex);
    if (mutex == nullptr) return FALSE;
    return mutex->Release(HandleUse{handle, ref.access, epoch}) ? TRUE : FALSE;
}

}  // namespace

extern "C" BOOL WINAPI ReleaseMutex(HANDLE hMutex) {
    // As on Windows, releasing needs no access right: only ownership.
    if (OwnedMutexes::Entry* entry = ThreadOwned().FindRemembered(hMutex)) {
        return ReleaseOnce(entry) ? TRUE : FALSE;
    }
    return ReleaseThroughTable(hMutex);
}
