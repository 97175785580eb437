// SPDX-License-Identifier: MIT
// Mutexes. The state is a Linux priority-inheritance futex in the object's header page
// (pi_mutex.h): the kernel queues the waiters, hands the mutex to the first at each release,
// and hands it on when its owner's thread dies, whatever that thread's process does. An
// uncontended take and release make no system call. The page holds nothing else we trust:
// no pointer, no list, no library's lock (the layer's README says what a page write can do).
//
// Ownership and recursion are kept per thread in this process (OwnedMutexes): a nested wait
// only counts, and ReleaseMutex by a thread that does not own the mutex fails with
// ERROR_NOT_OWNER without touching the shared state. ReleaseMutex by the owner succeeds
// whatever the page says meanwhile: its ownership ends, and the lock word is given back as
// far as the kernel lets it.
//
// A thread that ends owning mutexes, however many, abandons each: it releases the lock word
// but leaves the `held` word, so that the next taker gets WAIT_ABANDONED once. A process that
// dies runs no code: the kernel gives each word with waiters to the first (who finds `held`
// set) and leaves the dead thread's ID in the others, which the next taker finds dead.
//
// All handles of a process to one mutex share one mapping and one entry of each thread's
// record (object_registry.h), which stays while the thread owns the mutex, even with no
// handle left. The record is keyed by the mutex's state, never by a handle: the handles a
// thread used lately are remembered with those of every other kind (recent_handles.h), and a
// take or release through one finds its record entry from the state it names.

#include <array>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "win32/posix/access.h"
#include "win32/posix/errors.h"
#include "win32/posix/handle_table.h"
#include "win32/posix/hot_path.h"
#include "win32/posix/object_name.h"
#include "win32/posix/object_registry.h"
#include "win32/posix/object_store.h"
#include "win32/posix/pi_mutex.h"
#include "win32/posix/pid_namespace.h"
#include "win32/posix/recent_handles.h"
#include "win32/posix/wait.h"

namespace win32::posix {
namespace {

static_assert(kMutexStateOffset + sizeof(PiMutexWords) <= kNameOffset,
              "the mutex must fit before the name in the header page");
static_assert(kMutexStateOffset % alignof(uint32_t) == 0);

// How many times one thread may hold a mutex at once, as on Windows.
constexpr uint32_t kMaxRecursion = 0x7FFFFFFF;
constexpr DWORD kErrorMutantLimitExceeded = 587;

// A mapping of a mutex's header page, and the mutex's words in it.
class MutexState {
  public:
    explicit MutexState(UniqueMapping page)
        : page_(std::move(page)),
          words_(reinterpret_cast<PiMutexWords*>(static_cast<char*>(page_.Get()) +
                                                 kMutexStateOffset)) {}

    PiMutexWords* Words() const { return words_; }

  private:
    UniqueMapping page_;
    PiMutexWords* words_;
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

// The mutexes the calling thread owns, with its count of each, and those it used lately that
// are still open somewhere in the process (count 0). The entry's reference keeps the mapping
// alive, whatever other threads close meanwhile. What a take or a release reads of it is on
// one cache line, with the mutex's address copied out of its state.
struct alignas(64) OwnedMutex {
    std::shared_ptr<MutexState> state;
    PiMutexWords* words;  // state->Words()
    uint32_t count;
};

// The entry the thread used last is in its record (ThreadRecord::last_mutex), found without
// a search: most threads use one mutex at a time. Set only by a search of a list that is the
// thread's own (not a fork() parent's), and cleared whenever the entries may move or go;
// `state` is alive while it is set (the entry holds it).

class OwnedMutexes {
  public:
    using Entry = OwnedMutex;

    OwnedMutexes() = default;
    OwnedMutexes(const OwnedMutexes&) = delete;
    OwnedMutexes& operator=(const OwnedMutexes&) = delete;

    // The thread ends: what it still owns is abandoned (in a fork() child, what the parent's
    // thread owned stays the parent's).
    ~OwnedMutexes() {
        Refresh();
        const uint32_t tid = CurrentTid();
        RemoveIf([tid](Entry& e) {
            if (e.count > 0) AbandonPiMutex(e.words, tid);
            return true;
        });
    }

    Entry* Find(const MutexState* state) noexcept {
        Refresh();
        Entry* entry = FindIf([state](const Entry& e) { return e.state.get() == state; });
        if (entry != nullptr) ThisThread().last_mutex = LastUsed{state, entry};
        return entry;
    }

    // The entry of `state`, added (not owned) when there is none. NULL when memory runs out.
    // Entries of mutexes not owned and no longer open anywhere in the process go first.
    Entry* FindOrAdd(const std::shared_ptr<MutexState>& state) noexcept {
        if (Entry* entry = Find(state.get())) return entry;
        RemoveIf([](const Entry& e) { return e.count == 0 && e.state.use_count() == 1; });
        if (!Reserve()) return nullptr;
        return AddReserved(state, 0);
    }

