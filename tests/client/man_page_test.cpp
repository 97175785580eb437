// SPDX-License-Identifier: MIT
// The manual pages and the README against what the programs do. One table here holds each
// place the programs use (the object stores, the server's record) as the pages write it,
// with the words that say when it is used; the programs are run to show each place, and the
// pages must list exactly these places under FILES, each with its words. What goes to the
// client's standard error is the client's own texts (the headers it prints from): the
// page's DIAGNOSTICS must show exactly those lines, and every other paragraph that speaks of
// standard error must point there.
#include <fnmatch.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "client/client.h"
#include "client/server_watch.h"
#include "client/startup_notice.h"
#include "harness/process.h"
#include "win32/layer_store.h"
#include "win32/win32.h"

namespace {

using harness::ProcessOptions;
using harness::RunProcess;
using harness::RunResult;

std::string ReadSource(const std::string& relative) {
    std::ifstream in(std::string(SHARE_SOURCE_DIR) + "/" + relative, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ---- The pages as text ------------------------------------------------------------------

// One paragraph of a page as it reads: the tag of a tagged paragraph (.TP) and the text;
// a display (.nf to .fi) keeps its lines.
struct Paragraph {
    std::string tag;
    std::string text;
    bool display = false;
};

struct Page {
    std::vector<std::pair<std::string, std::vector<Paragraph>>> sections;

    const std::vector<Paragraph>* Section(const std::string& name) const {
        for (const auto& section : sections) {
            if (section.first == name) return &section.second;
        }
        return nullptr;
    }
};

// The words of a line of roff text: escapes for the characters these pages use, fonts
// dropped.
std::string Unescape(const std::string& line) {
    std::string text;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] != '\\' || i + 1 == line.size()) {
            text += line[i];
            continue;
        }
        const char next = line[++i];
        if (next == 'e') {
            text += '\\';
        } else if (next == '-' || next == ' ') {
            text += next;
        } else if (next == '&') {
        } else if (next == 'f') {
            ++i;  // the font's letter
        } else if (next == '(' && i + 2 < line.size()) {
            const std::string glyph = line.substr(i + 1, 2);
            i += 2;
            text += glyph == "aq" ? "'" : glyph == "bu" ? "*" : "\"";
        } else {
            text += next;
        }
    }
    return text;
}

// The arguments of a macro line, quotes honoured.
std::vector<std::string> MacroArguments(const std::string& rest) {
    std::vector<std::string> args;
    std::string current;
    bool quoted = false;
    bool any = false;
    for (const char c : rest) {
        if (c == '"') {
            quoted = !quoted;
            any = true;
        } else if (c == ' ' && !quoted) {
            if (any) args.push_back(current);
            current.clear();
            any = false;
        } else {
            current += c;
            any = true;
        }
    }
    if (any) args.push_back(current);
    return args;
}

Page ReadPage(const std::string& source) {
    Page page;
    std::vector<Paragraph>* section = nullptr;
    Paragraph current;
    bool want_tag = false;
    bool in_display = false;
    auto flush = [&] {
        if (section != nullptr && (!current.text.empty() || !current.tag.empty())) {
            section->push_back(current);
        }
        current = Paragraph{};
    };
    auto add = [&](const std::string& words) {
        if (want_tag) {
            current.tag = words;
            want_tag = false;
        } else if (in_display) {
            current.text += words + "\n";
        } else {
            if (!current.text.empty()) current.text += ' ';
            current.text += words;
        }
    };
    std::istringstream lines(source);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(".\\\"", 0) == 0) continue;
        if (line.empty() || line[0] != '.') {
            add(Unescape(line));
            continue;
        }
        const std::size_t space = line.find(' ');
        const std::string macro = line.substr(1, space == std::string::npos ? space : space - 1);
        const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
        if (macro == "SH") {
            flush();
            std::string name;
            for (const std::string& arg : MacroArguments(rest)) {
                // Appended in two steps: a literal + string here trips GCC 12's
                // -Wrestrict in optimised builds.
                if (!name.empty()) name += ' ';
                name += Unescape(arg);
            }
            page.sections.emplace_back(name, std::vector<Paragraph>{});
            section = &page.sections.back().second;
        } else if (macro == "PP" || macro == "RS" || macro == "RE" || macro == "IP") {
            flush();
        } else if (macro == "TP") {
            flush();
            want_tag = true;
        } else if (macro == "nf") {
            flush();
            in_display = true;
            current.display = true;
        } else if (macro == "fi") {
            flush();
            in_display = false;
        } else if (macro == "B" || macro == "I") {
            std::string words;
            for (const std::string& arg : MacroArguments(rest)) {
                if (!words.empty()) words += ' ';
                words += Unescape(arg);
            }
            add(words);
        } else if (macro.size() == 2 && std::string("BIR").find(macro[0]) != std::string::npos &&
                   std::string("BIR").find(macro[1]) != std::string::npos) {
            std::string words;
            for (const std::string& arg : MacroArguments(rest)) words += Unescape(arg);
            add(words);
        }
    }
    flush();
    return page;
}

