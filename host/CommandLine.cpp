/*
 * Turns the command line, the ORLO_DB_* variables and the option files into one Options value, and
 * that value into connection settings, a password and texts saying where each came from.
 * parseCommandLine() runs first and readOptionFiles() second, since the latter needs to know which
 * options were given and fills the fileOptions that the later functions read. Input that cannot be
 * used is thrown as UsageError, whose text avoids showing a word that may be a password. The
 * password prompt shares a few globals with its signal handlers, so only one prompt may run at a
 * time.
 */
#include "CommandLine.h"

#include "OptionFiles.h"
#include "Text.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>

#include "Kinds.h"

#ifndef ORLO_VERSION
#define ORLO_VERSION "unknown"
#endif

namespace orlo::host {

namespace {

// The limits and defaults named in the usage text are plain words: they do not follow the ranges
// in specs() or the defaults in Options, so a change there has to be made here too.
const char kUsageHead[] = R"(Usage: orlo-sync [options] [--] KIND [FILE...]           store each reply
       orlo-sync --check [options] [--] KIND [FILE...]   read each reply only
       orlo-sync --plan [options] [--] KIND [FILE...]    show what storing would change
       orlo-sync --print-defaults [options]              what the option files give
       orlo-sync --help | --version

Reads captured management-server replies of one KIND and stores them in the
unit's database ORLO_DB, one line per reply. No FILE, or "-", reads standard input.

KIND is one of:
)";

// The kinds' lines come between the two.
const char kUsageOptions[] = R"(
Replies:
  --payload POINTER       the payload inside each reply, as a JSON Pointer, e.g. /data
                          (default: the whole reply). The reply is then an envelope
                          whose "code", when it has one, must be the --ok-code. For the
                          configuration kinds an array payload is a list of entries,
                          stored in order.
  --ok-code CODE          the envelope code of a successful reply (default 200)
  --allow-empty-topology  store a topology without cars (deletes every car row and
                          marks every device removed); refused otherwise
  --check                 read only: connect to no database, store nothing
  --plan                  show what storing would change, row by row, and store
                          nothing: it sends SELECTs only, after the session's own SET
                          NAMES and SET SESSION (a read-only account will do)
  --no-transaction        send each statement on its own, as the library alone does;
                          a failure then leaves the statements before it applied
                          (default: each reply in one transaction, stored whole or
                          not at all)
  --retries N             a reply whose transaction met another (a deadlock, a lock
                          wait timeout, a row changed since its snapshot) is rolled
                          back and stored again, up to N times, after a pause of
                          50 ms, 100 ms, 200 ms... (default 3)

Reports:
  --json                  one JSON object per reply on standard output
  --quiet                 report failures only

Connection (the command line wins over ORLO_DB_* variables, which win over option files):
  -h, --host HOST         the server's host                     (env ORLO_DB_HOST)
  -P, --port PORT         the server's TCP port                 (env ORLO_DB_PORT)
  -S, --socket PATH       the server's Unix socket              (env ORLO_DB_SOCKET)
      --protocol tcp|socket
  -u, --user USER         database user, default the OS user    (env ORLO_DB_USER)
  -p, --password          ask for the password on the terminal  (env ORLO_DB_PASSWORD)
      --database-password-file FILE
                          read the database password from FILE's first line
                          (a password is never an argument)
      --charset NAME, --default-character-set NAME
                          connection character set, default utf8mb4
      --timeout SECONDS   connect, read and write timeout of every connection (2 or
                          more; env ORLO_DB_TIMEOUT); the server ends a statement
                          half a second before (MySQL: a SELECT only)

Option files, read as the mariadb client reads them, in their [client], [client-server],
[client-mariadb] and [orlo-sync] groups; the line read last wins. [orlo-sync] may also
hold payload, ok-code, retries and timeout:
      --defaults-file FILE        read only this option file
      --defaults-extra-file FILE  read this option file after the global ones
      --no-defaults               read no option file
      --defaults-group-suffix SUFFIX
                          read each group with SUFFIX too, e.g. [client_prod]
                          (env MYSQL_GROUP_SUFFIX)
      --print-defaults    show the options the files give (passwords as *****), and
                          exit
  The last of -P, -S and --protocol says how to connect: a port means TCP.

  -?, --help
  -V, --version

Options take their value as --opt=value or --opt value (-hHOST or -h HOST); "--" ends
the options. A reply larger than 64 MiB is refused unread.
Exit status: 0 all replies read and stored, 1 a reply was refused, 2 a database
failure, 64 a usage error, 70 an internal error (said in one line on standard
error), 74 the report could not be written to standard output (standard error
then says how many replies were stored).
Later files are processed after a failure.
)";

} // namespace

