// SPDX-License-Identifier: MIT
#include "server/options.h"

#include <charconv>
#include <limits>
#include <system_error>

// The project's name and version, given by the build.
#if !defined(SHARE_PROJECT_NAME) || !defined(SHARE_PROJECT_VERSION)
#error \
    "build share-server through CMake, which defines SHARE_PROJECT_NAME and SHARE_PROJECT_VERSION"
#endif

namespace share_server {
namespace {

// Turns the command line into an Options record and holds the usage and version texts.
// ParseOptions walks the arguments once and looks each name up in kValueOptions: a match takes a
// value, attached or from the next argument, and the rest are compared with the plain flags.
// Numbers pass through ReadNumber, which words the error, and ParseNumber, which tells malformed
// text from a number too large for its type. The first error ends the walk and lands in the
// result's error text, which a caller must check before it uses anything else.
enum class NumberParse { kOk, kNotANumber, kTooLarge };

// `*out` is written only on success, so a default already stored there survives a bad value.
template <typename Number>
NumberParse ParseNumber(std::string_view text, Number* out) {
    if (text.empty()) {
        return NumberParse::kNotANumber;
    }
    Number value{};
    // from_chars skips no spaces and takes no plus sign, so " 5" and "+5" are not numbers.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Tested before the range: from_chars reads past all the digits even on overflow. For 32 bits,
    // "4294967296" gets through to the range test, while "4294967296x" is not a number.
    if (end != text.data() + text.size()) {
        return NumberParse::kNotANumber;
    }
    if (error == std::errc::result_out_of_range) {
        return NumberParse::kTooLarge;
    }
    if (error != std::errc()) {
        return NumberParse::kNotANumber;
    }
    *out = value;
    return NumberParse::kOk;
}

// Reads the value of a numeric option into `out`; says what is wrong in `error` otherwise.
// `spelled` is the option and its value as the command line gave them.
template <typename Number>
bool ReadNumber(std::string_view name, std::string_view value, const std::string& spelled,
                const char* takes, Number* out, std::string* error) {
    NumberParse parsed = ParseNumber(value, out);
    // The limit in the message follows the type of `out`: an unsigned 32-bit target gives "at most
    // 4294967295".
    if (parsed == NumberParse::kTooLarge) {
        *error = spelled + " is too large (at most " +
                 std::to_string(std::numeric_limits<Number>::max()) + ")";
        return false;
    }
    if (parsed != NumberParse::kOk) {
        *error = std::string(name) + " takes " + takes;
        return false;
    }
    return true;
}

// The long options that take a value, and what the value is.
struct ValueOption {
    std::string_view name;
    const char* takes;
};

constexpr ValueOption kValueOptions[] = {
    {"--objects", "all, send or events"},
    {"--size", "a number of bytes, at least 1"},
    {"--reply-bytes", "a number of bytes"},
    {"--delay-ms", "a number of milliseconds"},
    {"--log", "a file name, or - for standard output"},
    {"--exit-after", "a number of seconds, at least 1"},
    {"--coprocess", "a command: a program and its arguments"},
    {"--per-request", "a command: a program and its arguments"},
    {"--timeout-ms", "a number of milliseconds, at least 1"},
};

const ValueOption* FindValueOption(std::string_view name) {
    for (const ValueOption& option : kValueOptions) {
        // Names must match in full; a shortened "--siz" is not found and ends as an unknown
        // option.
        if (option.name == name) {
            return &option;
        }
    }
    return nullptr;
}

}  // namespace

std::string VersionText() {
    // The compiler joins adjacent literals, so both macros must expand to quoted strings.
    return "share-server (" SHARE_PROJECT_NAME ") " SHARE_PROJECT_VERSION "\n";
}

std::string UsageText() {
    return "Usage: share-server [OPTION]...\n"
           "The reference server of share-client: creates the send event, the receive\n"
           "event and the file share of session 1, and answers each request with\n"
           "\"[server] \" followed by the request.\n"
           "\n"
           "Only one share-server runs at a time in an object namespace.\n"
           "It ends on SIGINT, SIGTERM or SIGHUP (Ctrl+C, Ctrl+Break on Windows).\n"
           "\n"
           "Options (an option's value may also be the next argument: --size 4096):\n"
           "  --objects=all|send|events  create every object (all, the default), the\n"
           "                             send event only, or both events without the\n"
           "                             file share\n"
           "  --size=BYTES               size of the file share (default 4096); the\n"
           "                             view is whole pages, so any size holds a\n"
           "                             request of 79 bytes and its NUL\n"
           "  --read-only-share          create the file share read-only, so that no\n"
           "                             client can map it for writing\n"
           "  --no-write                 set the receive event without writing a reply\n"
           "  --reply-bytes=N            reply with N bytes of the pattern\n"
           "                             \"abc...xyzabc...\" and a NUL (must fit the view)\n"
           "  --fill                     fill the whole view with that pattern, with no\n"
           "                             NUL anywhere\n"
           "  --delay-ms=N               wait N milliseconds before each reply\n"
           "  --log=FILE                 write each request received to FILE, one per\n"
           "                             line; - is standard output\n"
           "  --exit-after=SECONDS       end by itself after SECONDS (at least 1)\n"
           "  --coprocess=COMMAND        answer with COMMAND, started once: each request\n"
           "                             goes to its standard input as one line, and the\n"
           "                             next line it writes (to a pty, so it writes line\n"
           "                             by line) is the reply\n"
           "  --per-request=COMMAND      answer with COMMAND, run once per request: the\n"
           "                             request and a line feed are its standard input,\n"
           "                             its whole output (less one final line feed) the\n"
           "                             reply\n"
           "  --timeout-ms=N             give the program N milliseconds per request\n"
           "                             (default 5000), then stop it\n"
           "  -h, --help                 print this text and end\n"
           "  -V, --version              print the name and version and end\n"
           "\n"
           "COMMAND is split into words as a shell would (quotes, backslashes), and\n"
           "run from PATH without a shell; its standard error is the server's. A reply\n"
           "longer than the view is cut to fit with its NUL, and the cut is logged.\n"
           "When the program fails, the client's reply is one line that starts\n"
           "\"share-server: no reply: \" and says why. A co-process that ends, or is\n"
           "stopped after a time-out, is started again for the next request, at most\n"
           "once a second. A request holding a line feed is not sent to a co-process.\n"
           "Stopping the server stops the program. Both need Linux: the Windows build\n"
           "refuses them.\n"
           "\n"
           "Once its objects are ready it prints \"share-server: ready\" on standard\n"
           "output. Exit status: 0 when stopped, 1 on a failure (another server is\n"
           "running, the program cannot be run, an object cannot be created), 2 on a\n"
           "wrong command line.\n";
}

// As getopt_long reads them: "--name=value" or "--name value" for an option that
// takes a value (the next argument is its value, whatever it looks like), "--"
// ends the options, and nothing but options is taken.
ParseResult ParseOptions(const std::vector<std::string_view>& args) {
    ParseResult result;
    Options& options = result.options;
    int reply_modes = 0;
    auto fail = [&](std::string message) {
        result.error = std::move(message);
        return result;
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        if (arg == "--") {
            if (i + 1 < args.size()) {
                return fail("stray argument after --: " + std::string(args[i + 1]) +
                            "; share-server takes options only");
            }
            break;
        }
        if (arg.size() < 2 || arg[0] != '-') {
            return fail("stray argument: " + std::string(arg) +
                        "; share-server takes options only");
        }

        std::string_view name = arg;
        std::optional<std::string_view> attached;  // the value after "=", if any
        if (arg.rfind("--", 0) == 0) {
            std::size_t equals = arg.find('=');
            if (equals != std::string_view::npos) {
                name = arg.substr(0, equals);
                attached = arg.substr(equals + 1);
            }
        }

        if (const ValueOption* option = FindValueOption(name)) {
            std::string_view value;
            std::string spelled;
            if (attached) {
                value = *attached;
                spelled = std::string(arg);
            } else if (i + 1 < args.size()) {
                value = args[++i];
                spelled = std::string(name) + " " + std::string(value);
            } else {
                return fail(std::string(name) + " needs a value: " + option->takes);
            }
            auto wrong = [&] { return fail(std::string(name) + " takes " + option->takes); };

            if (name == "--objects") {
                if (value == "all") {
                    options.objects = Objects::kAll;
                } else if (value == "send") {
                    options.objects = Objects::kSendEvent;
                } else if (value == "events") {
                    options.objects = Objects::kEventsOnly;
                } else {
                    return wrong();
                }
            } else if (name == "--size") {
                if (!ReadNumber(name, value, spelled, option->takes, &options.share_size,
                                &result.error)) {
                    return result;
                }
                if (options.share_size == 0) {
                    return wrong();
                }
            } else if (name == "--reply-bytes") {
                if (!ReadNumber(name, value, spelled, option->takes, &options.reply_bytes,
                                &result.error)) {
                    return result;
                }
                options.reply = ReplyMode::kPattern;
                ++reply_modes;
            } else if (name == "--delay-ms") {
                if (!ReadNumber(name, value, spelled, option->takes, &options.delay_ms,
                                &result.error)) {
                    return result;
                }
            } else if (name == "--log") {
                if (value.empty()) {
                    return wrong();
                }
                options.log_path = std::string(value);
            } else if (name == "--exit-after") {
                // 0 would end the server as soon as it is ready, which no one
                // asks for: refused rather than read as "never".
                std::uint32_t seconds = 0;
                if (!ReadNumber(name, value, spelled, option->takes, &seconds, &result.error)) {
                    return result;
                }
                if (seconds == 0) {
                    return wrong();
                }
                options.exit_after_seconds = seconds;
            } else if (name == "--coprocess" || name == "--per-request") {
#ifdef _WIN32
                return fail(std::string(name) +
                            " is not in the Windows build of share-server, which answers with "
                            "the echo only");
#endif
                if (options.handler.mode != HandlerMode::kNone) {
                    return fail("--coprocess and --per-request exclude each other");
                }
                if (!SplitCommand(value, &options.handler.argv)) {
                    return fail(spelled + ": an unclosed quote or a trailing backslash");
                }
                if (options.handler.argv.empty()) {
                    return wrong();
                }
                options.handler.mode =
                    name == "--coprocess" ? HandlerMode::kCoprocess : HandlerMode::kPerRequest;
            } else if (name == "--timeout-ms") {
                if (!ReadNumber(name, value, spelled, option->takes, &options.handler.timeout_ms,
                                &result.error)) {
                    return result;
                }
                if (options.handler.timeout_ms == 0) {
                    return wrong();
                }
            }
        } else if (attached) {
            return fail("unknown option: " + std::string(arg));
        } else if (name == "--help" || name == "-h") {
            result.help = true;
        } else if (name == "--version" || name == "-V") {
            result.version = true;
        } else if (name == "--read-only-share") {
            options.read_only_share = true;
        } else if (name == "--no-write") {
            options.reply = ReplyMode::kNoWrite;
            ++reply_modes;
        } else if (name == "--fill") {
            options.reply = ReplyMode::kFillView;
            ++reply_modes;
        } else {
            return fail("unknown option: " + std::string(arg));
        }
    }
    if (reply_modes > 1) {
        result.error = "--no-write, --reply-bytes and --fill exclude each other";
    } else if (reply_modes == 1 && options.handler.mode != HandlerMode::kNone) {
        result.error = "--no-write, --reply-bytes and --fill exclude a handler";
    }
    return result;
}

}  // namespace share_server