// ---- The places ---------------------------------------------------------------------------

enum class Kind { kStore, kRecord };
enum class ObjectsDir { kUnset, kOwn, kSharedSticky };

// One place, as the pages write it ("{uid}" and "{tag}" are the page's italic words), the
// words of its FILES entry that say when it is used, and the setting that shows it.
struct Place {
    Kind kind;
    const char* written;
    const char* when;
    bool runtime_variable;  // XDG_RUNTIME_DIR names a directory of the user's
    bool run_user;          // /run/user/<uid> is the user's, 0700
    ObjectsDir objects_dir;
    bool in_readme;
};

const std::vector<Place>& Places() {
    static const std::vector<Place> places = {
        {Kind::kStore, "$XDG_RUNTIME_DIR/win32-objects",
         "when XDG_RUNTIME_DIR names a directory of the user's", true, true, ObjectsDir::kUnset,
         true},
        {Kind::kStore, "/run/user/{uid}/win32-objects", "when XDG_RUNTIME_DIR is not set", false,
         true, ObjectsDir::kUnset, true},
        {Kind::kStore, "/dev/shm/win32-objects-{uid}", "where there is no runtime directory", false,
         false, ObjectsDir::kUnset, true},
        {Kind::kRecord, "$XDG_RUNTIME_DIR/share-server.record",
         "with the default store, when XDG_RUNTIME_DIR names a directory of the user's", true, true,
         ObjectsDir::kUnset, false},
        {Kind::kRecord, "/run/user/{uid}/share-server.record",
         "with the default store when XDG_RUNTIME_DIR is not set", false, true, ObjectsDir::kUnset,
         false},
        {Kind::kRecord, "/dev/shm/win32-objects-{uid}/.share-server.record",
         "with the default store where there is no runtime directory", false, false,
         ObjectsDir::kUnset, false},
        {Kind::kRecord, "$WIN32_OBJECTS_DIR/.share-server.record",
         "when WIN32_OBJECTS_DIR is the user's own", true, false, ObjectsDir::kOwn, false},
        {Kind::kRecord, "$XDG_RUNTIME_DIR/share-server-{tag}.record",
         "when WIN32_OBJECTS_DIR is not the user's own", true, false, ObjectsDir::kSharedSticky,
         false},
    };
    return places;
}

// The machine-wide store: what the layer gives Global names (shown by MachineWideStore).
constexpr char kMachineWide[] = "/dev/shm/win32-objects";
constexpr char kMachineWideWhen[] = "which holds Global\\ names only";
// The one FILES entry that is no place of the programs (the packaging test installs it).
constexpr char kTmpfilesConf[] = "/usr/lib/tmpfiles.d/share.conf";

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// As the manual pages write it, and as the README does.
std::string InPage(const std::string& written) {
    return Replaced(Replaced(written, "{uid}", "uid"), "{tag}", "tag");
}
std::string InReadme(const std::string& written) {
    return Replaced(written, "{uid}", "<uid>");
}

// The places each page must list under FILES, as the page writes them.
std::set<std::string> ListedPlaces(bool server_page) {
    std::set<std::string> listed = {kMachineWide, kTmpfilesConf};
    for (const Place& place : Places()) {
        if (place.kind == Kind::kStore || server_page) listed.insert(InPage(place.written));
    }
    return listed;
}

// Path-like words of `text` that name a store or a record.
std::vector<std::string> PlaceWords(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string word; in >> word;) {
        while (!word.empty() && std::string("(`").find(word.front()) != std::string::npos) {
            word.erase(0, 1);
        }
        while (!word.empty() && std::string(",;.):`").find(word.back()) != std::string::npos) {
            word.pop_back();
        }
        if (word.find("win32-objects") != std::string::npos ||
            word.find(".record") != std::string::npos) {
            words.push_back(word);
        }
    }
    return words;
}