namespace {

// A variable that is set but empty counts as unset, so callers can test the result against "" to
// learn whether it applies.
std::string envOr(const char *name, const std::string &fallback) {
    const char *value = std::getenv(name);
    return value && *value ? value : fallback;
}

// Reads all of `text` as a decimal integer within [low, high], or throws with the option's name
// and the text. For a port, "3306" passes, "3306x" fails on the character left over and "70000"
// fails on the range.
long long number(const std::string &option, const std::string &text, long long low, long long high, const char *what) {
    // strtoll leaves errno alone on success, so an old ERANGE would otherwise make a good number
    // look too large.
    errno = 0;
    char *end = nullptr;
    long long value = std::strtoll(text.c_str(), &end, 10);
    // The empty text needs its own test: strtoll reads it as 0 with nothing left over, which would
    // pass wherever 0 is in range. ERANGE matters when the bounds are LLONG_MIN and LLONG_MAX,
    // because strtoll then returns the bound itself.
    if (text.empty() || *end || errno == ERANGE || value < low || value > high) {
        throw UsageError{option + ": not " + what + ": " + text};
    }
    return value;
}

unsigned portNumber(const std::string &option, const std::string &text) {
    // The range starts at 1, which keeps 0 free to mean that no port was given.
    return static_cast<unsigned>(number(option, text, 1, 65535, "a port number"));
}

void readable(const std::string &file) {
    if (access(file.c_str(), R_OK) != 0) {
        throw UsageError{"cannot read the option file " + file + ": " + std::strerror(errno)};
    }
}

// One option: its long name without dashes, its one-letter form and the setter that stores it.
// Names and letters must be unique, since the lookups in parseCommandLine() run through the whole
// table and keep the last match.
struct Spec {
    const char *name;
    char letter; // 0: no short form
    bool takesValue;
    // `option` is the spelling to use in error texts, such as "-P", "--port" or the wording for an
    // option file. `value` is empty for an option that takes none.
    std::function<void(Options &, const std::string &option, const std::string &value)> set;
};

// One line per option: a new option (such as another output or mode) is one more line.
const std::vector<Spec> &specs() {
    // Built once, on the first call, and shared by the command line and the option files, so both
    // go through the same range checks.
    static const std::vector<Spec> table = {
        {"payload", 0, true, [](Options &o, auto &, auto &v) { o.payload = v; }},
        {"ok-code", 0, true,
         [](Options &o, auto &n, auto &v) { o.okCode = number(n, v, LLONG_MIN, LLONG_MAX, "an integer"); }},
        {"allow-empty-topology", 0, false, [](Options &o, auto &, auto &) { o.allowEmptyTopology = true; }},
        {"check", 0, false, [](Options &o, auto &, auto &) { o.check = true; }},
        {"plan", 0, false, [](Options &o, auto &, auto &) { o.plan = true; }},
        {"no-transaction", 0, false, [](Options &o, auto &, auto &) { o.transaction = false; }},
        {"retries", 0, true,
         [](Options &o, auto &n, auto &v) { o.retries = static_cast<int>(number(n, v, 0, 100, "a count")); }},
        {"json", 0, false, [](Options &o, auto &, auto &) { o.output = Output::kJson; }},
        {"quiet", 0, false, [](Options &o, auto &, auto &) { o.quiet = true; }},
        {"host", 'h', true, [](Options &o, auto &, auto &v) { o.host = v; }},
        // As with the mariadb client, the last of --port, --socket and --protocol says
        // how to connect: a port means TCP, a socket the socket.
        {"port", 'P', true,
         [](Options &o, auto &n, auto &v) {
             o.port = portNumber(n, v);
             o.protocol = "tcp";
         }},
        {"socket", 'S', true,
         [](Options &o, auto &, auto &v) {
             o.socket = v;
             o.protocol = "socket";
         }},
        {"protocol", 0, true,
         [](Options &o, auto &n, auto &v) {
             // Stored in lower case, because later code compares with "tcp" and "socket" exactly;
             // the error shows the word as it was typed.
             const std::string p = lower(v);
             if (p != "tcp" && p != "socket") {
                 throw UsageError{n + ": not tcp or socket: " + v};
             }
             o.protocol = p;
         }},
        {"user", 'u', true, [](Options &o, auto &, auto &v) { o.user = v; }},
        {"password", 'p', false, [](Options &o, auto &, auto &) { o.promptPassword = true; }},
        {"database-password-file", 0, true, [](Options &o, auto &, auto &v) { o.passwordFile = v; }},
        {"charset", 0, true, [](Options &o, auto &, auto &v) { o.charset = v; }},
        {"default-character-set", 0, true, [](Options &o, auto &, auto &v) { o.charset = v; }},
        {"timeout", 0, true,
         [](Options &o, auto &n, auto &v) {
             // As 0 lies outside the range, it can stand for "no timeout given" in
             // Options::timeout.
             o.timeout = static_cast<unsigned>(number(n, v, 2, 86400, "seconds (2 or more)"));
         }},
        {"defaults-file", 0, true, [](Options &o, auto &, auto &v) { o.defaultsFile = v; }},
        {"defaults-extra-file", 0, true, [](Options &o, auto &, auto &v) { o.defaultsExtraFile = v; }},
        {"no-defaults", 0, false, [](Options &o, auto &, auto &) { o.noDefaults = true; }},
        {"defaults-group-suffix", 0, true, [](Options &o, auto &, auto &v) { o.groupSuffix = v; }},
        {"print-defaults", 0, false, [](Options &o, auto &, auto &) { o.printDefaults = true; }},
        {"help", '?', false,
         [](Options &, auto &, auto &) {
             // Leaves from inside the parse, so nothing after --help is looked at, while a wrong
             // option before it is still refused. --version does the same.
             std::fputs((kUsageHead + kindLines() + kUsageOptions).c_str(), stdout);
             std::exit(kOk);
         }},
        {"version", 'V', false,
         [](Options &, auto &, auto &) {
             std::printf("orlo-sync %s\n", ORLO_VERSION);
             std::exit(kOk);
         }},
    };
    return table;
}

const char kNoPasswordArgument[] =
    "a password is never given as an argument: use -p to be asked, --database-password-file or ORLO_DB_PASSWORD";

} // namespace

