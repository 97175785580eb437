// SPDX-License-Identifier: MIT
// The conformance program: asks the Win32 subset of win32/win32.h a fixed set
// of questions and prints one line per case, "case: answer".
//
// Built natively against the POSIX layer and cross-built for Windows from the
// same source, it must print the same lines on both: the Windows build run
// under Wine is the reference the layer is held to. Answers name no object, no
// address and no process id, so two runs on two platforms print identical text.
//
// Usage: win32-conformance [--prefix P]
//        win32-conformance --peer exchange|hold|own-mutex PREFIX   (started by the former)
//
// Object names start with a prefix unique to the run ("cf<pid>-" unless given),
// so that objects of another run, live or stale, never answer for this one.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "channel/share_exchange.h"
#include "peer_process.h"
#include "tests/win32/on_other_thread.h"
#include "win32/win32.h"

namespace {

// Set before every call, so that a failure which leaves the last error alone
// shows up as this value instead of an older code.
constexpr DWORD kStale = 0x5A5A5A5Au;

// Generous: only there so that a broken peer cannot hang the run.
constexpr DWORD kPeerTimeoutMs = 30000;

// Default access of OpenMap and Map below, so a case that names no access opens and maps for both
// reading and writing.
constexpr DWORD kReadWrite = FILE_MAP_READ | FILE_MAP_WRITE;

// Set by main before the first case runs and read through Named from then on. A peer takes it from
// its command line, which is how two processes arrive at the same object names.
std::string g_prefix;

// "{}" in `pattern` stands for the run's prefix.
std::string Named(std::string_view pattern) {
    // With the prefix "cf12-", the pattern "Local\{}g" becomes "Local\cf12-g". A pattern without
    // "{}" comes back unchanged.
    std::string out;
    for (size_t i = 0; i < pattern.size(); ++i) {
        // At the last character compare() sees one character instead of two, so a lone "{" at the
        // end is copied as it stands and nothing is read past the end.
        if (pattern.compare(i, 2, "{}") == 0) {
            out += g_prefix;
            // Steps over the "}", the loop's own increment over the "{".
            ++i;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

// What one API call gave back, with the last error as it stood right after it. The text functions
// below are overloaded on T, so the type chosen here also decides how an answer is printed.
template <typename T>
struct Outcome {
    T value;
    DWORD error;
};

// Each call is a statement of its own in the cases below: the operands of one
// `a + b` expression may be evaluated in either order.
template <typename F>
auto Call(F&& f) -> Outcome<decltype(f())> {
    // The order matters: mark the last error, make the call, then read the error before anything
    // else can change it. Text is built from the result afterwards, since an allocation or a print
    // in between could overwrite the code.
    SetLastError(kStale);
    auto value = f();
    DWORD error = GetLastError();
    return {value, error};
}

// The handle belongs to the caller, who hands it to a Scope or closes it. The access mask is a
// parameter because several cases ask what a handle opened with few rights may do.
Outcome<HANDLE> OpenEv(const char* name, DWORD access = EVENT_ALL_ACCESS) {
    return Call([&] { return OpenEventA(access, FALSE, name); });
}

// Auto-reset and unset unless told otherwise. A null name makes an unnamed event, which can be
// reached through its own handle but not by an open.
Outcome<HANDLE> CreateEv(const char* name, BOOL manual = FALSE, BOOL initial = FALSE) {
    return Call([&] { return CreateEventA(nullptr, manual, initial, name); });
}

Outcome<HANDLE> OpenMap(const char* name, DWORD access = kReadWrite) {
    return Call([&] { return OpenFileMappingA(access, FALSE, name); });
}

// INVALID_HANDLE_VALUE as the file asks for a section backed by the paging file. The size goes
// into the low half, with zero as the high half, and `protect` may also carry SEC_ flags, as the
// reserved and image cases do.
Outcome<HANDLE> CreateMap(const char* name, DWORD size = 100, DWORD protect = PAGE_READWRITE,
                          HANDLE file = INVALID_HANDLE_VALUE) {
    return Call([&] { return CreateFileMappingA(file, nullptr, protect, 0, size, name); });
}

// Views are byte pointers here, which keeps them apart from handles (both are
// void* in the API).
Outcome<char*> Map(HANDLE h, DWORD access = kReadWrite, DWORD offset = 0, SIZE_T length = 0) {
    // A length of zero maps from `offset` to the end of the section. The cast to char* also
    // selects ViewText and the view overload of Scope::Keep, so that a view is unmapped and not
    // closed as a handle.
    return Call([&] { return static_cast<char*>(MapViewOfFile(h, access, 0, offset, length)); });
}

// A timeout of zero polls without blocking. The poll is still a real wait: success uses up the
// signal of an auto-reset event and adds one to the caller's ownership of a mutex, so the number
// and order of waits in a case are part of its answer.
Outcome<DWORD> Wait(HANDLE h, DWORD ms = 0) {
    return Call([&] { return WaitForSingleObject(h, ms); });
}

Outcome<BOOL> Set(HANDLE h) {
    return Call([&] { return SetEvent(h); });
}

Outcome<BOOL> Reset(HANDLE h) {
    return Call([&] { return ResetEvent(h); });
}

// `owned` counts when this call creates the mutex. On a mutex that already exists the system
// ignores it, which MutexCreateExisting asks about.
Outcome<HANDLE> CreateMx(const char* name, BOOL owned = FALSE) {
    return Call([&] { return CreateMutexA(nullptr, owned, name); });
}

Outcome<HANDLE> OpenMx(const char* name, DWORD access = MUTEX_ALL_ACCESS) {
    return Call([&] { return OpenMutexA(access, FALSE, name); });
}

Outcome<BOOL> Release(HANDLE h) {
    return Call([&] { return ReleaseMutex(h); });
}

using win32::testing::OnOtherThread;

// For handles that a case closes as part of its question. Such a handle must not also go to a
// Scope, which would close the same value a second time.
Outcome<BOOL> Close(HANDLE h) {
    return Call([&] { return CloseHandle(h); });
}

Outcome<BOOL> Unmap(LPCVOID p) {
    return Call([&] { return UnmapViewOfFile(p); });
}

// A call that fails without setting a code prints as err=1515870810, the decimal form of kStale.
// The cast settles which to_string overload is used, whatever integer type DWORD is on the
// platform.
std::string ErrText(DWORD error) {
    return "err=" + std::to_string(static_cast<unsigned long>(error));
}

std::string Hex(unsigned long value) {
    // Enough for a 64-bit unsigned long: "0x", sixteen digits and the NUL take 19 bytes.
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%lx", value);
    return buf;
}

// An open: the handle alone, or NULL with the code.
std::string Text(const Outcome<HANDLE>& r) {
    return r.value != nullptr ? "handle" : "NULL " + ErrText(r.error);
}

// A create: the code matters on success too (0 for a fresh object, 183 for an
// existing one).
std::string CreatedText(const Outcome<HANDLE>& r) {
    return (r.value != nullptr ? "handle " : "NULL ") + ErrText(r.error);
}

// On success the code is dropped, because a call that works may leave the last error alone. The
// separate overload also keeps meanings apart: a zero BOOL prints as FALSE with its code, while a
// zero wait result prints as 0x0.
std::string Text(const Outcome<BOOL>& r) {
    return r.value ? "TRUE" : "FALSE " + ErrText(r.error);
}

// WAIT_FAILED is the one wait result with a last error worth printing. Otherwise the value is the
// answer: 0x0 for signalled, 0x80 for an abandoned mutex, 0x102 for a timeout.
std::string Text(const Outcome<DWORD>& r) {
    if (r.value == WAIT_FAILED) {
        return "WAIT_FAILED " + ErrText(r.error);
    }
    return Hex(static_cast<unsigned long>(r.value));
}

// Says that there is a view but not where, since the address differs from run to run.
std::string ViewText(const Outcome<char*>& r) {
    return r.value != nullptr ? "view" : "NULL " + ErrText(r.error);
}

// Closes the handles and unmaps the views of one case when it ends.
class Scope {
  public:
    Scope() = default;
    // A copy would hold the same handles and views, and both destructors would release them.
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    // Runs after the case's return value has been built, so the clean-up cannot affect an answer.
    // It calls the API directly and ignores the results. Views go first, then handles, each in the
    // order they were kept.
    ~Scope() {
        for (char* view : views_) {
            UnmapViewOfFile(view);
        }
        for (HANDLE h : handles_) {
            CloseHandle(h);
        }
    }
    // Takes failures too and stores nothing for them, so a case can wrap a call without checking
    // it first. The argument itself is returned by reference: with a temporary that reference ends
    // with the full expression, so callers copy the result with `auto`.
    const Outcome<HANDLE>& Keep(const Outcome<HANDLE>& r) {
        if (r.value != nullptr) {
            handles_.push_back(r.value);
        }
        return r;
    }
    // Chosen for Outcome<char*>, which sends the pointer to the list that is unmapped rather than
    // closed.
    const Outcome<char*>& Keep(const Outcome<char*>& r) {
        if (r.value != nullptr) {
            views_.push_back(r.value);
        }
        return r;
    }

  private:
    std::vector<HANDLE> handles_;
    std::vector<char*> views_;
};

// The bytes of a view up to the first NUL, quoted; "(no view)" for NULL.
std::string ViewString(const char* view) {
    // Lets a case whose mapping failed still finish its line, with this text in place of the
    // content.
    if (view == nullptr) {
        return "(no view)";
    }
    std::string out = "\"";
    // Reads as far as the first NUL, so the view has to hold one. The sections used here start
    // zero-filled, and Put writes the NUL along with its text.
    out += view;
    out += '"';
    return out;
}

// Copies the text with its NUL, so a shorter text ends properly over a longer one. A null view is
// skipped, and the failed map then shows in the printed answer instead of as a crash. There is no
// bound here: the caller picks a text that fits the view.
void Put(char* view, const char* text) {
    if (view != nullptr) {
        std::memcpy(view, text, std::strlen(text) + 1);
    }
}

// Turns an address into a distance, which is the same on both platforms where the address is not.
// A region that begins a page before the view would print as "view-4096".
std::string Offset(LPCVOID p, LPCVOID view) {
    auto diff = reinterpret_cast<const char*>(p) - reinterpret_cast<const char*>(view);
    return diff >= 0 ? "view+" + std::to_string(diff) : "view-" + std::to_string(-diff);
}

// VirtualQuery at `offset` bytes into `view`, every address as an offset from
// the view's start.
std::string QueryText(const char* view, size_t offset) {
    // Has to come before the offset is added, since a null pointer gives no address to query.
    if (view == nullptr) {
        return "(no view)";
    }
    const char* p = view + offset;
    MEMORY_BASIC_INFORMATION info;
    // A field that the call reports as filled but did not set then shows as a run of a5 digits,
    // not as a believable zero.
    std::memset(&info, 0xA5, sizeof info);
    auto r = Call([&] { return VirtualQuery(p, &info, sizeof info); });
    // Success means the full structure size was returned. With anything else the fields are not
    // printed, only the returned count and the error.
    if (r.value != sizeof info) {
        return "ret=" + std::to_string(r.value) + " " + ErrText(r.error);
    }
    // BaseAddress is the start of the page that holds `p`, not `p` itself, so a query at offset 99
    // still says base=view+0. RegionSize counts from that base, so it shrinks as the queried page
    // moves towards the end of the view.
    return "base=" + Offset(info.BaseAddress, view) +
           " alloc=" + Offset(info.AllocationBase, view) +
           " alloc-protect=" + Hex(info.AllocationProtect) +
           " size=" + std::to_string(info.RegionSize) + " state=" + Hex(info.State) +
           " protect=" + Hex(info.Protect) + " type=" + Hex(info.Type);
}

// The Protect that VirtualQuery gives for the start of `view`.
unsigned long Protection(const char* view) {
    MEMORY_BASIC_INFORMATION info{};
    // Zero is none of the PAGE_ values, so a failed query cannot be taken for a protection.
    if (VirtualQuery(view, &info, sizeof info) != sizeof info) {
        return 0;
    }
    return static_cast<unsigned long>(info.Protect);
}

// The RegionSize that VirtualQuery gives for the start of `view`.
std::string RegionSize(const char* view) {
    MEMORY_BASIC_INFORMATION info{};
    if (VirtualQuery(view, &info, sizeof info) != sizeof info) {
        return "(query failed)";
    }
    return std::to_string(info.RegionSize);
}

// ---------------------------------------------------------------------------
// Names. Each row is tried as an event and as a file mapping: open, then
// create (and reopen what was created), both kinds in turn.

struct NameRow {
    // Printed in place of the name, which carries the run's prefix and would make the lines of two
    // runs differ.
    std::string label;
    std::string name;
    bool create;  // false for literal names shared by every run: only opened
};

// Both opens come before either create, so they ask about a name that this row has not yet given
// to an object. The rest of the line then depends on whether the system accepts the name for a new
// object of each kind.
std::string NameAnswers(const NameRow& row) {
    const char* name = row.name.c_str();
    std::string out = "open-event=" + Text(OpenEv(name));
    out += " open-mapping=" + Text(OpenMap(name));
    if (row.create) {
        {
            // A scope for each kind, so that the event is closed before the mapping is created
            // under the same name. Events and mappings share one set of names, and a live event
            // would make the mapping's create fail for its kind and hide what the name itself
            // does.
            Scope scope;
            auto made = scope.Keep(CreateEv(name));
            out += " create-event=" + CreatedText(made);
            // After a refused create there is nothing to reopen, so the line ends its part there.
            if (made.value != nullptr) {
                out += " reopen=" + Text(scope.Keep(OpenEv(name)));
            }
        }
        {
            Scope scope;
            auto made = scope.Keep(CreateMap(name));
            out += " create-mapping=" + CreatedText(made);
            if (made.value != nullptr) {
                out += " reopen=" + Text(scope.Keep(OpenMap(name)));
            }
        }
    }
    return out;
}

// Built when called and not as a constant table, because Named needs the prefix that main sets at
// run time. Rows that must reach the system unprefixed are written as literals.
std::vector<NameRow> NameRows() {
    std::vector<NameRow> rows = {
        {"missing", Named("{}missing"), true},
        {"session1", Named("Session\\1\\{}s1"), true},
        {"local", Named("Local\\{}local"), true},
        {"global", Named("Global\\{}global"), true},
        {"session0", Named("Session\\0\\{}s0"), true},
        {"session9", Named("Session\\9\\{}s9"), true},
        {"session-x", Named("Session\\x\\{}sx"), true},
        {"session-01", Named("Session\\01\\{}s01"), true},
        {"session-no-number", Named("Session\\\\{}sn"), true},
        {"session-no-leaf-separator", "Session\\1", false},
        {"inner-backslash", Named("{}a\\b"), true},
        {"local-inner-backslash", Named("Local\\{}a\\b"), true},
        {"global-inner-backslash", Named("Global\\{}a\\b"), true},
        {"trailing-backslash", Named("{}tb\\"), true},
        {"leading-backslash", Named("\\{}lb"), true},
        {"lower-local", Named("local\\{}x"), true},
        {"upper-local", Named("LOCAL\\{}x"), true},
        {"lower-global", Named("global\\{}x"), true},
        {"lower-session", Named("session\\1\\{}x"), true},
        {"session1-empty", "Session\\1\\", false},
        {"local-empty", "Local\\", false},
        {"global-empty", "Global\\", false},
        {"bare-local", "Local", false},
        {"bare-global", "Global", false},
        {"bare-session", "Session", false},
        {"empty", "", true},
        {"slash", Named("{}a/b"), true},
        {"dots", Named("../../{}etc/passwd"), true},
        {"dots-literal", "../../etc/passwd", false},
        {"dots-deep-literal", "../../../../../../../../../../etc/passwd", false},
        {"dot-literal", ".", false},
        {"dotdot-literal", "..", false},
        {"absolute-literal", "/etc/passwd", false},
        {"percent", Named("{}%2e%2e%2f"), true},
        {"space", Named("{}a b"), true},
        {"colon", Named("{}a:b"), true},
        {"wildcards", Named("{}a*b?"), true},
        {"high-bytes", Named("{}\xe9t\xe9"), true},
        {"control-bytes", Named("{}\x01\x1f\x7f"), true},
    };
    // Lengths around MAX_PATH (260 with the NUL), bare and with the prefix of
    // the client's names.
    for (size_t total : {255u, 259u, 260u, 261u, 400u}) {
        // The total counts the "Session\1\" head as well, so the same five lengths are tried for
        // the whole name in both spellings.
        for (const char* head : {"", "Session\\1\\"}) {
            std::string name = head + g_prefix;
            // Fills up with "n" to the exact total. With the prefix "cf12-" and the ten-character
            // session head, 15 characters are taken, and a total of 260 adds 245 more.
            name.resize(total, 'n');
            rows.push_back(
                {std::string(*head ? "length-session1-" : "length-bare-") + std::to_string(total),
                 name, true});
        }
    }
    return rows;
}

// ---------------------------------------------------------------------------
// Semantics, one function per case.

std::string SameObjectSession1LocalBare() {
    // Three spellings of one name, which meet in one object when the process runs in session 1. A
    // signal proves it better than a successful open: it is set through one handle and must be
    // found through another.
    Scope s;
    auto made = s.Keep(CreateEv(Named("Session\\1\\{}same").c_str()));
    auto local = s.Keep(OpenEv(Named("Local\\{}same").c_str()));
    auto bare = s.Keep(OpenEv(Named("{}same").c_str()));
    std::string out =
        "create=" + CreatedText(made) + " open-local=" + Text(local) + " open-bare=" + Text(bare);
    out += " set-via-local=" + Text(Set(local.value));
    // The event is auto-reset, so if the handles share one object this wait takes the signal (0x0)
    // and the next, through the first handle, times out (0x102). Two separate objects would not
    // give that pair.
    out += " wait-via-bare=" + Text(Wait(bare.value));
    out += " wait-via-session1=" + Text(Wait(made.value));
    // On an existing object a create still returns a handle, with code 183 to tell it from a fresh
    // one.
    auto again = s.Keep(CreateEv(Named("Local\\{}same").c_str()));
    out += " create-local=" + CreatedText(again);
    return out;
}

std::string GlobalIsDistinct() {
    Scope s;
    // Created signalled, while the bare event further down starts unset. The different states are
    // what tell the two objects apart.
    auto global = s.Keep(CreateEv(Named("Global\\{}g").c_str(), FALSE, TRUE));
    std::string out = "create-global=" + CreatedText(global);
    out += " open-bare=" + Text(OpenEv(Named("{}g").c_str()));
    out += " open-session1=" + Text(OpenEv(Named("Session\\1\\{}g").c_str()));
    out += " open-session0=" + Text(s.Keep(OpenEv(Named("Session\\0\\{}g").c_str())));
    // If the names are distinct, the bare event times out (0x102) and the global one still has its
    // signal (0x0). The bare wait goes first: on a shared object it would take the signal and swap
    // the two answers.
    auto local = s.Keep(CreateEv(Named("{}g").c_str()));
    out += " create-bare=" + CreatedText(local);
    out += " wait-bare=" + Text(Wait(local.value));
    out += " wait-global=" + Text(Wait(global.value));
    return out;
}

// Events and mappings draw on one set of names, so a name held by one kind is refused to the other
// for opens and creates alike. Both objects stay in the scope to keep their names taken until the
// last question.
std::string KindMismatch() {
    Scope s;
    const std::string ev = Named("{}kind-event");
    const std::string map = Named("{}kind-mapping");
    s.Keep(CreateEv(ev.c_str()));
    s.Keep(CreateMap(map.c_str()));
    std::string out = "open-event-as-mapping=" + Text(s.Keep(OpenMap(ev.c_str())));
    out += " open-mapping-as-event=" + Text(s.Keep(OpenEv(map.c_str())));
    out += " create-mapping-on-event=" + CreatedText(s.Keep(CreateMap(ev.c_str())));
    out += " create-event-on-mapping=" + CreatedText(s.Keep(CreateEv(map.c_str())));
    return out;
}

std::string CreateExistingEvent() {
    Scope s;
    const std::string name = Named("{}existing-event");
    auto first = s.Keep(CreateEv(name.c_str()));
    auto second = s.Keep(CreateEv(name.c_str()));
    std::string out = "first=" + CreatedText(first) + " second=" + CreatedText(second);
    // Setting through one handle and waiting through the other shows that the second create
    // reached the first object and did not merely report 183.
    out += " set-via-second=" + Text(Set(second.value));
    out += " wait-via-first=" + Text(Wait(first.value));
    // A create that finds the object keeps its reset mode and state.
    auto third = s.Keep(CreateEv(name.c_str(), TRUE, TRUE));
    out += " create-manual-signalled=" + CreatedText(third);
    // With mode and state kept, this wait times out although the create asked for a signalled
    // event. After the set, one wait succeeds and the next times out: 0x102, 0x0, 0x102. A
    // manual-reset event would answer 0x0 to all three.
    out += " wait=" + Text(Wait(third.value));
    out += " set=" + Text(Set(third.value));
    out += " wait=" + Text(Wait(third.value));
    out += " wait=" + Text(Wait(third.value));
    return out;
}

std::string CreateExistingMapping() {
    Scope s;
    const std::string name = Named("{}existing-mapping");
    auto first = s.Keep(CreateMap(name.c_str()));
    auto second = s.Keep(CreateMap(name.c_str()));
    std::string out = "first=" + CreatedText(first) + " second=" + CreatedText(second);
    auto v1 = s.Keep(Map(first.value));
    auto v2 = s.Keep(Map(second.value));
    Put(v1.value, "written via first");
    out += " read-via-second=" + ViewString(v2.value);
    // An existing section keeps its size whatever a later create asks for. Made with 100 bytes it
    // fills one page, so the view should report 4096 bytes and not the 8192 requested here.
    auto larger = s.Keep(CreateMap(name.c_str(), 8192));
    out += " create-larger=" + CreatedText(larger);
    auto v3 = s.Keep(Map(larger.value));
    out += " larger-view=" + ViewText(v3) + " " + QueryText(v3.value, 0);
    return out;
}

// An event holds a state and not a count: the second set finds it already signalled and adds
// nothing. One wait succeeds (0x0) and the next times out (0x102).
std::string AutoResetSetTwice() {
    Scope s;
    auto ev = s.Keep(CreateEv(Named("{}auto").c_str()));
    std::string out = "set=" + Text(Set(ev.value));
    out += " set=" + Text(Set(ev.value));
    out += " wait=" + Text(Wait(ev.value));
    out += " wait=" + Text(Wait(ev.value));
    return out;
}

std::string AutoResetInitiallySignalled() {
    Scope s;
    auto ev = s.Keep(CreateEv(Named("{}auto-initial").c_str(), FALSE, TRUE));
    std::string out = "wait=" + Text(Wait(ev.value));
    out += " wait=" + Text(Wait(ev.value));
    return out;
}

std::string AutoResetReset() {
    Scope s;
    auto ev = s.Keep(CreateEv(Named("{}auto-reset").c_str()));
    std::string out = "set=" + Text(Set(ev.value));
    out += " reset=" + Text(Reset(ev.value));
    out += " wait=" + Text(Wait(ev.value));
    // Resetting an event that is already unset is asked separately, since it has no state to
    // change and yet must give an answer.
    out += " reset-unset=" + Text(Reset(ev.value));
    return out;
}

// The state belongs to the event and not to a handle. Waits through either handle leave the signal
// standing, until a reset through one handle ends it for both.
std::string ManualReset() {
    Scope s;
    const std::string name = Named("{}manual");
    auto owner = s.Keep(CreateEv(name.c_str(), TRUE, FALSE));
    auto other = s.Keep(OpenEv(name.c_str()));
    std::string out = "wait-unset=" + Text(Wait(owner.value));
    out += " set=" + Text(Set(owner.value));
    out += " wait=" + Text(Wait(owner.value));
    out += " wait-other=" + Text(Wait(other.value));
    out += " wait=" + Text(Wait(owner.value));
    out += " reset-via-other=" + Text(Reset(other.value));
    out += " wait=" + Text(Wait(owner.value));
    out += " wait-other=" + Text(Wait(other.value));
    return out;
}

std::string ManualResetInitiallySignalled() {
    Scope s;
    auto ev = s.Keep(CreateEv(Named("{}manual-initial").c_str(), TRUE, TRUE));
    std::string out = "wait=" + Text(Wait(ev.value));
    out += " wait=" + Text(Wait(ev.value));
    return out;
}

std::string WaitTimesOut() {
    Scope s;
    auto ev = s.Keep(CreateEv(Named("{}timeout").c_str()));
    // The result alone is printed, not the time taken, which would differ from run to run.
    return "wait-20ms=" + Text(Wait(ev.value, 20));
}

std::string WaitNull() {
    return "wait=" + Text(Wait(nullptr));
}

// Uses the handle's value on purpose after it has been closed. Nothing may be created or opened
// between these calls: a new object could be given the same value and would answer in place of the
// closed one. For the same reason the handle is not given to a Scope.
std::string ClosedHandle() {
    auto ev = CreateEv(Named("{}closed").c_str());
    std::string out = "close=" + Text(Close(ev.value));
    out += " wait=" + Text(Wait(ev.value));
    out += " set=" + Text(Set(ev.value));
    out += " close-again=" + Text(Close(ev.value));
    return out;
}

std::string CloseNull() {
    return "close=" + Text(Close(nullptr));
}

std::string WaitOnMapping() {
    Scope s;
    auto map = s.Keep(CreateMap(Named("{}wait-mapping").c_str()));
    std::string out = "wait-created=" + Text(Wait(map.value));
    auto opened = s.Keep(OpenMap(Named("{}wait-mapping").c_str(), FILE_MAP_ALL_ACCESS));
    out += " wait-opened-all-access=" + Text(Wait(opened.value));
    return out;
}

// Rights go with the handle and not with the event. Through this handle the set and the reset are
// refused, and the wait after them shows that the refusal had no effect: it times out until the
// owner's handle sets the event.
std::string EventSynchronizeOnly() {
    Scope s;
    const std::string name = Named("{}sync-only");
    auto owner = s.Keep(CreateEv(name.c_str()));
    auto limited = s.Keep(OpenEv(name.c_str(), SYNCHRONIZE));
    std::string out = "open=" + Text(limited);
    out += " set=" + Text(Set(limited.value));
    out += " reset=" + Text(Reset(limited.value));
    out += " wait=" + Text(Wait(limited.value));
    out += " set-via-owner=" + Text(Set(owner.value));
    out += " wait=" + Text(Wait(limited.value));
    return out;
}

// The reverse of the case above: this handle may set but not wait. Its failed wait must leave the
// signal in place, so the wait through the owner's handle still finds it.
std::string EventModifyOnly() {
    Scope s;
    const std::string name = Named("{}modify-only");
    auto owner = s.Keep(CreateEv(name.c_str()));
    auto limited = s.Keep(OpenEv(name.c_str(), EVENT_MODIFY_STATE));
    std::string out = "open=" + Text(limited);
    out += " set=" + Text(Set(limited.value));
    out += " wait=" + Text(Wait(limited.value));
    out += " wait-via-owner=" + Text(Wait(owner.value));
    return out;
}

std::string EventCallsOnNull() {
    std::string out = "set=" + Text(Set(nullptr));
    out += " reset=" + Text(Reset(nullptr));
    return out;
}

std::string EventCallsOnMapping() {
    Scope s;
    auto map = s.Keep(CreateMap(Named("{}event-calls-mapping").c_str()));
    std::string out = "set=" + Text(Set(map.value));
    out += " reset=" + Text(Reset(map.value));
    return out;
}

std::string MapEventHandle() {
    Scope s;
    auto ev = s.Keep(CreateEv(Named("{}map-event").c_str()));
    return "map=" + ViewText(s.Keep(Map(ev.value)));
}

std::string MapNull() {
    Scope s;
    return "map=" + ViewText(s.Keep(Map(nullptr)));
}

// Views of a mapping through a handle opened with one right alone: each try in turn, with the
// view's state where `query` is set.
struct ViewTry {
    // Also the end marker: a row with fewer than three tries leaves the rest as `{}`, whose label
    // is null, and the loop in MapOnlyHandle stops there.
    const char* label;  // NULL: no more tries
    DWORD access;
    bool query;
};

// One mapping, opened with `rights` alone, and the views then asked of that handle. `leaf` follows
// the prefix in the object's name, so it must differ from the names used by other cases.
struct OnlyHandle {
    const char* leaf;
    DWORD rights;
    ViewTry tries[3];
};

// The case table picks rows by number, MapOnlyHandle<0> to MapOnlyHandle<2>. Moving a row here
// would print its answers under another case's name.
constexpr OnlyHandle kOnlyHandles[] = {
    {"read-handle",
     FILE_MAP_READ,
     {{"map-write", FILE_MAP_WRITE, false},
      {"map-read-write", kReadWrite, false},
      {"map-read", FILE_MAP_READ, true}}},
    {"write-handle",
     FILE_MAP_WRITE,
     {{"map-read", FILE_MAP_READ, false}, {"map-write", FILE_MAP_WRITE, true}, {}}},
    {"query-handle",
     SECTION_QUERY,
     {{"map-read", FILE_MAP_READ, false},
      {"map-copy", FILE_MAP_COPY, false},
      {"map-write", FILE_MAP_WRITE, false}}},
};

// The row is a template argument because the case table stores functions that take no arguments,
// so each row needs a function of its own.
template <size_t Row>
std::string MapOnlyHandle() {
    const OnlyHandle& row = kOnlyHandles[Row];
    Scope s;
    const std::string name = Named(std::string("{}") + row.leaf);
    s.Keep(CreateMap(name.c_str()));
    // The creator's handle, kept just above with its full rights, holds the object alive. What the
    // views show then depends on the rights of this second handle.
    auto h = s.Keep(OpenMap(name.c_str(), row.rights));
    std::string out = "open=" + Text(h);
    for (const ViewTry& view_try : row.tries) {
        if (view_try.label == nullptr) break;
        auto view = s.Keep(Map(h.value, view_try.access));
        out += std::string(" ") + view_try.label + "=" + ViewText(view);
        if (view_try.query) out += " " + QueryText(view.value, 0);
    }
    return out;
}

// " map-<access>=view state=.. protect=.. alloc-protect=.." for a view of `h`
// mapped with `access` (kept in `s`), or the code of the failure. Appended piece
// by piece: mingw's GCC warns wrongly on "text" + std::string here.
std::string MapAnswer(Scope& s, HANDLE h, DWORD access) {
    auto view = s.Keep(Map(h, access));
    std::string out = " map-";
    out += Hex(access);
    out += '=';
    out += ViewText(view);
    if (view.value != nullptr) {
        // Starts zeroed and the result of the query goes unchecked, so a failed query would print
        // as 0x0 in the three fields.
        MEMORY_BASIC_INFORMATION info{};
        VirtualQuery(view.value, &info, sizeof info);
        out += " state=";
        out += Hex(info.State);
        out += " protect=";
        out += Hex(info.Protect);
        out += " alloc-protect=";
        out += Hex(info.AllocationProtect);
    }
    return out;
}

// Section access masks on open. Exactly FILE_MAP_COPY (the value of
// SECTION_QUERY) is read access; SECTION_QUERY with anything but a map right
// maps nothing.
std::string OpenAccessMasks() {
    Scope s;
    const std::string name = Named("{}open-masks");
    // Held in the outer scope so that the name lasts through all the masks, while the handles of a
    // single mask go with `row`.
    s.Keep(CreateMap(name.c_str()));
    std::string out;
    for (DWORD access :
         {DWORD{FILE_MAP_COPY}, DWORD{SECTION_QUERY | READ_CONTROL},
          DWORD{SECTION_QUERY | FILE_MAP_EXECUTE}, DWORD{SECTION_QUERY | SECTION_MAP_EXECUTE},
          DWORD{SECTION_QUERY | SECTION_MAP_WRITE}, DWORD{SECTION_MAP_WRITE},
          DWORD{SECTION_MAP_EXECUTE}}) {
        // Closes this mask's handle and views before the next mask is tried. A failed open still
        // goes through the maps below, with a null handle, so that each mask prints the same set
        // of answers.
        Scope row;
        auto h = row.Keep(OpenMap(name.c_str(), access));
        if (!out.empty()) out += " | ";
        out += Hex(access);
        out += ": open=" + Text(h);
        for (DWORD map : {DWORD{FILE_MAP_READ}, DWORD{FILE_MAP_COPY}, DWORD{FILE_MAP_WRITE},
                          DWORD{0}, DWORD{0x29}}) {
            out += MapAnswer(row, h.value, map);
        }
    }
    return out;
}

// Views with execute and copy rights through the creator's handle, on a
// section of protection `Protect`: a copy view is exactly FILE_MAP_COPY, with
// or without FILE_MAP_EXECUTE; any other bit beside it leaves no access.
template <DWORD Protect>
std::string ExecuteCopyViews() {
    Scope s;
    auto h = s.Keep(CreateMap(nullptr, 100, Protect));
    std::string out = "create=" + CreatedText(h);
    // These are the eight combinations of the bits 0x01, 0x08 and 0x20, from none of them to all
    // three, so the rule above is tried in full for each protection. A new bit would double the
    // list.
    for (DWORD map : {DWORD{0x01}, DWORD{0x08}, DWORD{0x09}, DWORD{0x20}, DWORD{0x21}, DWORD{0x28},
                      DWORD{0x29}, DWORD{0}}) {
        out += MapAnswer(s, h.value, map);
    }
    return out;
}

// A view of a section whose pages are reserved, not committed.
std::string ReservedSectionView() {
    // The views are queried but not read or written, since touching a page that is reserved and
    // not committed is an access violation. Query results show a reserved page as state 0x2000 and
    // a committed one as 0x1000.
    Scope s;
    const std::string name = Named("{}reserved");
    auto h = s.Keep(CreateMap(name.c_str(), 5000, PAGE_READWRITE | SEC_RESERVE));
    std::string out = "create=" + CreatedText(h);
    auto view = s.Keep(Map(h.value, FILE_MAP_WRITE));
    out += " map-write=" + ViewText(view) + " at-0: " + QueryText(view.value, 0);
    // 5000 bytes take two pages, so offset 4096 is the start of the second and still inside the
    // view.
    out += " at-4096: " + QueryText(view.value, 4096);
    auto read = s.Keep(Map(h.value, FILE_MAP_READ));
    out += " map-read=" + ViewText(read) + " " + QueryText(read.value, 0);
    // The same kind of section with its pages committed, as the contrast to the reserved one. It
    // is unnamed, so it cannot meet the section whose name is used again below.
    auto committed = s.Keep(CreateMap(nullptr, 100, PAGE_READWRITE | SEC_COMMIT));
    auto cview = s.Keep(Map(committed.value, FILE_MAP_WRITE));
    out += " commit: " + QueryText(cview.value, 0);
    // A create that finds the section keeps its flags.
    auto again = s.Keep(CreateMap(name.c_str(), 5000, PAGE_READWRITE | SEC_COMMIT));
    out += " create-again-committed=" + CreatedText(again);
    auto aview = s.Keep(Map(again.value, FILE_MAP_WRITE));
    out += " " + QueryText(aview.value, 0);
    return out;
}

// SEC_IMAGE needs an executable file; on a pagefile section it is refused.
std::string ImageSectionWithoutFile() {
    Scope s;
    std::string out;
    for (DWORD flags :
         {DWORD{SEC_IMAGE}, DWORD{SEC_IMAGE | SEC_RESERVE}, DWORD{SEC_IMAGE | SEC_COMMIT},
          DWORD{SEC_IMAGE | SEC_COMMIT | SEC_RESERVE}}) {
        if (!out.empty()) out += " ";
        const std::string unnamed =
            CreatedText(s.Keep(CreateMap(nullptr, 100, PAGE_READONLY | flags)));
        // The name can be the same in each round because a refused create leaves no object behind.
        // Named and unnamed are both asked, as a name could bring a different check first.
        const std::string named =
            CreatedText(s.Keep(CreateMap(Named("{}image").c_str(), 100, PAGE_READWRITE | flags)));
        out += Hex(flags) + "=" + unnamed + "," + named;
    }
    return out;
}

std::string ReadOnlyMapping() {
    Scope s;
    const std::string name = Named("{}readonly-mapping");
    auto h = s.Keep(CreateMap(name.c_str(), 100, PAGE_READONLY));
    std::string out = "create=" + CreatedText(h);
    // A refusal is the likely answer here, as the section's protection has no write access. The
    // read view that follows shows that the refusal left the handle usable.
    out += " map-read-write=" + ViewText(s.Keep(Map(h.value, kReadWrite)));
    auto view = s.Keep(Map(h.value, FILE_MAP_READ));
    out += " map-read=" + ViewText(view) + " " + QueryText(view.value, 0);
    return out;
}

// The client's steps on a mapping its creator made read-only: open for read
// and write, map for read and write.
std::string ReadOnlyMappingOpenedForWrite() {
    // Each step runs on whatever the one before gave, even a null handle, so the line has the same
    // parts wherever the first refusal falls. The protections are printed because a view that is
    // granted may still allow less than was asked.
    Scope s;
    const std::string name = Named("{}readonly-opened");
    s.Keep(CreateMap(name.c_str(), 100, PAGE_READONLY));
    auto h = s.Keep(OpenMap(name.c_str()));
    std::string out = "open-read-write=" + Text(h);
    auto view = s.Keep(Map(h.value, kReadWrite));
    out += " map-read-write=" + ViewText(view);
    if (view.value != nullptr) {
        out += " protect=" + Hex(Protection(view.value));
    }
    auto read = s.Keep(Map(h.value, FILE_MAP_READ));
    out += " map-read=" + ViewText(read);
    if (read.value != nullptr) {
        out += " protect=" + Hex(Protection(read.value));
    }
    return out;
}

std::string WholeViewOneHundredBytes() {
    Scope s;
    auto h = s.Keep(CreateMap(Named("{}whole-100").c_str(), 100));
    auto view = s.Keep(Map(h.value));
    std::string out = "map=" + ViewText(view);
    // A section of 100 bytes is rounded up to a whole page. The first byte, the last byte asked
    // for and the last byte of the page all lie in one region, so with 4096-byte pages the three
    // queries should agree on base=view+0 and size=4096.
    out += " at-0: " + QueryText(view.value, 0);
    out += " at-99: " + QueryText(view.value, 99);
    out += " at-4095: " + QueryText(view.value, 4095);
    return out;
}

std::string WholeViewTwoPages() {
    Scope s;
    auto h = s.Keep(CreateMap(Named("{}whole-5000").c_str(), 5000));
    auto view = s.Keep(Map(h.value));
    std::string out = "map=" + ViewText(view);
    // 5000 bytes round up to 8192. From offset 0 the region covers both pages; from 4096 the base
    // moves to view+4096 and 4096 bytes are left.
    out += " at-0: " + QueryText(view.value, 0);
    out += " at-4096: " + QueryText(view.value, 4096);
    return out;
}

std::string ViewLengths() {
    Scope s;
    auto h = s.Keep(CreateMap(Named("{}lengths").c_str(), 100));
    std::string out;
    // The lengths lie on either side of two limits: the 100 bytes asked for (100 and 101) and the
    // page the section is rounded up to (4096 and 4097). They show which of the two limits the
    // system holds a view to.
    for (SIZE_T length : {SIZE_T{1}, SIZE_T{100}, SIZE_T{101}, SIZE_T{4096}, SIZE_T{4097}}) {
        auto view = s.Keep(Map(h.value, kReadWrite, 0, length));
        out += out.empty() ? "length-" : " length-";
        out += std::to_string(length) + "=" + ViewText(view);
        if (view.value != nullptr) {
            out += " size=" + RegionSize(view.value);
        }
    }
    return out;
}

std::string ViewOffsets() {
    Scope s;
    auto small = s.Keep(CreateMap(Named("{}offsets-small").c_str(), 100));
    auto big = s.Keep(CreateMap(Named("{}offsets-big").c_str(), 3 * 65536));
    // An offset has to be a multiple of the 64K allocation granularity. 4096 is the start of a
    // page but not such a multiple, so it tests that rule alone, well inside the big section.
    std::string out = "unaligned=" + ViewText(s.Keep(Map(big.value, kReadWrite, 4096)));
    out += " beyond-end=" + ViewText(s.Keep(Map(small.value, kReadWrite, 65536)));
    auto whole = s.Keep(Map(big.value));
    auto tail = s.Keep(Map(big.value, kReadWrite, 65536));
    // The null check comes before the addition. The text goes in at 65536 through the whole view
    // and should come out at the very start of `tail`, whose region is the remaining 196608 -
    // 65536 = 131072 bytes.
    Put(whole.value == nullptr ? nullptr : whole.value + 65536, "at 64K");
    out += " aligned=" + ViewText(tail) + " reads=" + ViewString(tail.value);
    if (tail.value != nullptr) {
        out += " size=" + RegionSize(tail.value);
    }
    return out;
}

std::string CreateMappingSizeZero() {
    Scope s;
    std::string out = "named=" + CreatedText(s.Keep(CreateMap(Named("{}size-0").c_str(), 0)));
    // Shows that the refused create left no object behind under its name.
    out += " then-open=" + Text(s.Keep(OpenMap(Named("{}size-0").c_str())));
    out += " unnamed=" + CreatedText(s.Keep(CreateMap(nullptr, 0)));
    return out;
}

// NULL is not INVALID_HANDLE_VALUE, so it does not ask for paging-file memory, although both look
// like "no file".
std::string CreateMappingNullFile() {
    Scope s;
    return "create=" + CreatedText(s.Keep(
                           CreateMap(Named("{}null-file").c_str(), 100, PAGE_READWRITE, nullptr)));
}

std::string ViewSharedBetweenHandles() {
    Scope s;
    const std::string name = Named("{}shared");
    auto a = s.Keep(CreateMap(name.c_str()));
    auto b = s.Keep(OpenMap(name.c_str()));
    auto va = s.Keep(Map(a.value));
    auto vb = s.Keep(Map(b.value));
    std::string out = "views=" + ViewText(va) + "," + ViewText(vb);
    // Views of one section share their bytes but not their addresses. The addresses are compared
    // and not printed, as they differ between runs.
    out += std::string(" distinct-addresses=") + (va.value != vb.value ? "yes" : "no");
    Put(va.value, "from a");
    out += " b-reads=" + ViewString(vb.value);
    Put(vb.value, "from b");
    out += " a-reads=" + ViewString(va.value);
    // A view made after both writes must show the latest text too: the content belongs to the
    // section and not to a view.
    auto again = s.Keep(Map(a.value));
    out += " second-view-of-a-reads=" + ViewString(again.value);
    return out;
}

std::string FreshMappingIsZeroed() {
    Scope s;
    auto h = s.Keep(CreateMap(Named("{}zeroed").c_str(), 5000));
    auto view = s.Keep(Map(h.value));
    if (view.value == nullptr) {
        return "map=" + ViewText(view);
    }
    size_t nonzero = 0;
    // Runs past the 5000 bytes asked for, to the end of the second page, because the rounded-up
    // tail is readable as well and must be zero like the rest. The early return above keeps the
    // loop off a null view.
    for (size_t i = 0; i < 8192; ++i) {
        nonzero += view.value[i] != 0 ? 1 : 0;
    }
    return "nonzero-bytes-in-8192=" + std::to_string(nonzero);
}

std::string Unmapping() {
    Scope s;
    // An address that is valid memory but was not returned by MapViewOfFile.
    int local = 0;
    std::string out = "unmap-stack=" + Text(Unmap(&local));
    out += " unmap-null=" + Text(Unmap(nullptr));
    auto h = s.Keep(CreateMap(Named("{}unmap").c_str()));
    // Not given to the scope, because the case unmaps it itself. A further unmap when the scope
    // ends could hit something mapped at that address in the meantime.
    auto view = Map(h.value);
    out += " unmap-view=" + Text(Unmap(view.value));
    out += " unmap-again=" + Text(Unmap(view.value));
    return out;
}

std::string UnnamedEvent() {
    Scope s;
    auto ev = s.Keep(CreateEv(nullptr));
    std::string out = "create=" + CreatedText(ev);
    out += " set=" + Text(Set(ev.value));
    out += " wait=" + Text(Wait(ev.value));
    out += " wait=" + Text(Wait(ev.value));
    auto other = s.Keep(CreateEv(nullptr));
    out += " second-create=" + CreatedText(other);
    // Without a name there is nothing to find an earlier event by, so the second create must give
    // a new object, with code 0 and a handle of its own.
    out += " second-distinct=" + std::string(other.value != ev.value ? "yes" : "no");
    return out;
}

std::string UnnamedMapping() {
    Scope s;
    auto h = s.Keep(CreateMap(nullptr));
    std::string out = "create=" + CreatedText(h);
    auto v1 = s.Keep(Map(h.value));
    auto v2 = s.Keep(Map(h.value));
    Put(v1.value, "unnamed");
    out += " second-view-reads=" + ViewString(v2.value);
    return out;
}

std::string OpenNullName() {
    Scope s;
    std::string out = "open-event=" + Text(s.Keep(OpenEv(nullptr)));
    out += " open-mapping=" + Text(s.Keep(OpenMap(nullptr)));
    return out;
}

// The first event is closed by hand, which leaves its name without a handle. The open must then
// fail and the second create must report 0 and not 183.
std::string CloseFreesName() {
    const std::string name = Named("{}freed");
    auto ev = CreateEv(name.c_str());
    std::string out = "create=" + CreatedText(ev);
    out += " close=" + Text(Close(ev.value));
    out += " open=" + Text(OpenEv(name.c_str()));
    Scope s;
    out += " create-again=" + CreatedText(s.Keep(CreateEv(name.c_str())));
    return out;
}

// The handle is closed early and so stays out of the scope; the view stays in it to the end. The
// memory must last as long as the view.
std::string ViewOutlivesHandle() {
    Scope s;
    const std::string name = Named("{}outlive");
    auto h = CreateMap(name.c_str());
    auto view = s.Keep(Map(h.value));
    Put(view.value, "kept");
    std::string out = "close=" + Text(Close(h.value));
    out += " view-reads=" + ViewString(view.value);
    Put(view.value, "still writable");
    out += " after-write=" + ViewString(view.value);
    out += " open=" + Text(s.Keep(OpenMap(name.c_str())));
    // Asks whether the name went with the last handle even though a view still holds the old
    // memory. A fresh section reads as an empty text, while the old one would show "still
    // writable".
    auto fresh = s.Keep(CreateMap(name.c_str()));
    auto fresh_view = s.Keep(Map(fresh.value));
    out += " create-again=" + CreatedText(fresh) + " fresh-reads=" + ViewString(fresh_view.value);
    return out;
}

std::string EscapesDoNotCollide() {
    Scope s;
    s.Keep(CreateEv(Named("{}xA.b").c_str()));
    // In percent notation %41 is "A" and %2e is ".", so a layer that escapes names for storage
    // could confuse these literal names with the event's "xA.b". The last two names do the same
    // for a store that ignores case.
    std::string out = "percent-41=" + Text(s.Keep(OpenEv(Named("{}x%41.b").c_str())));
    out += " percent-2e=" + Text(s.Keep(OpenEv(Named("{}xA%2eb").c_str())));
    out += " case=" + Text(s.Keep(OpenEv(Named("{}xa.b").c_str())));
    out += " upper=" + Text(s.Keep(OpenEv(Named("{}XA.B").c_str())));
    return out;
}

std::string NameCaseSensitive() {
    Scope s;
    s.Keep(CreateEv(Named("{}PM").c_str()));
    s.Keep(CreateMap(Named("{}MAP").c_str()));
    std::string out = "event-pm=" + Text(s.Keep(OpenEv(Named("{}pm").c_str())));
    out += " event-PM=" + Text(s.Keep(OpenEv(Named("{}PM").c_str())));
    out += " mapping-map=" + Text(s.Keep(OpenMap(Named("{}map").c_str())));
    out += " local-lower=" + Text(s.Keep(OpenEv(Named("local\\{}PM").c_str())));
    // Created while "PM" is still open, so code 0 rather than 183 shows that the two spellings are
    // separate objects.
    out += " create-pm=" + CreatedText(s.Keep(CreateEv(Named("{}pm").c_str())));
    return out;
}

// ---------------------------------------------------------------------------
// Handoff: what SetEvent gives to threads already asleep on the event. Counts
// only, never timings: the pauses just let the threads fall asleep and wake.

std::string HandoffCount(const char* name, BOOL manual, int sleepers, int sets, bool reset) {
    // Puts `sleepers` threads to sleep on one event, sets it `sets` times, optionally resets it at
    // once, and reports how many threads woke and whether a signal is left. The threads capture
    // locals by reference, so past their start there must be no return before the joins.
    Scope s;
    auto ev = s.Keep(CreateEv(Named(name).c_str(), manual));
    if (ev.value == nullptr) {
        return "setup failed";
    }
    std::atomic<int> released{0};
    // Cleared before the clean-up sets at the end, so that threads woken just to finish are not
    // counted as released.
    std::atomic<bool> counting{true};
    std::vector<std::thread> threads;
    for (int i = 0; i < sleepers; ++i) {
        threads.emplace_back([&] {
            if (WaitForSingleObject(ev.value, kPeerTimeoutMs) == WAIT_OBJECT_0 && counting) {
                ++released;
            }
        });
    }
    // Time to fall asleep, generous for a loaded machine.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    std::string out;
    // Up to eight sets are printed one by one. The 64-set case gives one total instead, which
    // keeps its line short and still shows a failed set.
    if (sets <= 8) {
        for (int i = 0; i < sets; ++i) {
            out += (i == 0 ? "set=" : " set=") + Text(Set(ev.value));
        }
    } else {
        // A burst: the answers counted, not listed.
        int succeeded = 0;
        for (int i = 0; i < sets; ++i) {
            succeeded += Set(ev.value).value ? 1 : 0;
        }
        out += "sets=" + std::to_string(sets) + " succeeded=" + std::to_string(succeeded);
    }
    // The reset follows the sets directly, before the woken threads may have run. A release that a
    // set has given must stand all the same: an event that merely raised a flag for the threads to
    // look at later would lose it here.
    if (reset) {
        out += " reset=" + Text(Reset(ev.value));
    }
    // Wait for the releases the kernel gives (one per set, or every sleeper of a manual
    // event), then a while longer, for any extra one to show.
    const int given = manual ? sleepers : (sets < sleepers ? sets : sleepers);
    // With 4 sleepers, an auto-reset event gives 2 releases for 2 sets and 4 for 6 sets, while a
    // manual one gives 4 for a single set. The polling ends after about ten seconds, so a lost
    // release shows as a low count and not as a hang.
    for (int waited = 0; released.load() < given && waited < 10000; waited += 10) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    counting = false;
    out += " released=" + std::to_string(released.load());
    // Tells whether a signal is left over. With 4 sleepers and 6 sets, four sets go to the
    // threads, the fifth leaves the event signalled and the sixth adds nothing, so this wait gives
    // 0x0. With 4 sets it times out. It must come before the sets below.
    out += " wait=" + Text(Wait(ev.value));
    // Let the others go.
    for (int i = 0; i < sleepers; ++i) {
        // One set per sleeper, because an auto-reset event frees a single thread at a time.
        // Without them the joins would last until the sleepers' own 30-second timeout.
        SetEvent(ev.value);
    }
    for (std::thread& t : threads) {
        t.join();
    }
    return out;
}

// This and the functions after it fix the arguments of HandoffCount, since the case table takes
// functions without parameters. Each uses an event name of its own.
std::string HandoffAutoTwoSets() {
    return HandoffCount("{}handoff-auto-2", FALSE, 4, 2, false);
}

std::string HandoffAutoFourSets() {
    return HandoffCount("{}handoff-auto-4", FALSE, 4, 4, false);
}

std::string HandoffAutoSixSets() {
    return HandoffCount("{}handoff-auto-6", FALSE, 4, 6, false);
}

std::string HandoffAutoSetThenReset() {
    return HandoffCount("{}handoff-auto-reset", FALSE, 1, 1, true);
}

std::string HandoffManualSetThenReset() {
    return HandoffCount("{}handoff-manual-reset", TRUE, 4, 1, true);
}

std::string HandoffAutoManySets() {
    return HandoffCount("{}handoff-auto-64", FALSE, 64, 64, false);
}

std::string HandoffManualMany() {
    return HandoffCount("{}handoff-manual-64", TRUE, 64, 1, false);
}

// The order in which auto-reset sleepers are released, one set at a time, each set awaiting
// its release: the order they fell asleep in, also after an earlier set to another sleeper.
std::string ArrivalOrder(const char* name, bool earlier_set) {
    Scope s;
    auto ev = s.Keep(CreateEv(Named(name).c_str()));
    if (ev.value == nullptr) {
        return "setup failed";
    }
    const auto fall_asleep = std::chrono::milliseconds(300);  // generous for a loaded machine
    std::string out;
    // Gives the event a history: one thread has already slept on it and been released. It is
    // joined before the others start, so it cannot take one of their sets.
    if (earlier_set) {
        std::thread first([&] { WaitForSingleObject(ev.value, kPeerTimeoutMs); });
        std::this_thread::sleep_for(fall_asleep);
        out += "earlier-set=" + Text(Set(ev.value)) + " ";
        first.join();
    }
    std::mutex order_lock;
    std::string order;
    std::vector<std::thread> threads;
    // As a std::string this yields five letters; iterating over the bare literal would add its NUL
    // as a sixth sleeper.
    for (const char name_of_sleeper : std::string("ABCDE")) {
        // The letter is captured by value, as the loop variable is gone before the thread uses it.
        threads.emplace_back([&, name_of_sleeper] {
            if (WaitForSingleObject(ev.value, kPeerTimeoutMs) == WAIT_OBJECT_0) {
                std::lock_guard<std::mutex> lock(order_lock);
                order += name_of_sleeper;
            }
        });
        // Starts the threads far enough apart that they fall asleep in the order A to E. The
        // expected answer rests on this pause.
        std::this_thread::sleep_for(fall_asleep);
    }
    for (size_t i = 0; i < threads.size(); ++i) {
        SetEvent(ev.value);
        // Waits until the released thread has added its letter before the next set. Otherwise two
        // awake threads could race for `order_lock`, and the text would show who won that race and
        // not whom the event released. Gives up after some ten seconds per set.
        for (int waited = 0; waited < 10000; waited += 1) {
            {
                std::lock_guard<std::mutex> lock(order_lock);
                if (order.size() > i) {
                    break;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    for (std::thread& t : threads) {
        t.join();
    }
    return out + "order=" + order;
}

std::string ArrivalOrderFresh() {
    return ArrivalOrder("{}order-fresh", false);
}

std::string ArrivalOrderAfterASet() {
    return ArrivalOrder("{}order-after-set", true);
}

// ---------------------------------------------------------------------------
// Mutexes: ownership by threads, recursion, abandonment.

std::string MutexOwnedByCreator() {
    // Ownership is a count held by one thread. Creating it owned makes 1 and the wait makes 2, so
    // two releases succeed and the third fails. The last wait and release show that the failed one
    // did no harm.
    Scope s;
    auto m = s.Keep(CreateMx(Named("{}mutex-owned").c_str(), TRUE));
    std::string out = "create-owned=" + CreatedText(m);
    out += " wait=" + Text(Wait(m.value));
    out += " release=" + Text(Release(m.value));
    out += " release=" + Text(Release(m.value));
    out += " release=" + Text(Release(m.value));
    out += " wait=" + Text(Wait(m.value));
    out += " release=" + Text(Release(m.value));
    return out;
}

std::string MutexCreateExisting() {
    Scope s;
    const std::string name = Named("{}mutex-existing");
    auto first = s.Keep(CreateMx(name.c_str()));
    // Asks for ownership of a mutex that already exists, which the system ignores, so the release
    // right after must fail.
    auto second = s.Keep(CreateMx(name.c_str(), TRUE));
    std::string out = "first=" + CreatedText(first) + " second-owned=" + CreatedText(second);
    out += " release-via-second=" + Text(Release(second.value));
    out += " wait-via-first=" + Text(Wait(first.value));
    // The thread took the mutex through the first handle and gives it back through the second:
    // ownership goes by thread and object, not by handle. The release after that finds nothing
    // left to release.
    out += " release-via-second=" + Text(Release(second.value));
    out += " release-via-first=" + Text(Release(first.value));
    return out;
}

std::string MutexRecursion() {
    Scope s;
    auto m = s.Keep(CreateMx(Named("{}mutex-recursion").c_str()));
    std::string out;
    for (int i = 0; i < 3; ++i) {
        out += (i == 0 ? "wait=" : " wait=") + Text(Wait(m.value));
    }
    for (int i = 0; i < 3; ++i) {
        // Asked before each release, while the count is 3, 2 and 1, so the other thread must time
        // out all three times. It has to be another thread, since a wait by the owner succeeds and
        // would raise the count.
        out += " other-thread-wait=" + OnOtherThread([&] { return Text(Wait(m.value)); });
        out += " release=" + Text(Release(m.value));
    }
    out += " release=" + Text(Release(m.value));
    return out;
}

std::string MutexOwnedByAnotherThread() {
    Scope s;
    auto m = s.Keep(CreateMx(Named("{}mutex-other").c_str(), TRUE));
    std::string out = "other-wait-0=" + OnOtherThread([&] { return Text(Wait(m.value)); });
    out += " other-wait-20ms=" + OnOtherThread([&] { return Text(Wait(m.value, 20)); });
    out += " other-release=" + OnOtherThread([&] { return Text(Release(m.value)); });
    out += " release=" + Text(Release(m.value));
    // Take and release happen within one thread, because the owner alone may release. They are
    // separate statements so that the wait surely comes first.
    out += " other-take-and-release=" + OnOtherThread([&] {
               std::string mine = Text(Wait(m.value));
               return mine + "," + Text(Release(m.value));
           });
    out += " wait=" + Text(Wait(m.value));
    out += " release=" + Text(Release(m.value));
    return out;
}

std::string MutexAbandonedByThread() {
    Scope s;
    auto m = s.Keep(CreateMx(Named("{}mutex-abandoned").c_str()));
    // The thread ends while it holds the mutex twice. The count does not pass to the next owner:
    // this thread's first wait says 0x80, its second 0x0 and makes the count 2, so two releases
    // succeed and the third fails. After that the mutex is an ordinary one again, as the other
    // thread's plain wait shows.
    std::string out = "thread-takes-twice-and-ends=" + OnOtherThread([&] {
                          std::string mine = Text(Wait(m.value));
                          return mine + "," + Text(Wait(m.value));
                      });
    out += " release-unowned=" + Text(Release(m.value));
    out += " wait=" + Text(Wait(m.value));
    out += " wait=" + Text(Wait(m.value));
    out += " release=" + Text(Release(m.value));
    out += " release=" + Text(Release(m.value));
    out += " release=" + Text(Release(m.value));
    out += " other-wait=" + OnOtherThread([&] {
               std::string mine = Text(Wait(m.value));
               return mine + "," + Text(Release(m.value));
           });
    return out;
}

std::string MutexAbandonedUnderASleeper() {
    Scope s;
    auto m = s.Keep(CreateMx(Named("{}mutex-sleeper").c_str()));
    auto taken = s.Keep(CreateEv(nullptr));
    std::string owner_answer;
    std::thread owner([&] {
        owner_answer = Text(Wait(m.value));
        SetEvent(taken.value);
        // Long enough for the main thread to fall asleep on the mutex first.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    });
    // Makes sure that the owner has the mutex before the main thread waits for it. Without this
    // the main thread could get there first and find nothing abandoned.
    std::string out = "taken=" + Text(Wait(taken.value, kPeerTimeoutMs));
    out += " wait=" + Text(Wait(m.value, kPeerTimeoutMs));
    // `owner_answer` is written by the other thread, so it may be read only after the join.
    owner.join();
    out += " owner=" + owner_answer;
    out += " release=" + Text(Release(m.value));
    return out;
}

// Holds a mutex about 20 us, and on until the other holder of a pair is about to
// wait for it (`waiting`) or has finished (`done`), with 20 us more for it to fall
// asleep: so that each release finds the other waiting, the case in question.
void HoldWhileTheOtherComesToWait(const std::atomic<bool>* waiting, const std::atomic<bool>* done) {
    // A busy loop, because a sleep may last far longer than the 20 us wanted and would change the
    // timing under test.
    auto spin = [] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
        while (std::chrono::steady_clock::now() < until) {
        }
    };
    spin();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(10);
    // The time limit matters: a thread whose wait failed leaves without setting `done`, and its
    // partner would otherwise circle here for good. Yielding lets the other thread run when both
    // share a processor.
    while (!waiting->load() && !done->load() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::yield();
    }
    spin();
}

// Two threads taking a mutex in turn, each holding it about 20 us: a released
// mutex goes to the thread waiting for it. Then a releaser that waits again at
// once queues behind the waiting thread.
std::string MutexHandOver() {
    // The first half records who held the mutex in each of 1000 turns and judges the pattern as a
    // whole; the second half stages one release in front of a sleeping waiter. The exact pattern
    // varies between runs, so only the verdicts are printed.
    Scope s;
    auto m = s.Keep(CreateMx(nullptr));
    constexpr int kTurnsEach = 500;
    std::atomic<int> ready{0};
    std::atomic<bool> waiting[2] = {false, false};
    std::atomic<bool> done[2] = {false, false};
    std::vector<int> owners;         // written under the mutex
    std::vector<bool> other_waited;  // whether the other thread waited at that release
    std::atomic<bool> failed{false};
    // Thread 0 holds the mutex first, until thread 1 is about to wait for it.
    auto take_turns = [&](int who) {
        bool holding = false;
        // Makes sure that the first release already has a contender. `ready` is set even if the
        // first wait fails, so that thread 1 is not left spinning.
        if (who == 0) {
            holding = WaitForSingleObject(m.value, 0) == WAIT_OBJECT_0;
            ready = 1;
            while (!waiting[1].load()) {
                std::this_thread::yield();
            }
        } else {
            while (ready.load() == 0) {
                std::this_thread::yield();
            }
        }
        for (int i = 0; i < kTurnsEach; ++i) {
            if (!holding) {
                // Raised just before the wait, so it means "about to wait" and not yet "asleep".
                // That gap is why the holder spins another 20 us after seeing it.
                waiting[who] = true;
                if (WaitForSingleObject(m.value, kPeerTimeoutMs) != WAIT_OBJECT_0) {
                    failed = true;
                    return;
                }
                waiting[who] = false;
            }
            // True for the very first turn of thread 0 alone, which took the mutex before the
            // loop. From then on each turn waits for it.
            holding = false;
            HoldWhileTheOtherComesToWait(&waiting[1 - who], &done[1 - who]);
            owners.push_back(who);
            // Sampled while the mutex is still held, as the last step before the release. The
            // entry at an index thus tells whether that release had someone to hand over to.
            other_waited.push_back(waiting[1 - who].load());
            ReleaseMutex(m.value);
        }
        done[who] = true;
    };
    std::thread other(take_turns, 1);
    take_turns(0);
    other.join();
    // Both threads have ended, so the vectors can be read without the mutex. 1000 turns give up to
    // 999 pairs of neighbours. If 900 of those releases had a waiter, more than 675 must change
    // owner, and no run of one owner may reach 50 turns.
    int releases = 0;
    int switches = 0;
    int run = 1;
    int longest = 1;
    // Written as i + 1 < size() so that an empty vector ends the loop at once, where size() - 1
    // would wrap round.
    for (size_t i = 0; i + 1 < owners.size(); ++i) {
        // A release that nobody waited for says nothing about hand-over, so it is left out of the
        // count and also breaks the current run.
        if (!other_waited[i]) {
            run = 1;
            continue;
        }
        ++releases;
        if (owners[i + 1] != owners[i]) {
            ++switches;
            run = 1;
        } else if (++run > longest) {
            longest = run;
        }
    }
    // Coarse, for a loaded machine: a waiter that is about to sleep, preempted say, may
    // lose a few turns. Without hand-over the releaser keeps it nearly every time.
    const bool alternate = releases > kTurnsEach && switches > releases * 3 / 4 && longest < 50;
    std::string out = std::string("turns-failed=") + (failed ? "yes" : "no");
    out += std::string(" owners-alternate=") + (alternate ? "yes" : "no");

    auto about_to_wait = s.Keep(CreateEv(nullptr));
    auto let_go = s.Keep(CreateEv(nullptr));
    out += " wait=" + Text(Wait(m.value));
    std::string waiter_answer;
    std::thread waiter([&] {
        SetEvent(about_to_wait.value);
        waiter_answer = Text(Wait(m.value, kPeerTimeoutMs));
        // Keeps the mutex until told to let go. If the waiter released it at once, the main
        // thread's immediate wait could succeed for that reason and hide what the release did.
        WaitForSingleObject(let_go.value, kPeerTimeoutMs);
        ReleaseMutex(m.value);
    });
    out += " waiter-started=" + Text(Wait(about_to_wait.value, kPeerTimeoutMs));
    // Long enough for the waiter to fall asleep on the mutex.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    out += " release=" + Text(Release(m.value));
    // With hand-over the mutex already belongs to the waiter, so this poll must time out (0x102)
    // even if the waiter has not run yet. The next wait, after `let_go`, gets the mutex once the
    // waiter releases it.
    out += " wait-again-at-once=" + Text(Wait(m.value));
    SetEvent(let_go.value);
    out += " wait-again=" + Text(Wait(m.value, kPeerTimeoutMs));
    waiter.join();
    out += " waiter=" + waiter_answer;
    out += " release=" + Text(Release(m.value));
    return out;
}

// A thread that ends owning more mutexes than a kernel might track for it: every
// one is abandoned, once.
std::string MutexManyAbandonedByThread() {
    constexpr unsigned kMutexes = 3000;
    // Makes room for the handles where the process has a limit on them. If that fails the case
    // answers with a text of its own and creates nothing.
    if (!conformance::AllowManyHandles(kMutexes)) {
        return "no-room-for-handles";
    }
    Scope s;
    std::vector<HANDLE> mutexes;
    for (unsigned i = 0; i < kMutexes; ++i) {
        auto m = s.Keep(CreateMx(nullptr));
        if (m.value == nullptr) {
            return "create-failed " + ErrText(m.error);
        }
        mutexes.push_back(m.value);
    }
    // The count is printed to show that the thread really took them; an abandoned count would mean
    // little if its waits had failed.
    std::string out = "thread-took=" + OnOtherThread([&] {
                          unsigned taken = 0;
                          for (HANDLE m : mutexes) {
                              taken += WaitForSingleObject(m, 0) == WAIT_OBJECT_0 ? 1u : 0u;
                          }
                          return std::to_string(taken);
                      });
    unsigned abandoned = 0;
    unsigned plain = 0;
    // Two waits per mutex: the first should report it abandoned (0x80), the second is a plain
    // repeat by the new owner (0x0). That makes a count of two, hence the two releases. The
    // expected totals are 3000 and 3000.
    for (HANDLE m : mutexes) {
        abandoned += WaitForSingleObject(m, 0) == WAIT_ABANDONED ? 1u : 0u;
        plain += WaitForSingleObject(m, 0) == WAIT_OBJECT_0 ? 1u : 0u;
        ReleaseMutex(m);
        ReleaseMutex(m);
    }
    out += " abandoned=" + std::to_string(abandoned) + " then-plain=" + std::to_string(plain);
    return out;
}

std::string MutexAccess() {
    Scope s;
    const std::string name = Named("{}mutex-access");
    // The creator's handle stays open so that the opens below find the mutex. The thread is the
    // owner whichever handle it waited through, so a release through another handle tells about
    // that handle's rights.
    s.Keep(CreateMx(name.c_str()));
    auto sync = s.Keep(OpenMx(name.c_str(), SYNCHRONIZE));
    auto modify = s.Keep(OpenMx(name.c_str(), MUTEX_MODIFY_STATE));
    auto read = s.Keep(OpenMx(name.c_str(), GENERIC_READ));
    auto execute = s.Keep(OpenMx(name.c_str(), GENERIC_EXECUTE));
    std::string out = "open-sync=" + Text(sync) + " open-modify=" + Text(modify);
    out += " open-generic-read=" + Text(read) + " open-generic-execute=" + Text(execute);
    out += " wait-modify=" + Text(Wait(modify.value));
    out += " wait-generic-read=" + Text(Wait(read.value));
    out += " wait-sync=" + Text(Wait(sync.value));
    out += " release-sync=" + Text(Release(sync.value));
    out += " wait-generic-execute=" + Text(Wait(execute.value));
    out += " release-modify=" + Text(Release(modify.value));
    out += " release-modify=" + Text(Release(modify.value));
    return out;
}

std::string MutexWrongKinds() {
    // Mutexes share their names with events and mappings. The three objects stay open for the
    // whole case, first so that the opens and creates collide with them, then so that the calls
    // below get live handles of the wrong kind and not closed ones.
    Scope s;
    const std::string ev = Named("{}mx-kind-event");
    const std::string map = Named("{}mx-kind-mapping");
    const std::string mx = Named("{}mx-kind-mutex");
    auto event = s.Keep(CreateEv(ev.c_str()));
    auto mapping = s.Keep(CreateMap(map.c_str()));
    auto mutex = s.Keep(CreateMx(mx.c_str()));
    std::string out = "open-event-as-mutex=" + Text(s.Keep(OpenMx(ev.c_str())));
    out += " open-mapping-as-mutex=" + Text(s.Keep(OpenMx(map.c_str())));
    out += " create-mutex-on-event=" + CreatedText(s.Keep(CreateMx(ev.c_str())));
    out += " open-mutex-as-event=" + Text(s.Keep(OpenEv(mx.c_str())));
    out += " open-mutex-as-mapping=" + Text(s.Keep(OpenMap(mx.c_str())));
    out += " create-event-on-mutex=" + CreatedText(s.Keep(CreateEv(mx.c_str())));
    out += " create-mapping-on-mutex=" + CreatedText(s.Keep(CreateMap(mx.c_str())));
    out += " set-mutex=" + Text(Set(mutex.value));
    out += " reset-mutex=" + Text(Reset(mutex.value));
    out += " map-mutex=" + ViewText(s.Keep(Map(mutex.value)));
    out += " release-event=" + Text(Release(event.value));
    out += " release-mapping=" + Text(Release(mapping.value));
    out += " release-null=" + Text(Release(nullptr));
    return out;
}

std::string MutexNamesAndHandles() {
    Scope s;
    std::string out = "open-missing=" + Text(OpenMx(Named("{}mutex-missing").c_str()));
    out += " open-null=" + Text(OpenMx(nullptr));
    auto unnamed = s.Keep(CreateMx(nullptr, TRUE));
    out += " create-unnamed-owned=" + CreatedText(unnamed);
    out += " release=" + Text(Release(unnamed.value));
    out += " release=" + Text(Release(unnamed.value));
    // Closed while this thread owns it, and not given to the scope. As in ClosedHandle, nothing is
    // opened between the close and the two calls on the old value, which a new handle might reuse.
    auto closed = CreateMx(Named("{}mutex-closed").c_str(), TRUE);
    out += " close-owned=" + Text(Close(closed.value));
    out += " wait-closed=" + Text(Wait(closed.value));
    out += " release-closed=" + Text(Release(closed.value));
    // Asks whether the name was freed with the last handle although the mutex was still owned: 0
    // means a new object, 183 the old one.
    auto fresh = s.Keep(CreateMx(Named("{}mutex-closed").c_str()));
    out += " create-again=" + CreatedText(fresh);
    return out;
}

// ---------------------------------------------------------------------------
// Two processes.

const char* g_argv0 = "";

// Names shared with the peer; both build them from the same prefix.
std::string SendName() {
    return Named("Session\\1\\{}xp-send");
}
std::string RecvName() {
    return Named("Session\\1\\{}xp-recv");
}
std::string ViewName() {
    return Named("Session\\1\\{}xp-view");
}
// Used by both the holder case and the abandoned-mutex case. Each creates the event in its own
// scope, and since the cases run one after another, the second does not see the first one's
// signal.
std::string ReadyName() {
    return Named("{}hold-ready");
}
std::string ReleaseName() {
    return Named("{}hold-release");
}
std::string HeldEventName() {
    return Named("{}held-event");
}
std::string HeldMappingName() {
    return Named("{}held-mapping");
}
std::string HeldMutexName() {
    return Named("{}held-mutex");
}

// The peer's side of one exchange, as a server would do it: wait for the
// request, read it, write the reply, signal. Exit codes tell the parent which
// step failed (it prints them; the peer itself prints nothing).
int PeerExchange() {
    // Opens and does not create: the parent has made these objects before starting the peer, so a
    // missing one means that the two processes do not agree on the name. Handles left open by an
    // early return go with the process.
    HANDLE send = OpenEventA(EVENT_ALL_ACCESS, FALSE, SendName().c_str());
    HANDLE recv = OpenEventA(EVENT_ALL_ACCESS, FALSE, RecvName().c_str());
    if (send == nullptr || recv == nullptr) {
        return 10;
    }
    HANDLE map = OpenFileMappingA(kReadWrite, FALSE, ViewName().c_str());
    if (map == nullptr) {
        return 11;
    }
    char* view = static_cast<char*>(MapViewOfFile(map, kReadWrite, 0, 0, 0));
    if (view == nullptr) {
        return 12;
    }
    if (WaitForSingleObject(send, kPeerTimeoutMs) != WAIT_OBJECT_0) {
        return 20;
    }
    ShareServerEnd end;
    InitShareServerEnd(&end, recv, view);
    std::size_t length = 0;
    const char* request = TakeShareRequest(&end, &length);
    // Length and bytes must both match, so a request cut short or followed by stray text ends in
    // exit code 21.
    if (std::string_view(request, length) != "request from parent") {
        return 21;
    }
    constexpr std::string_view kReply = "reply from peer";
    if (!AnswerShareRequest(&end, kReply.data(), kReply.size())) {
        return 22;
    }
    UnmapViewOfFile(view);
    CloseHandle(map);
    CloseHandle(recv);
    CloseHandle(send);
    return 0;
}

// Creates two objects, tells the parent, waits to be released, and ends
// without closing anything: the end of the process must free the names.
int PeerHold() {
    HANDLE ready = OpenEventA(EVENT_ALL_ACCESS, FALSE, ReadyName().c_str());
    // Opened with the right to wait alone, as the peer does not set this event.
    HANDLE release = OpenEventA(SYNCHRONIZE, FALSE, ReleaseName().c_str());
    if (ready == nullptr || release == nullptr) {
        return 10;
    }
    // Manual-reset and signalled, a state that the parent can see through its own handle and that
    // its wait does not use up.
    HANDLE ev = CreateEventA(nullptr, TRUE, TRUE, HeldEventName().c_str());
    HANDLE map = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 100,
                                    HeldMappingName().c_str());
    if (ev == nullptr || map == nullptr) {
        return 11;
    }
    char* view = static_cast<char*>(MapViewOfFile(map, kReadWrite, 0, 0, 0));
    if (view == nullptr) {
        return 12;
    }
    // Written before `ready` is set, so the parent finds the text as soon as it is told to look.
    Put(view, "held by peer");
    if (!SetEvent(ready)) {
        return 13;
    }
    if (WaitForSingleObject(release, kPeerTimeoutMs) != WAIT_OBJECT_0) {
        return 20;
    }
    return 0;
}

std::string CrossProcessExchange() {
    Scope s;
    auto send = s.Keep(CreateEv(SendName().c_str()));
    auto recv = s.Keep(CreateEv(RecvName().c_str()));
    auto map = s.Keep(CreateMap(ViewName().c_str()));
    auto view = s.Keep(Map(map.value));
    if (send.value == nullptr || recv.value == nullptr || view.value == nullptr) {
        return "setup failed";
    }
    // The request is in the view before the peer starts and before `send` is set, so the peer
    // cannot read a half-written one.
    Put(view.value, "request from parent");
    conformance::PeerProcess peer;
    // The peer gets this run's prefix on its command line and rebuilds the same names from it.
    if (!conformance::StartPeer(g_argv0, {"--peer", "exchange", g_prefix}, &peer)) {
        return "peer not started";
    }
    std::string out = "set-send=" + Text(Set(send.value));
    out += " wait-recv=" + Text(Wait(recv.value, kPeerTimeoutMs));
    out += " view=" + ViewString(view.value);
    // Waiting for the peer to end first makes the second look at `recv` final. The first wait took
    // the signal of the auto-reset event, so a timeout here means that the peer signalled once.
    out += " peer-exit=" + std::to_string(conformance::WaitPeer(&peer, kPeerTimeoutMs));
    out += " wait-recv-again=" + Text(Wait(recv.value));
    return out;
}

std::string CrossProcessHolder() {
    Scope s;
    auto ready = s.Keep(CreateEv(ReadyName().c_str()));
    auto release = s.Keep(CreateEv(ReleaseName().c_str()));
    if (ready.value == nullptr || release.value == nullptr) {
        return "setup failed";
    }
    conformance::PeerProcess peer;
    if (!conformance::StartPeer(g_argv0, {"--peer", "hold", g_prefix}, &peer)) {
        return "peer not started";
    }
    std::string out = "wait-ready=" + Text(Wait(ready.value, kPeerTimeoutMs));
    // Not given to the scope: it is closed again below, so the peer's handle is the last one when
    // the peer ends, and the name should go with it. The mapping's handle is kept, for the
    // opposite case.
    auto ev = OpenEv(HeldEventName().c_str());
    out += " open-event=" + Text(ev);
    out += " wait-event=" + Text(Wait(ev.value));
    out += " close-event=" + Text(Close(ev.value));
    auto map = s.Keep(OpenMap(HeldMappingName().c_str()));
    auto view = s.Keep(Map(map.value));
    out += " open-mapping=" + Text(map) + " view=" + ViewString(view.value);
    out += " set-release=" + Text(Set(release.value));
    out += " peer-exit=" + std::to_string(conformance::WaitPeer(&peer, kPeerTimeoutMs));
    // The peer is gone; this process holds the mapping but not the event.
    out += " | after-exit: open-event=" + Text(s.Keep(OpenEv(HeldEventName().c_str())));
    out += " view=" + ViewString(view.value);
    out += " open-mapping=" + Text(s.Keep(OpenMap(HeldMappingName().c_str())));
    // Asks for an unset event where the peer's was signalled. A new object gives code 0 and a
    // timeout; the peer's old one would give 183 and 0x0.
    auto fresh = s.Keep(CreateEv(HeldEventName().c_str(), TRUE, FALSE));
    out += " create-event=" + CreatedText(fresh) + " wait=" + Text(Wait(fresh.value));
    return out;
}

// Takes the mutex, tells the parent, and ends without releasing it.
int PeerOwnMutex() {
    HANDLE ready = OpenEventA(EVENT_ALL_ACCESS, FALSE, ReadyName().c_str());
    // SYNCHRONIZE is enough to wait for the mutex, and a wait is how this process becomes its
    // owner.
    HANDLE mutex = OpenMutexA(SYNCHRONIZE, FALSE, HeldMutexName().c_str());
    if (ready == nullptr || mutex == nullptr) {
        return 10;
    }
    if (WaitForSingleObject(mutex, kPeerTimeoutMs) != WAIT_OBJECT_0) {
        return 20;
    }
    // Set after the mutex is taken, so that the parent's wait on `ready` also means that the peer
    // owned it.
    if (!SetEvent(ready)) {
        return 21;
    }
    return 0;
}

std::string CrossProcessAbandonedMutex() {
    Scope s;
    auto ready = s.Keep(CreateEv(ReadyName().c_str()));
    auto mutex = s.Keep(CreateMx(HeldMutexName().c_str()));
    if (ready.value == nullptr || mutex.value == nullptr) {
        return "setup failed";
    }
    conformance::PeerProcess peer;
    if (!conformance::StartPeer(g_argv0, {"--peer", "own-mutex", g_prefix}, &peer)) {
        return "peer not started";
    }
    std::string out = "wait-ready=" + Text(Wait(ready.value, kPeerTimeoutMs));
    // The peer must be gone before the mutex is asked for, or the wait could begin while it still
    // had an owner. Then the first wait says 0x80 and the second 0x0; with a count of two, two
    // releases succeed and the third fails.
    out += " peer-exit=" + std::to_string(conformance::WaitPeer(&peer, kPeerTimeoutMs));
    out += " wait=" + Text(Wait(mutex.value, kPeerTimeoutMs));
    out += " wait=" + Text(Wait(mutex.value));
    out += " release=" + Text(Release(mutex.value));
    out += " release=" + Text(Release(mutex.value));
    out += " release=" + Text(Release(mutex.value));
    return out;
}

// `name` begins the printed line, so changing one changes the text that runs are compared by.
// `run` takes no arguments and returns the rest of the line without a line break.
struct Case {
    const char* name;
    std::string (*run)();
};

// The order here is the order of the output, so moving an entry changes the text as a renamed one
// does. The cases run one by one in a single process, with names that keep them apart.
const Case kCases[] = {
    {"same-object-session1-local-bare", SameObjectSession1LocalBare},
    {"global-is-distinct", GlobalIsDistinct},
    {"name-case-sensitive", NameCaseSensitive},
    {"escapes-do-not-collide", EscapesDoNotCollide},
    {"kind-mismatch", KindMismatch},
    {"create-existing-event", CreateExistingEvent},
    {"create-existing-mapping", CreateExistingMapping},
    {"auto-reset-set-twice", AutoResetSetTwice},
    {"auto-reset-initially-signalled", AutoResetInitiallySignalled},
    {"auto-reset-reset", AutoResetReset},
    {"manual-reset", ManualReset},
    {"manual-reset-initially-signalled", ManualResetInitiallySignalled},
    {"wait-times-out", WaitTimesOut},
    {"wait-null", WaitNull},
    {"closed-handle", ClosedHandle},
    {"close-null", CloseNull},
    {"wait-on-mapping", WaitOnMapping},
    {"event-synchronize-only", EventSynchronizeOnly},
    {"event-modify-only", EventModifyOnly},
    {"event-calls-on-null", EventCallsOnNull},
    {"event-calls-on-mapping", EventCallsOnMapping},
    {"map-event-handle", MapEventHandle},
    {"map-null", MapNull},
    {"map-read-only-handle", MapOnlyHandle<0>},
    {"map-write-only-handle", MapOnlyHandle<1>},
    {"map-query-only-handle", MapOnlyHandle<2>},
    {"open-access-masks", OpenAccessMasks},
    {"execute-copy-views-on-0x2", ExecuteCopyViews<PAGE_READONLY>},
    {"execute-copy-views-on-0x4", ExecuteCopyViews<PAGE_READWRITE>},
    {"execute-copy-views-on-0x8", ExecuteCopyViews<PAGE_WRITECOPY>},
    {"execute-copy-views-on-0x20", ExecuteCopyViews<PAGE_EXECUTE_READ>},
    {"execute-copy-views-on-0x40", ExecuteCopyViews<PAGE_EXECUTE_READWRITE>},
    {"execute-copy-views-on-0x80", ExecuteCopyViews<PAGE_EXECUTE_WRITECOPY>},
    {"reserved-section-view", ReservedSectionView},
    {"image-section-without-file", ImageSectionWithoutFile},
    {"read-only-mapping", ReadOnlyMapping},
    {"read-only-mapping-opened-for-write", ReadOnlyMappingOpenedForWrite},
    {"whole-view-100-bytes", WholeViewOneHundredBytes},
    {"whole-view-5000-bytes", WholeViewTwoPages},
    {"view-lengths", ViewLengths},
    {"view-offsets", ViewOffsets},
    {"fresh-mapping-is-zeroed", FreshMappingIsZeroed},
    {"view-shared-between-handles", ViewSharedBetweenHandles},
    {"create-mapping-size-0", CreateMappingSizeZero},
    {"create-mapping-null-file", CreateMappingNullFile},
    {"unmap", Unmapping},
    {"unnamed-event", UnnamedEvent},
    {"unnamed-mapping", UnnamedMapping},
    {"open-null-name", OpenNullName},
    {"close-frees-name", CloseFreesName},
    {"view-outlives-handle", ViewOutlivesHandle},
    {"cross-process-exchange", CrossProcessExchange},
    {"cross-process-holder", CrossProcessHolder},
    {"handoff-auto-4-sleepers-2-sets", HandoffAutoTwoSets},
    {"handoff-auto-4-sleepers-4-sets", HandoffAutoFourSets},
    {"handoff-auto-4-sleepers-6-sets", HandoffAutoSixSets},
    {"handoff-auto-1-sleeper-set-then-reset", HandoffAutoSetThenReset},
    {"handoff-manual-4-sleepers-set-then-reset", HandoffManualSetThenReset},
    {"handoff-auto-64-sleepers-64-sets", HandoffAutoManySets},
    {"handoff-manual-64-sleepers-one-set", HandoffManualMany},
    {"handoff-auto-arrival-order", ArrivalOrderFresh},
    {"handoff-auto-arrival-order-after-a-set", ArrivalOrderAfterASet},
    {"mutex-owned-by-creator", MutexOwnedByCreator},
    {"mutex-create-existing", MutexCreateExisting},
    {"mutex-recursion", MutexRecursion},
    {"mutex-owned-by-another-thread", MutexOwnedByAnotherThread},
    {"mutex-abandoned-by-thread", MutexAbandonedByThread},
    {"mutex-abandoned-under-a-sleeper", MutexAbandonedUnderASleeper},
    {"mutex-hand-over", MutexHandOver},
    {"mutex-many-abandoned-by-thread", MutexManyAbandonedByThread},
    {"mutex-access", MutexAccess},
    {"mutex-wrong-kinds", MutexWrongKinds},
    {"mutex-names-and-handles", MutexNamesAndHandles},
    {"cross-process-abandoned-mutex", CrossProcessAbandonedMutex},
};

// Judges nothing: whatever the answers are, it returns 0, and right or wrong is settled by
// comparing the printed text with that of the reference platform.
int RunAll() {
    for (const Case& c : kCases) {
        std::string answer = c.run();
        std::printf("%s: %s\n", c.name, answer.c_str());
        // Flushed after each line, so that with output going to a file or a pipe the finished
        // answers are not lost when a later case crashes or hangs.
        std::fflush(stdout);
    }
    for (const NameRow& row : NameRows()) {
        std::string answer = NameAnswers(row);
        std::printf("name-%s: %s\n", row.label.c_str(), answer.c_str());
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Used to start the peers, so it is set before any case runs. The check covers a start with an
    // empty argument list.
    g_argv0 = argc > 0 ? argv[0] : "";
    // The peer form is recognised first, by its exact count of arguments. The prefix is taken over
    // before the role is looked at, since all three roles build their object names from it.
    if (argc == 4 && std::strcmp(argv[1], "--peer") == 0) {
        g_prefix = argv[3];
        if (std::strcmp(argv[2], "exchange") == 0) {
            return PeerExchange();
        }
        if (std::strcmp(argv[2], "hold") == 0) {
            return PeerHold();
        }
        if (std::strcmp(argv[2], "own-mutex") == 0) {
            return PeerOwnMutex();
        }
        // An unknown role. The value differs from the codes of the peer functions, which start at
        // 10, so the parent's printed exit code tells the two apart.
        return 2;
    }
    if (argc == 3 && std::strcmp(argv[1], "--prefix") == 0) {
        g_prefix = argv[2];
    } else if (argc == 1) {
        // The process id makes the prefix differ between runs that are alive at the same time:
        // process 1234 uses "cf1234-".
        g_prefix = "cf" + std::to_string(conformance::CurrentProcessId()) + "-";
    } else {
        std::fprintf(stderr, "usage: %s [--prefix P]\n", g_argv0);
        return 2;
    }
    return RunAll();
}