class ManPage : public testing::TestWithParam<const char*> {};

// FILES lists exactly the places of the table, each with the words that say when.
TEST_P(ManPage, FilesListsEachPlaceWithWhenItIsUsed) {
    const bool server_page = std::string(GetParam()) == "share-server";
    const Page page = ReadPage(ReadSource("man/" + std::string(GetParam()) + ".1"));
    const std::vector<Paragraph>* files = page.Section("FILES");
    ASSERT_NE(files, nullptr) << "no FILES section";
    std::set<std::string> tags;
    for (const Paragraph& entry : *files) {
        if (entry.tag.empty()) continue;
        tags.insert(entry.tag);
        for (const Place& place : Places()) {
            if (entry.tag == InPage(place.written)) {
                EXPECT_NE(entry.text.find(place.when), std::string::npos)
                    << entry.tag << ": its entry does not say \"" << place.when
                    << "\": " << entry.text;
            }
        }
        if (entry.tag == kMachineWide) {
            EXPECT_NE(entry.text.find(kMachineWideWhen), std::string::npos) << entry.text;
        }
    }
    const std::set<std::string> expected = ListedPlaces(server_page);
    for (const std::string& tag : tags) {
        EXPECT_TRUE(expected.count(tag) == 1)
            << "FILES lists a place the programs do not use: " << tag;
    }
    for (const std::string& place : expected) {
        EXPECT_TRUE(tags.count(place) == 1) << "FILES does not list " << place;
    }
}

// Anywhere else in the page (examples aside, which show real paths), a store or a record is
// named only as FILES names it.
TEST_P(ManPage, NamesNoOtherPlace) {
    const bool server_page = std::string(GetParam()) == "share-server";
    const Page page = ReadPage(ReadSource("man/" + std::string(GetParam()) + ".1"));
    std::set<std::string> known = ListedPlaces(server_page);
    for (const Place& place : Places()) known.insert(InPage(place.written));
    for (const auto& [name, paragraphs] : page.sections) {
        if (name == "EXAMPLES") continue;
        for (const Paragraph& paragraph : paragraphs) {
            for (const std::string& word : PlaceWords(paragraph.tag + " " + paragraph.text)) {
                EXPECT_TRUE(known.count(word) == 1)
                    << name << " names " << word << ", which FILES does not: " << paragraph.text;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Pages, ManPage, testing::Values("share-client", "share-server"),
                         [](const testing::TestParamInfo<const char*>& param_info) {
                             return Replaced(param_info.param, "-", "_");
                         });

// The README names the stores as the pages do, and no other.
TEST(Readme, NamesTheStoresAsThePagesDo) {
    const std::string readme = ReadSource("README.md");
    std::set<std::string> known = {kMachineWide};
    for (const Place& place : Places()) {
        if (!place.in_readme) continue;
        known.insert(InReadme(place.written));
        std::string quoted(1, '`');  // built by appends: see ReadPage
        quoted += InReadme(place.written);
        quoted += '`';
        EXPECT_NE(readme.find(quoted), std::string::npos)
            << "the README does not name " << InReadme(place.written);
    }
    for (const std::string& word : PlaceWords(readme)) {
        EXPECT_TRUE(known.count(word) == 1) << "the README names " << word;
    }
}

// ---- The places, shown by the programs ---------------------------------------------------

// A mount namespace of its own, with fresh /dev/shm and /run, where the place's setting is
// made and share-server runs; prints every path under them while the server runs.
constexpr char kShowPlaces[] = R"(
set -u
server=$1 runtime_variable=$2 run_user=$3 objects_dir=$4
mount -t tmpfs -o mode=1777 tmpfs /dev/shm && mount -t tmpfs -o mode=0755 tmpfs /run || exit 77
mkdir -p /run/user
unset XDG_RUNTIME_DIR WIN32_OBJECTS_DIR
[ "$run_user" = 1 ] && mkdir -m 0700 /run/user/0
[ "$runtime_variable" = 1 ] && { mkdir -m 0700 /run/xdg; export XDG_RUNTIME_DIR=/run/xdg; }
case $objects_dir in
  own) mkdir -m 0700 /run/objects; export WIN32_OBJECTS_DIR=/run/objects ;;
  shared) mkdir -m 1777 /dev/shm/objects; export WIN32_OBJECTS_DIR=/dev/shm/objects ;;
esac
cd /
"$server" --exit-after=120 > /dev/shm/.out 2>&1 &
pid=$!
for _ in $(seq 600); do
  grep -q 'share-server: ready' /dev/shm/.out && break
  kill -0 $pid 2>/dev/null || { cat /dev/shm/.out >&2; exit 4; }
  sleep 0.05
done
find /run /dev/shm -path /dev/shm/.out -prune -o -print
kill -TERM $pid; wait $pid
)";