// The pause in milliseconds before a retry, doubling from 50: attempts 0, 1, 2, 3 give 50, 100,
// 200, 400, and from 4 on it stays at 800. The clamp keeps the shift defined for a negative
// attempt and bounded for --retries 100.
unsigned retryPauseMs(int attempt) { return 50u << std::min(std::max(attempt, 0), 4); }

// Works in three steps: the words of argv, then the environment for what they left open, then the
// combinations that contradict each other. The order gives the command line its precedence, as
// each variable is looked at only while its field is still empty or 0.
Options parseCommandLine(int argc, char **argv) {
    Options o;
    std::vector<std::string> positional;
    // afterBarePassword holds for just the next word: each turn copies it and clears it before
    // doing anything else.
    bool optionsEnded = false, afterBarePassword = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        const bool wasAfterBarePassword = afterBarePassword;
        afterBarePassword = false;
        // A lone "-" is a file name here, meaning standard input, and after "--" even a word
        // beginning with a dash is positional.
        if (optionsEnded || arg == "-" || arg.size() < 2 || arg[0] != '-') {
            // "-p SECRET": a word after a bare -p that is neither the KIND nor a file is a
            // password typed as an argument. It is refused unshown, as -pSECRET is.
            if (wasAfterBarePassword && !optionsEnded &&
                !(positional.empty() ? findKind(arg) != nullptr : access(arg.c_str(), F_OK) == 0)) {
                // Reached by the first positional word after -p when it names no KIND, or by a
                // later one when no such file exists. So "-p KIND" and "KIND -p FILE" pass for a
                // known KIND and an existing FILE.
                throw UsageError{kNoPasswordArgument};
            }
            positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        const Spec *spec = nullptr;
        std::string shown, value;
        bool hasValue = false;
        if (arg[1] == '-') {
            std::string name = arg.substr(2);
            // Only the first '=' splits: "--payload=/a=b" has the value "/a=b". "--payload=" has
            // an empty value that still counts as given, so the next word is not taken for it.
            std::string::size_type eq = name.find('=');
            if (eq != std::string::npos) {
                value = name.substr(eq + 1);
                name.resize(eq);
                hasValue = true;
            }
            shown = "--" + name;
            // Long names must match in full; a shortened form such as --pay is unknown.
            for (const Spec &s : specs()) {
                if (name == s.name) {
                    spec = &s;
                }
            }
        } else {
            // "-payload" is --payload with one dash, not -p with a value: say so, rather
            // than take it for a password typed as an argument.
            const std::string word = arg.substr(1, arg.find('=') - 1);
            // A single letter is let through, so "-h=x" goes on as a short option. A word that
            // spells a long name is refused even if its first letter is an option: "-host" is not
            // -h with the value "ost", which has to be written "-h ost".
            for (const Spec &s : specs()) {
                if (word.size() > 1 && word == s.name) {
                    throw UsageError{"unknown option -" + word + "; did you mean --" + word + "?"};
                }
            }
            shown = arg.substr(0, 2);
            for (const Spec &s : specs()) {
                if (s.letter && arg[1] == s.letter) {
                    spec = &s;
                }
            }
            // The rest of the word is the value as it stands, an '=' included. Short flags cannot
            // be joined, as the second letter would be taken for a value.
            if (arg.size() > 2) {
                value = arg.substr(2);
                hasValue = true;
            }
        }
        if (!spec) {
            // A file whose name begins with '-' is shown how to name it; a word that is
            // no file is not shown whole, for it may be a password.
            const bool file = access(arg.c_str(), F_OK) == 0;
            throw UsageError{"unknown option " + shown +
                             (file ? "; to read the file " + arg + ", write ./" + arg + " or put -- before it" : "")};
        }
        // Comes before the general "takes no value" test so that -pSECRET and --password=SECRET
        // get the text that names the other ways. Neither message shows the value.
        if (spec->letter == 'p' && hasValue) {
            throw UsageError{kNoPasswordArgument};
        }
        afterBarePassword = spec->letter == 'p';
        if (!spec->takesValue && hasValue) {
            throw UsageError{shown + " takes no value"};
        }
        if (spec->takesValue && !hasValue) {
            if (i + 1 >= argc) {
                throw UsageError{shown + " needs a value"};
            }
            // The next word is taken whatever it looks like: "--host --quiet" makes "--quiet" the
            // host.
            value = argv[++i];
        }
        spec->set(o, shown, value);
        // Recorded under the long name, so -u and --user are both found as "user". Values from the
        // environment are not recorded here, which is how credentialSources() can tell them apart.
        o.given.emplace_back(spec->name);
    }

    // The environment fills in what the command line left open; a host or a socket given
    // on the command line says where to connect, so neither variable applies then.
    // They stand for options given before the command line's: ORLO_DB_PORT alone means
    // TCP, beside ORLO_DB_SOCKET the socket.
    const bool protocolGiven = !o.protocol.empty();
    if (o.port == 0 && !envOr("ORLO_DB_PORT", "").empty()) {
        o.port = portNumber("ORLO_DB_PORT", envOr("ORLO_DB_PORT", ""));
        if (!protocolGiven) {
            o.protocol = "tcp";
        }
    }
    if (o.host.empty() && o.socket.empty()) {
        o.host = envOr("ORLO_DB_HOST", "");
        o.socket = envOr("ORLO_DB_SOCKET", "");
        // protocolGiven was settled before either variable was read. A test of o.protocol here
        // would find the "tcp" just set by ORLO_DB_PORT, and the socket would lose when both
        // variables are set.
        if (!protocolGiven && !o.socket.empty()) {
            o.protocol = "socket";
        }
    }
    if (o.user.empty()) {
        o.user = envOr("ORLO_DB_USER", "");
    }
    if (o.timeout == 0 && !envOr("ORLO_DB_TIMEOUT", "").empty()) {
        o.timeout = static_cast<unsigned>(
            number("ORLO_DB_TIMEOUT", envOr("ORLO_DB_TIMEOUT", ""), 2, 86400, "seconds (2 or more)"));
    }

    if (o.promptPassword && !o.passwordFile.empty()) {
        throw UsageError{"-p and --database-password-file both name a password source; give one"};
    }
    if (o.noDefaults && (!o.defaultsFile.empty() || !o.defaultsExtraFile.empty())) {
        throw UsageError{"--no-defaults reads no option file, yet one is named"};
    }
    if (!o.passwordFile.empty()) {
        // A folder opens and reads as nothing: it would become an empty password.
        struct stat st {};
        // A failing stat() ends the test, so errno belongs to whichever call failed.
        // databasePassword() opens the file anew and reports its own failure if the file has gone
        // by then.
        if (stat(o.passwordFile.c_str(), &st) != 0 || access(o.passwordFile.c_str(), R_OK) != 0) {
            throw UsageError{"cannot read the password file " + o.passwordFile + ": " + std::strerror(errno)};
        }
        // Pipes and devices are refused along with folders, so a shell's process substitution
        // cannot serve as the password file.
        if (!S_ISREG(st.st_mode)) {
            throw UsageError{"the password file " + o.passwordFile + " is not a regular file"};
        }
    }
    if (!o.defaultsFile.empty()) {
        readable(o.defaultsFile);
    }
    if (!o.defaultsExtraFile.empty()) {
        readable(o.defaultsExtraFile);
    }
    if (o.check && o.plan) {
        throw UsageError{"--check and --plan: give one"};
    }
    if (o.quiet && o.output == Output::kJson) {
        throw UsageError{"--quiet and --json: give one"};
    }
    // Returns before KIND is looked at: `kind` and `files` stay empty even if words for them were
    // given, so such Options can only be used for printing.
    if (o.printDefaults) {
        return o;
    }
    if (positional.empty()) {
        throw UsageError{"KIND is missing"};
    }
    o.kind = positional.front();
    if (!findKind(o.kind)) {
        // Not shown: the word may be a password typed in the wrong place.
        throw UsageError{"unknown KIND: give " + kindNames()};
    }
    o.files.assign(positional.begin() + 1, positional.end());
    if (o.files.empty()) {
        // "-" stands for standard input, so the list of files is never empty once a KIND was
        // accepted.
        o.files.push_back("-");
    }
    return o;
}