    // Drops the entry of `state` unless the thread owns that mutex: its last handle is being
    // closed, and the mapping goes with it.
    void ForgetIfUnowned(const MutexState* state) noexcept {
        RemoveIf([state](const Entry& e) { return e.count == 0 && e.state.get() == state; });
    }

    // Makes room for one more entry, so that AddReserved cannot fail. (A fork() child's first
    // mutex may be one it creates owned: what it adds is its own.)
    bool Reserve() noexcept {
        Refresh();
        if (FreeInline() != nullptr) return true;
        Moved();
        try {
            more_.reserve(more_.size() + 1);
            return true;
        } catch (const std::bad_alloc&) {
            return false;
        }
    }

    Entry* AddReserved(std::shared_ptr<MutexState> state, uint32_t count) noexcept {
        PiMutexWords* words = state->Words();
        Entry entry{std::move(state), words, count};
        if (Entry* free = FreeInline()) {
            *free = std::move(entry);
            return free;
        }
        more_.push_back(std::move(entry));  // room was reserved
        return &more_.back();
    }

  private:
    // In a fork() child the copied list is the parent thread's: this thread owns none of it,
    // and the parent's thread still does.
    void Refresh() noexcept {
        const uint32_t generation = ForkGeneration();
        if (generation == generation_) return;
        generation_ = generation;
        RemoveIf([](const Entry&) { return true; });
    }

    template <typename Match>
    Entry* FindIf(Match match) noexcept {
        for (Entry& entry : inline_) {
            if (entry.state && match(entry)) return &entry;
        }
        for (Entry& entry : more_) {
            if (match(entry)) return &entry;
        }
        return nullptr;
    }

    template <typename Match>
    void RemoveIf(Match match) noexcept {
        Moved();
        for (Entry& entry : inline_) {
            if (entry.state && match(entry)) entry = Entry{};
        }
        std::erase_if(more_, match);
    }

    Entry* FreeInline() noexcept {
        for (Entry& entry : inline_) {
            if (!entry.state) return &entry;
        }
        return nullptr;
    }

    // The entries may move: what points into them is forgotten.
    static void Moved() noexcept { ThisThread().last_mutex = LastUsed{nullptr, nullptr}; }

    // The first entries are kept here rather than in a second allocation: a thread that uses
    // one or two mutexes has its entries in one place, which never moves.
    std::array<Entry, 2> inline_{};  // free where `state` is empty
    std::vector<Entry> more_;
    uint32_t generation_ = ForkGeneration();
};

// The calling thread's OwnedMutexes: its record's part, made at its first use and destroyed
// at the thread's end (thread_record.h). The main thread's is left to the end of the process.
[[gnu::noinline]] OwnedMutexes* MakeThreadOwned() noexcept {
    if (!WatchThreadEnd()) return nullptr;
    auto* owned = new (std::nothrow) OwnedMutexes();
    if (owned == nullptr) return nullptr;
    ThisThread().owned_mutexes =
        ThreadPart{owned, [](void* data) noexcept { delete static_cast<OwnedMutexes*>(data); }};
    return owned;
}

// The calling thread's OwnedMutexes when it has one: a thread that never used a mutex owns
// none and remembers none.
OwnedMutexes* ThreadOwnedIfAny() noexcept {
    return static_cast<OwnedMutexes*>(ThisThread().owned_mutexes.data);
}

// The calling thread's OwnedMutexes, made when it has none; NULL when that fails (no memory, or
// no thread-specific data key).
OwnedMutexes* ThreadOwned() noexcept {
    OwnedMutexes* owned = ThreadOwnedIfAny();
    return owned != nullptr ? owned : MakeThreadOwned();
}

// What a take that got as far as the lock word makes of `taken`.
DWORD TakeResult(OwnedMutexes::Entry* entry, Take taken) {
    switch (taken) {
        case Take::kTaken:
            entry->count = 1;
            return WAIT_OBJECT_0;
        case Take::kAbandoned:
            entry->count = 1;
            return WAIT_ABANDONED;
        case Take::kTimeout:
            return WAIT_TIMEOUT;
        case Take::kFailed:
            break;
    }
    return WAIT_FAILED;
}

// A take that is not a thread's first one that finds the mutex free: a nested one, a poll, or
// one that has to wait. A wait holds the mutex's object, as on Windows, so that closing the
// handle meanwhile keeps the name for the waiter: the caller holds it when `object` is NULL
// (the table's reference), else the wait locks `object` (a recent handle's).
[[gnu::noinline]] DWORD TakeOtherwise(OwnedMutexes::Entry* entry, DWORD milliseconds,
                                      const std::weak_ptr<KernelObject>* object) {
    if (entry->count > 0) {
        if (entry->count == kMaxRecursion) return Fail(kErrorMutantLimitExceeded, WAIT_FAILED);
        ++entry->count;
        return WAIT_OBJECT_0;
    }
    const uint32_t tid = CurrentTid();
    if (milliseconds == 0) return TakeResult(entry, TakePiMutex(entry->words, tid, 0));
    std::shared_ptr<KernelObject> held;
    if (object != nullptr) {
        held = object->lock();
        if (!held) return Fail(ERROR_INVALID_HANDLE, WAIT_FAILED);  // closed meanwhile
    }
    return TakeResult(entry, TakePiMutex(entry->words, tid, milliseconds));
}

// Takes the mutex of `entry` for the calling thread, or counts one more take when it owns it.
inline DWORD TakeOnce(OwnedMutexes::Entry* entry, DWORD milliseconds,
                      const std::weak_ptr<KernelObject>* object) {
    if (entry->count == 0) [[likely]] {
        Take taken;
        if (TakeIfFree(entry->words, CurrentTid(), &taken)) [[likely]] {
            entry->count = 1;
            return taken == Take::kTaken ? WAIT_OBJECT_0 : WAIT_ABANDONED;
        }
    }
    return TakeOtherwise(entry, milliseconds, object);
}

// Undoes one take of the mutex of `entry`.
inline bool ReleaseOnce(OwnedMutexes::Entry* entry) {
    if (entry->count == 0) return Fail(ERROR_NOT_OWNER, false);
    if (--entry->count > 0) return true;
    ReleasePiMutex(entry->words, CurrentTid());
    return true;
}

class MutexObject final : public KernelObject, public std::enable_shared_from_this<MutexObject> {
  public:
    MutexObject(ObjectFiles files, std::shared_ptr<MutexState> state)
        : KernelObject(ObjectKind::kMutex), files_(std::move(files)), state_(std::move(state)) {}