// The place's path as it is in the namespace: the variables and the uid filled in; the
// record's tag matches anything.
std::string Expanded(const std::string& written, ObjectsDir objects_dir) {
    std::string path = Replaced(written, "$XDG_RUNTIME_DIR", "/run/xdg");
    path = Replaced(path, "$WIN32_OBJECTS_DIR",
                    objects_dir == ObjectsDir::kOwn ? "/run/objects" : "/dev/shm/objects");
    path = Replaced(path, "{uid}", std::to_string(geteuid()));
    return Replaced(path, "{tag}", "*");
}

class ProgramsUse : public testing::TestWithParam<std::size_t> {};

// Each place of the table is where share-server puts its objects or its record in the
// setting that the table gives, and the record is nowhere else.
TEST_P(ProgramsUse, ThePlaceThePagesList) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, for a mount namespace with fresh /run";
    const Place& place = Places()[GetParam()];
    ProcessOptions options;
    options.argv = {"/usr/bin/unshare",
                    "-m",
                    "--propagation",
                    "private",
                    "/bin/bash",
                    "-c",
                    kShowPlaces,
                    "bash",
                    SHARE_SERVER_PATH,
                    place.runtime_variable ? "1" : "0",
                    place.run_user ? "1" : "0",
                    place.objects_dir == ObjectsDir::kUnset ? "unset"
                    : place.objects_dir == ObjectsDir::kOwn ? "own"
                                                            : "shared"};
    const RunResult run = RunProcess(options, "", std::chrono::seconds(120));
    ASSERT_TRUE(run.started) << run.error;
    if (run.exit.status == 77) GTEST_SKIP() << "no mount namespace here: " << run.err;
    ASSERT_EQ(run.exit.status, 0) << run.out << run.err;
    std::vector<std::string> paths;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) paths.push_back(line);

    const std::string expected = Expanded(place.written, place.objects_dir);
    if (place.kind == Kind::kStore) {
        const std::string lock = expected + "/s1-$ShareServerLockName$";
        EXPECT_NE(std::find(paths.begin(), paths.end(), lock), paths.end())
            << "the server's lock is not in " << expected << ":\n"
            << run.out;
    } else {
        std::vector<std::string> records;
        for (const std::string& path : paths) {
            if (path.size() > 7 && path.compare(path.size() - 7, 7, ".record") == 0) {
                records.push_back(path);
            }
        }
        ASSERT_EQ(records.size(), 1u) << run.out;
        EXPECT_EQ(fnmatch(expected.c_str(), records[0].c_str(), FNM_PATHNAME), 0)
            << "the record is " << records[0] << ", not " << expected;
    }
}

INSTANTIATE_TEST_SUITE_P(Places, ProgramsUse, testing::Range<std::size_t>(0, Places().size()),
                         [](const testing::TestParamInfo<std::size_t>& param_info) {
                             std::string name = Places()[param_info.param].written;
                             for (char& c : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             }
                             return name;
                         });

// Global names go to the machine-wide store, which a root process makes.
TEST(MachineWideStore, HoldsGlobalNames) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, for a mount namespace with a fresh /dev/shm";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/dev/shm", "tmpfs", 0, "mode=1777") != 0) {
            _exit(77);
        }
        unsetenv("WIN32_OBJECTS_DIR");
        HANDLE event = CreateEventA(nullptr, TRUE, FALSE, "Global\\ManPageProbe");
        char store[4096];
        BOOL other_user = TRUE;
        struct stat st {};
        const bool said =
            LayerObjectStore("Global\\ManPageProbe", store, sizeof store, &other_user) != FALSE;
        const bool ok = event != nullptr && said && std::string(store) == kMachineWide &&
                        !other_user && stat(kMachineWide, &st) == 0 &&
                        (st.st_mode & 07777) == 01777 && st.st_uid == 0;
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "a Global name did not go to " << kMachineWide << " (root's, 1777)";
}

// ---- Standard error -----------------------------------------------------------------------