namespace {

// While the prompt has echo off, a signal that ends or stops the tool puts the terminal
// back first.
int g_promptTty = -1;
// A signal handler receives only the signal's number, so the terminal and its two settings reach
// it through these globals. promptForPassword() fills them before it installs the handlers.
termios g_promptSaved{};
const int kPromptSignals[] = {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGTSTP};

termios g_promptQuiet{};
// Set by the handler and read by the prompt's loop, hence the one kind of object the language lets
// both touch.
volatile sig_atomic_t g_promptResumed = 0;

extern "C" void restoreEchoAndRaise(int signal) {
    // TCSAFLUSH also drops what was typed but not yet read, so half a password does not end up in
    // the shell that takes over the terminal.
    tcsetattr(g_promptTty, TCSAFLUSH, &g_promptSaved);
    std::signal(signal, SIG_DFL);
    // The signal is blocked while its own handler runs, so this one stays pending and acts on
    // return. By then the default action is back and the tool ends by the signal itself, which is
    // what its parent sees.
    std::raise(signal);
}

// ^Z: the terminal echoes while the tool is stopped; once it goes on, echo is off again and
// the prompt asks anew (the terminal dropped the half-typed line), as getpass does.
extern "C" void stopWithEchoOn(int signal) {
    const int savedErrno = errno;
    tcsetattr(g_promptTty, TCSAFLUSH, &g_promptSaved);
    struct sigaction stop {
    }, previous{};
    stop.sa_handler = SIG_DFL;
    sigemptyset(&stop.sa_mask);
    // The default action has to be in place for raise() to stop the process; with the handler
    // still installed it would only be entered again.
    sigaction(signal, &stop, &previous);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    // Within its own handler the signal is blocked, and a blocked SIGTSTP would merely stay
    // pending instead of stopping the tool here.
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(signal); // stops here until continued
    sigprocmask(SIG_BLOCK, &set, nullptr);
    // The handler goes back in before echo is turned off, so a second ^Z finds it ready to restore
    // the terminal again.
    sigaction(signal, &previous, nullptr);
    tcsetattr(g_promptTty, TCSAFLUSH, &g_promptQuiet);
    g_promptResumed = 1;
    errno = savedErrno;
}

// Talks to /dev/tty and not to standard input or output, which may be carrying replies and
// reports. End of input before any key gives an empty password.
std::string promptForPassword() {
    int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty < 0) {
        throw UsageError{"-p asks on a terminal and there is none: use --database-password-file or ORLO_DB_PASSWORD"};
    }
    // Echo goes off before the prompt shows, so that nothing typed after it is echoed or flushed.
    termios saved{};
    // When the settings cannot be read, none are changed and no handler is installed. `previous`
    // is then never filled, so the clean-up below depends on the same flag.
    bool restore = tcgetattr(tty, &saved) == 0;
    struct sigaction previous[sizeof kPromptSignals / sizeof *kPromptSignals];
    if (restore) {
        g_promptTty = tty;
        g_promptSaved = saved;
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // In canonical mode the terminal does the line editing, so the loop below needs no
        // handling of backspace and sees a line only once it is finished.
        quiet.c_lflag |= ICANON;
        g_promptQuiet = quiet;
        struct sigaction restoring {};
        sigemptyset(&restoring.sa_mask);
        for (std::size_t i = 0; i < sizeof kPromptSignals / sizeof *kPromptSignals; ++i) {
            restoring.sa_handler = kPromptSignals[i] == SIGTSTP ? stopWithEchoOn : restoreEchoAndRaise;
            sigaction(kPromptSignals[i], &restoring, &previous[i]);
        }
        // The handlers are in place first; the other way round, a ^C in between would leave the
        // terminal without echo.
        tcsetattr(tty, TCSAFLUSH, &quiet);
    }
    const char prompt[] = "Enter password: ";
    // ^Z is taken only while waiting for a key (ppoll unblocks it), so that a stop that
    // lands between the prompt and the wait is seen there too and asks anew.
    sigset_t stop, unblocked;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTSTP);
    sigprocmask(SIG_BLOCK, &stop, &unblocked);
    // The mask to wait with is the caller's own less SIGTSTP, so ^Z works at the prompt even if
    // the caller had it blocked.
    sigset_t waiting = unblocked;
    sigdelset(&waiting, SIGTSTP);
    (void)!write(tty, prompt, sizeof prompt - 1);
    std::string password;
    char c;
    for (;;) {
        if (g_promptResumed) {
            g_promptResumed = 0;
            // Characters read before the stop belong to a line the terminal has since dropped;
            // keeping them would put them in front of the newly typed password.
            password.clear();
            (void)!write(tty, "\n", 1);
            (void)!write(tty, prompt, sizeof prompt - 1);
        }
        pollfd key{tty, POLLIN, 0};
        if (ppoll(&key, 1, nullptr, &waiting) < 0) {
            // EINTR is the usual sign of a ^Z that was continued, and going round again lets the
            // test above show the prompt anew. Another failure ends the wait with what was read so
            // far.
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        const ssize_t n = read(tty, &c, 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n != 1 || c == '\n' || c == '\r') {
            break;
        }
        password += c;
    }
    // The handlers are still installed here on purpose: a ^Z held back since the last wait is
    // delivered now and still gets echo on while stopped. The next step then restores the saved
    // settings, whatever the handler left.
    sigprocmask(SIG_SETMASK, &unblocked, nullptr);
    if (restore) {
        tcsetattr(tty, TCSAFLUSH, &saved);
        for (std::size_t i = 0; i < sizeof kPromptSignals / sizeof *kPromptSignals; ++i) {
            sigaction(kPromptSignals[i], &previous[i], nullptr);
        }
    }
    (void)!write(tty, "\n", 1);
    close(tty);
    return password;
}

} // namespace