    // The calling thread lets go of the mapping at once. Other threads that used the mutex
    // lately drop their record entries at their next look-up of a mutex in the table, and their
    // recent handles of it when those are replaced (first, being of an earlier epoch), or when
    // they end.
    ~MutexObject() override {
        if (OwnedMutexes* owned = ThreadOwnedIfAny()) owned->ForgetIfUnowned(state_.get());
        ForgetRecentState(state_.get());
    }

    DWORD Wait(DWORD milliseconds, const HandleUse& via) {
        OwnedMutexes* owned = ThreadOwned();
        OwnedMutexes::Entry* entry = owned != nullptr ? owned->FindOrAdd(state_) : nullptr;
        if (entry == nullptr) return Fail(ERROR_NOT_ENOUGH_MEMORY, WAIT_FAILED);
        Remember(via);
        return TakeOnce(entry, milliseconds, nullptr);  // the table's reference
    }

    bool Release(const HandleUse& via) {
        OwnedMutexes* owned = ThreadOwnedIfAny();
        OwnedMutexes::Entry* entry = owned != nullptr ? owned->Find(state_.get()) : nullptr;
        if (entry == nullptr) return Fail(ERROR_NOT_OWNER, false);
        Remember(via);
        return ReleaseOnce(entry);
    }

    // Records that the calling thread took the mutex when it created it (room was reserved,
    // so the thread has its OwnedMutexes).
    void TakenAtCreation() { ThreadOwnedIfAny()->AddReserved(state_, 1); }

  private:
    void Remember(const HandleUse& via) {
        RememberHandle(via, ObjectKind::kMutex, state_, weak_from_this());
    }