// Every line the client may write to standard error, as printf formats.
const std::vector<std::string>& ClientStderrFormats() {
    static const std::vector<std::string> formats = {
        STARTUP_NOTICE_NO_SERVER,     STARTUP_NOTICE_OTHER_USER,  STARTUP_NOTICE_DENIED,
        STARTUP_NOTICE_NO_FILE_SHARE, STARTUP_NOTICE_NO_VIEW,     STARTUP_NOTICE_OTHER,
        SERVER_WATCH_NONE_RUNNING,    SERVER_WATCH_GONE,          SERVER_WATCH_BACK,
        CLIENT_WRITE_ERROR_NOTICE,    CLIENT_WRITE_ERROR_UNNAMED,
    };
    return formats;
}

// Whether `line` is what `format` prints, whatever its arguments (each "%s" any text, the
// last one of a start-up notice the key wait's part or nothing).
bool Matches(const std::string& format, const std::string& line) {
    std::string pattern;
    std::string text = format.substr(0, format.size() - 1);  // without its line end
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 2, "%s") == 0) {
            pattern += ".*";
            ++i;
        } else if (std::string("\\^$.|?*+()[]{}").find(text[i]) != std::string::npos) {
            pattern += std::string("\\") + text[i];
        } else {
            pattern += text[i];
        }
    }
    return std::regex_match(line, std::regex(pattern));
}

bool MentionsStandardError(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text.find("standard error") != std::string::npos;
}

// DIAGNOSTICS shows each line the client may write to standard error, and no other; the
// rest of the page speaks of standard error only to point there.
TEST(ClientPage, DiagnosticsShowsExactlyTheLinesOnStandardError) {
    const Page page = ReadPage(ReadSource("man/share-client.1"));
    const std::vector<Paragraph>* diagnostics = page.Section("DIAGNOSTICS");
    ASSERT_NE(diagnostics, nullptr);
    std::vector<std::string> shown;
    for (const Paragraph& paragraph : *diagnostics) {
        if (!paragraph.display) continue;
        std::istringstream lines(paragraph.text);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("share-client: ", 0) == 0) shown.push_back(line);
        }
    }
    for (const std::string& line : shown) {
        EXPECT_TRUE(std::any_of(ClientStderrFormats().begin(), ClientStderrFormats().end(),
                                [&](const std::string& format) { return Matches(format, line); }))
            << "DIAGNOSTICS shows a line the client never writes: " << line;
    }
    for (const std::string& format : ClientStderrFormats()) {
        EXPECT_TRUE(std::any_of(shown.begin(), shown.end(),
                                [&](const std::string& line) { return Matches(format, line); }))
            << "DIAGNOSTICS does not show the line " << format;
    }
    for (const auto& [name, paragraphs] : page.sections) {
        if (name == "DIAGNOSTICS" || name == "EXAMPLES") continue;
        for (const Paragraph& paragraph : paragraphs) {
            if (MentionsStandardError(paragraph.text)) {
                EXPECT_NE(paragraph.text.find("DIAGNOSTICS"), std::string::npos)
                    << name << " speaks of standard error without pointing to DIAGNOSTICS: "
                    << paragraph.text;
            }
        }
    }
}

// The README quotes the client's lines on standard error as the client writes them.
TEST(Readme, QuotesTheClientsLinesAsItWritesThem) {
    const std::string readme = ReadSource("README.md");
    std::vector<std::string> quoted;
    // Inline quotes (which may run over a line end) and indented blocks.
    const std::string flat = Replaced(readme, "\n", " ");
    for (std::size_t at = 0; (at = flat.find("`share-client: ", at)) != std::string::npos;) {
        const std::size_t end = flat.find('`', at + 1);
        quoted.push_back(flat.substr(at + 1, end - at - 1));
        at = end;
    }
    std::istringstream lines(readme);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("    share-client: ", 0) == 0) quoted.push_back(line.substr(4));
    }
    EXPECT_FALSE(quoted.empty());
    for (std::string line : quoted) {
        // An inline quote cut by the README's line ends reads with one space there.
        std::string collapsed;
        for (const char c : line) {
            if (c != ' ' || collapsed.empty() || collapsed.back() != ' ') collapsed += c;
        }
        EXPECT_TRUE(
            std::any_of(ClientStderrFormats().begin(), ClientStderrFormats().end(),
                        [&](const std::string& format) { return Matches(format, collapsed); }))
            << "the README quotes a line the client never writes: " << collapsed;
    }
}

}  // namespace