// Takes the first source present: the prompt, the password file, then ORLO_DB_PASSWORD. An empty
// result means none of them gave one. credentialSources() reports in the same order and has to
// change along with this.
std::string databasePassword(const Options &o) {
    if (o.promptPassword) {
        return promptForPassword();
    }
    if (o.passwordFile.empty()) {
        return envOr("ORLO_DB_PASSWORD", "");
    }
    // As ssh does for a key: a password others may read is no longer only this account's.
    struct stat info {};
    // Any permission bit for group or others counts: mode 0640 draws the warning, 0600 does not.
    // The file is read either way.
    if (stat(o.passwordFile.c_str(), &info) == 0 && (info.st_mode & (S_IRWXG | S_IRWXO))) {
        std::fprintf(stderr,
                     "orlo-sync: warning: the password file %s can be read or changed by others (mode %04o); "
                     "chmod 600 %s\n",
                     printable(o.passwordFile, 1024).c_str(), static_cast<unsigned>(info.st_mode & 07777),
                     printable(o.passwordFile, 1024).c_str());
    }
    std::ifstream in(o.passwordFile);
    if (!in) {
        throw UsageError{"cannot read the password file " + o.passwordFile};
    }
    std::string password;
    std::getline(in, password);
    // getline() also sets the fail bit on an empty file, which is taken as an empty password; only
    // a true read error is refused.
    if (in.bad()) {
        throw UsageError{"cannot read the password file " + o.passwordFile};
    }
    // A file with CRLF line ends leaves the '\r' on the line. Other blanks are kept, as they may
    // be part of the password.
    if (!password.empty() && password.back() == '\r') {
        password.pop_back();
    }
    return password;
}