    ObjectFiles files_;
    std::shared_ptr<MutexState> state_;
};

// The process's one object for the mutex whose files these are: the existing one, or a new
// one made of `files` and `state` (mapped from the files when NULL).
std::shared_ptr<MutexObject> SharedMutex(ObjectFiles files, std::shared_ptr<MutexState> state,
                                         bool named) {
    if (named) {
        // The state outlives the object while a thread owns the mutex: registered apart.
        FileKey key;
        const DWORD error = FileKeyOf(files.fd.Get(), &key);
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
        state = std::static_pointer_cast<MutexState>(std::move(shared_state));
    }
    return SharedObject<MutexObject>(files, named, [&] {
        return std::make_shared<MutexObject>(std::move(files), std::move(state));
    });
}

}  // namespace
}  // namespace win32::posix

using namespace win32::posix;

extern "C" HANDLE WINAPI CreateMutexA(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner,
                                      LPCSTR lpName) {
    (void)lpMutexAttributes;  // the default security; handles are never inherited
    const ObjectHeader header = NewHeader(ObjectKind::kMutex);
    const bool named = HasName(lpName);
    ObjectName name;
    if (named) {
        const DWORD error = ParseObjectName(lpName, &name);
        if (error != ERROR_SUCCESS) return Fail(error, HANDLE{nullptr});
    }
    OwnedMutexes* owned = bInitialOwner ? ThreadOwned() : nullptr;
    if (bInitialOwner && (owned == nullptr || !owned->Reserve())) {
        return Fail(ERROR_NOT_ENOUGH_MEMORY, HANDLE{nullptr});
    }

    // The new mutex is set up, and taken when asked, before it gets its name: nobody can take
    // it first.
    std::shared_ptr<MutexState> prepared;
    bool prepared_taken = false;
    auto discard = [&] {
        if (prepared_taken) ReleasePiMutex(prepared->Words(), CurrentTid());
        prepared_taken = false;
        prepared.reset();
    };
    const PrepareObject prepare = [&](int fd) -> DWORD {
        discard();
        std::shared_ptr<MutexState> state;
        const DWORD error = MapMutexState(fd, &state);
        if (error != ERROR_SUCCESS) return error;
        LockWord(state->Words()).store(0, std::memory_order_relaxed);
        HeldWord(state->Words()).store(0, std::memory_order_relaxed);
        if (named) {
            const DWORD recorded = RecordPidNamespace(fd, lpName);
            if (recorded != ERROR_SUCCESS) return recorded;
        }
        if (bInitialOwner) {
            Take taken;
            if (!TakeIfFree(state->Words(), CurrentTid(), &taken)) return ERROR_GEN_FAILURE;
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
    if (existed) {
        discard();  // somebody else's mutex: not taken
        const DWORD refused = CheckPidNamespace(files.fd.Get(), lpName);
        if (refused != ERROR_SUCCESS) return Fail(refused, HANDLE{nullptr});
    }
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
    DWORD error = OpenObjectByName(lpName, ObjectKind::kMutex, &files);
    if (error == ERROR_SUCCESS) error = CheckPidNamespace(files.fd.Get(), lpName);
    if (error != ERROR_SUCCESS) return Fail(error, HANDLE{nullptr});
    std::shared_ptr<MutexObject> mutex = SharedMutex(std::move(files), nullptr, true);
    if (!mutex) return nullptr;
    return InsertHandle(std::move(mutex), MapGenericAccess(dwDesiredAccess, kMutexMapping));
}

namespace win32::posix {
namespace {

// The calling thread's record entry of the mutex of `recent`, a recent handle of kind kMutex;
// NULL when it has none (it never owned the mutex, or its record is gone).
[[gnu::noinline]] OwnedMutex* SearchOwned(const RecentHandle& recent) noexcept {
    OwnedMutexes* owned = ThreadOwnedIfAny();
    return owned != nullptr ? owned->Find(static_cast<const MutexState*>(recent.state)) : nullptr;
}

WIN32_HOT_PATH inline OwnedMutex* OwnedOf(const RecentHandle& recent) noexcept {
    const LastUsed& last = ThisThread().last_mutex;
    if (last.state == recent.state) [[likely]]
        return static_cast<OwnedMutex*>(last.entry);
    return SearchOwned(recent);
}

// ReleaseMutex through the handle table: out of line, so that the remembered path stays short.
[[gnu::noinline]] BOOL ReleaseThroughTable(HANDLE handle) {
    const uint64_t epoch = HandleEpoch();
    const HandleRef ref = LookupHandle(handle);
    MutexObject* mutex = ObjectOfKind<MutexObject>(ref, ObjectKind::kMutex);
    if (mutex == nullptr) return FALSE;
    return mutex->Release(HandleUse{handle, ref.access, epoch}) ? TRUE : FALSE;
}

}  // namespace

WIN32_HOT_PATH DWORD WaitForRecentMutex(const RecentHandle& recent, DWORD milliseconds) noexcept {
    OwnedMutex* entry = OwnedOf(recent);
    if (entry == nullptr) [[unlikely]]
        return kWaitThroughTable;
    return TakeOnce(entry, milliseconds, recent.object);
}

DWORD WaitForMutex(KernelObject& object, DWORD milliseconds, const HandleUse& via) noexcept {
    return static_cast<MutexObject&>(object).Wait(milliseconds, via);
}

}  // namespace win32::posix

extern "C" WIN32_HOT_PATH BOOL WINAPI ReleaseMutex(HANDLE hMutex) {
    // As on Windows, releasing needs no access right: only ownership.
    const RecentHandle* recent = FindRecentHandle(hMutex);
    if (recent != nullptr && recent->kind == ObjectKind::kMutex) [[likely]] {
        if (OwnedMutex* entry = OwnedOf(*recent)) [[likely]]
            return ReleaseOnce(entry) ? TRUE : FALSE;
    }
    return ReleaseThroughTable(hMutex);
}