// Needs the finished result of parseCommandLine(), as o.given decides which lines of the files are
// passed over. With --no-defaults it leaves fileOptions as it was, so the lookups below find
// nothing from a file.
void readOptionFiles(Options &o) {
    if (o.noDefaults) {
        return;
    }
    if (!o.defaultsFile.empty() && !o.defaultsExtraFile.empty()) {
        std::fprintf(stderr, "orlo-sync: warning: --defaults-file reads that file only, so %s is not read\n",
                     printable(o.defaultsExtraFile, 1024).c_str());
    }
    // Asks whether the option was given, not whether it is empty: "--defaults-group-suffix=" thus
    // switches MYSQL_GROUP_SUFFIX off.
    const bool suffixGiven = std::find(o.given.begin(), o.given.end(), "defaults-group-suffix") != o.given.end();
    const std::string suffix = suffixGiven ? o.groupSuffix : envOr("MYSQL_GROUP_SUFFIX", "");
    o.fileOptions = readOptionFiles(optionFiles(o.defaultsFile, o.defaultsExtraFile), "orlo-sync", suffix);
    // The tool's own group may hold its options too; the command line wins, and within
    // the files the line read last.
    for (const OptionLine &line : o.fileOptions.lines) {
        std::string bare;
        // The command line wins, then the environment (ORLO_DB_TIMEOUT), then the files.
        if (!line.toolGroup || !toolOption(line.name, &bare) ||
            std::find(o.given.begin(), o.given.end(), bare) != o.given.end() || (bare == "timeout" && o.timeout)) {
            continue;
        }
        for (const Spec &spec : specs()) {
            if (bare == spec.name) {
                if (!line.hasValue) {
                    throw UsageError{line.name + " in an option file needs a value"};
                }
                // The setter of the command line is used again, so a value out of range in a file
                // is a usage error as well, worded with the option's name as the file spells it.
                spec.set(o, line.name + " in an option file", line.value);
            }
        }
    }
}

std::string printedDefaults(const Options &o) {
    std::string text;
    for (const OptionLine &line : o.fileOptions.lines) {
        const bool secret = bareOptionName(line.name) == "password";
        text += "--" + line.name + (line.hasValue ? "=" + (secret ? std::string("*****") : line.value) : "") + "\n";
    }
    return text;
}

namespace {

// The last line of the groups read that gives `name`, or null.
const OptionLine *fileLine(const Options &o, const std::string &name) {
    // The search runs to the end because a later line overrides an earlier one. The pointer leads
    // into o.fileOptions.lines and holds only while that list is unchanged.
    const OptionLine *found = nullptr;
    for (const OptionLine &line : o.fileOptions.lines) {
        if (line.hasValue && bareOptionName(line.name) == name) {
            found = &line;
        }
    }
    return found;
}

std::string fileValue(const Options &o, const std::string &name) {
    const OptionLine *line = fileLine(o, name);
    return line ? line->value : "";
}

std::string placeOf(const OptionLine &line) {
    return "[" + printable(line.group) + "] of " + printable(line.file, 1024);
}

bool given(const Options &o, const char *option) {
    return std::find(o.given.begin(), o.given.end(), option) != o.given.end();
}

} // namespace

// Describes the server and user for messages, without connecting. A host db1 with no port and no
// protocol gives "db1:3306 as 'USER'"; with neither host nor socket it is "the default socket as
// 'USER'".
std::string connectionTarget(const Options &o) {
    std::string user = o.user.empty() ? fileValue(o, "user") : o.user;
    if (user.empty()) {
        // The client library's default: the login name.
        const passwd *entry = getpwuid(geteuid());
        // getpwuid() returns null for a user id without an account entry, in which case the name
        // stays empty.
        user = entry ? entry->pw_name : "";
    }
    const std::string protocol = o.protocol.empty() ? lower(o.fileOptions.protocol) : o.protocol;
    const std::string host = o.host.empty() ? fileValue(o, "host") : o.host;
    const std::string socket = o.socket.empty() ? fileValue(o, "socket") : o.socket;
    std::string port = o.port ? std::to_string(o.port) : fileValue(o, "port");
    std::string where;
    // Without a protocol, the host decides as in the client library: "localhost" or no host means
    // the Unix socket, another name means TCP.
    if (protocol == "tcp" || (protocol != "socket" && !host.empty() && host != "localhost")) {
        where = (host.empty() ? "localhost" : host) + ":" + (port.empty() ? "3306" : port);
    } else {
        where = socket.empty() ? "the default socket" : "the socket " + socket;
    }
    return printable(where, 1024) + " as '" + printable(user) + "'";
}

// Names where the user and the password come from, never the password itself. Each chain of tests
// follows the order in which the sources win, so the first match is the one in effect.
std::string credentialSources(const Options &o) {
    std::string user = "the user from ";
    if (given(o, "user")) {
        user += "--user";
    } else if (!o.user.empty()) {
        // The command line and ORLO_DB_USER fill the same field, so a user that was not given as
        // an option must be the variable's.
        user += "ORLO_DB_USER";
    } else if (const OptionLine *line = fileLine(o, "user")) {
        user += placeOf(*line);
    } else {
        user += "the login name";
    }
    std::string password = "the password from ";
    if (o.promptPassword) {
        password += "the prompt";
    } else if (!o.passwordFile.empty()) {
        password += "the file " + printable(o.passwordFile, 1024);
    } else if (!envOr("ORLO_DB_PASSWORD", "").empty()) {
        password += "ORLO_DB_PASSWORD";
    } else if (const OptionLine *line = o.noDefaults ? nullptr : fileLine(o, "password")) {
        password += placeOf(*line);
    } else if (!envOr("MYSQL_PWD", "").empty()) {
        // The client library's last resort, after the option files.
        password += "MYSQL_PWD";
    } else {
        // Replaces the whole phrase rather than adding to it, so the result ends in "no password"
        // and not in "the password from no password".
        password = "no password";
    }
    return user + ", " + password;
}

// Lists just the places that an option file settled, for example "the host from [client] of FILE,
// the port from [client] of FILE". What the command line or the environment set is left out, and
// the text is empty when nothing came from a file.
std::string placeSources(const Options &o) {
    std::string text;
    const struct {
        const char *name;
        bool set;
    } places[] = {{"socket", !o.socket.empty()}, {"host", !o.host.empty()}, {"port", o.port != 0}};
    for (const auto &place : places) {
        const OptionLine *line = place.set || o.noDefaults ? nullptr : fileLine(o, place.name);
        if (line) {
            text += (text.empty() ? "" : ", ") + std::string("the ") + place.name + " from " + placeOf(*line);
        }
    }
    return text;
}

// Warns of a user or password that stands only in a group this tool does not read. The warning is
// given only when no other source here supplies that item, since the line would then make no
// difference.
void warnOfUnreadCredentials(const Options &o) {
    const bool userElsewhere = !o.user.empty() || fileLine(o, "user");
    const bool passwordElsewhere = o.promptPassword || !o.passwordFile.empty() ||
                                   !envOr("ORLO_DB_PASSWORD", "").empty() || fileLine(o, "password");
    for (const auto &[name, elsewhere] :
         {std::pair<std::string, bool>{"user", userElsewhere}, {"password", passwordElsewhere}}) {
        const OptionLine *last = nullptr; // as the client would take it
        for (const OptionLine &line : o.fileOptions.unread) {
            // A later line replaces an earlier one, so the message names the place whose value the
            // mariadb client would use.
            last = line.name == name ? &line : last;
        }
        if (last && !elsewhere) {
            std::fprintf(stderr,
                         "orlo-sync: warning: the %s in [%s] of %s is the mariadb client's own and not read; "
                         "put it in [client] or [orlo-sync]\n",
                         name.c_str(), printable(last->group).c_str(), printable(last->file, 1024).c_str());
        }
    }
}

// Builds the settings for the SQL layer. The user, host and password of the command line are not
// part of them; only timeouts, protocol and the option files' text are set here. It relies on
// readOptionFiles() having run.
toolkit::SqlConnectionOptions connectionOptions(const Options &o) {
    toolkit::SqlConnectionOptions options;
    if (o.timeout) {
        options.connectTimeout = options.readTimeout = options.writeTimeout = o.timeout;
    }
    options.protocol = o.protocol;
    if (o.noDefaults) {
        return options;
    }
    warnOfUnreadCredentials(o);
    const OptionFileOptions &files = o.fileOptions;
    // A file may shorten the wait for a connection, never lengthen it past the default or
    // lift it (0): one call stays within connect + read timeout.
    if (o.timeout == 0 && !files.connectTimeout.empty()) {
        const long long seconds =
            number("connect-timeout" + files.connectTimeoutWhere, files.connectTimeout, 0, LLONG_MAX, "whole seconds");
        if (seconds > 0) {
            // The smaller value is picked as a long long before the cast: cast first, 4294967301
            // would become 5.
            options.connectTimeout = static_cast<unsigned>(std::min<long long>(seconds, options.connectTimeout));
        }
    }
    // Checked only when it would be used: a protocol from the command line or the environment
    // hides a wrong one in a file.
    if (options.protocol.empty() && !files.protocol.empty()) {
        if (files.protocol != "tcp" && files.protocol != "socket") {
            throw UsageError{"the option files ask for the protocol " + printable(files.protocol) +
                             ": give tcp or socket"};
        }
        options.protocol = files.protocol;
    }
    // The client library reads what the files say from one file in memory, open for as
    // long as the tool runs (a reconnect reads it again): nothing is left behind, whatever
    // ends the tool, and no folder must be writable.
    int fd = memfd_create("orlo-sync-options", MFD_CLOEXEC);
    if (fd < 0) {
        throw UsageError{std::string("cannot hold the option files' options: ") + std::strerror(errno)};
    }
    // A partial write is refused too, since the client library would otherwise read options cut
    // off in the middle.
    if (write(fd, files.text.data(), files.text.size()) != static_cast<ssize_t>(files.text.size())) {
        throw UsageError{std::string("cannot hold the option files' options: ") + std::strerror(errno)};
    }
    options.optionGroup = "orlo-sync";
    // Opening this path gives the memory file a fresh position at its start, so the offset left by
    // write() does no harm and each reconnect reads the whole text. The descriptor must stay open,
    // as the path is gone once it is closed.
    options.optionFile = "/proc/self/fd/" + std::to_string(fd);
    return options;
}

} // namespace orlo::host
