#include "OptionFiles.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "CommandLine.h"
#include "Text.h"

namespace orlo::host {

namespace {

std::string env(const char *name) {
    const char *value = std::getenv(name);
    return value ? value : "";
}

std::string trimmed(const std::string &s) {
    const char *space = " \t\r\n";
    const auto first = s.find_first_not_of(space);
    if (first == std::string::npos) {
        return "";
    }
    return s.substr(first, s.find_last_not_of(space) - first + 1);
}

// An option's value as the client reads it. A '#' outside quotes starts a comment, even
// after a backslash; a quote opens a quoted part anywhere in the value, inside which a
// backslash keeps the next character from ending it. One pair of the same quotes around
// the whole value goes (a lone leading quote stays). Then \\, \", \', \s, \t, \n,
// \r and \b stand for what they name; any other backslash stays as it is.
std::string optionValue(const std::string &raw) {
    std::string v = trimmed(raw);
    char quote = 0;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (quote && v[i] == '\\') {
            ++i;
        } else if (quote ? v[i] == quote : v[i] == '"' || v[i] == '\'') {
            quote = quote ? 0 : v[i];
        } else if (!quote && v[i] == '#') {
            v = trimmed(v.substr(0, i));
            break;
        }
    }
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
        v = v.substr(1, v.size() - 2);
    }
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] != '\\' || i + 1 == v.size()) {
            out += v[i];
            continue;
        }
        const char next = v[++i];
        const char *from = "\\\"'stnrb", *to = "\\\"' \t\n\r\b";
        const char *at = next ? std::strchr(from, next) : nullptr;
        if (at) {
            out += to[at - from];
        } else {
            out += '\\';
            out += next;
        }
    }
    return out;
}

// The client reads a file in pieces of at most 4094 bytes, each ending at a newline or at
// that length, and sees each only up to a NUL: a longer line goes on as a line of its own.
constexpr std::size_t kLineBytes = 4094;
// Far more than any option file holds; what goes past it (/dev/zero) is no option file.
constexpr std::size_t kFileBytes = 16u << 20;

// Returns false at the end of the file; `newline` says whether the piece ended a line.
bool readPiece(std::FILE *in, std::string &piece, std::size_t &total, bool &newline) {
    piece.clear();
    newline = false;
    int c = 0;
    while (piece.size() < kLineBytes && (c = getc_unlocked(in)) != EOF) {
        piece += static_cast<char>(c);
        ++total;
        if (c == '\n') {
            newline = true;
            break;
        }
    }
    if (piece.empty()) {
        return false;
    }
    piece.resize(std::strlen(piece.c_str()));
    return true;
}

// `value` as the client library reads it back. It cuts no comment, takes a leading quote
// off (and a pair around the value), trims blanks and reads the escapes below, so the value
// goes unquoted and no longer than the client read it: the library reads a line in pieces
// of the same length as the client does.
std::string forClientLibrary(const std::string &value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        const char *from = "\\\t\n\r\b", *to = "\\tnrb";
        const char *at = c ? std::strchr(from, c) : nullptr;
        const bool end = i == 0 || i + 1 == value.size();
        if (at) {
            out += '\\';
            out += to[at - from];
        } else if (end && c == ' ') {
            out += "\\s";
        } else if (i == 0 && (c == '"' || c == '\'')) {
            out += '\\';
            out += c;
        } else {
            out += c;
        }
    }
    // An empty value as the library reads it: empty, not left out.
    return out.empty() ? "\"\"" : out;
}

const char *const kToolOptions[] = {"payload", "ok-code", "retries", "timeout"};

class Reader {
public:
    Reader(const std::string &group, const std::string &suffix)
        : _groups{"client", "client-server", "client-mariadb", lower(group)}, _toolGroups{lower(group)} {
        if (!suffix.empty()) {
            for (std::size_t i = 0, n = _groups.size(); i < n; ++i) {
                _groups.push_back(_groups[i] + lower(suffix));
            }
            _toolGroups.push_back(lower(group) + lower(suffix));
            _clientProgramGroups.push_back("mysql" + lower(suffix));
            _clientProgramGroups.push_back("mariadb-client" + lower(suffix));
        }
    }

    void read(const std::string &path, bool required, int depth) {
        // The client library's limit for nested !include lines, which also ends a loop.
        if (depth > 10) {
            return;
        }
        struct stat info {};
        if (stat(path.c_str(), &info) != 0) {
            if (required) {
                throw UsageError{"cannot read the option file " + path + ": " + std::strerror(errno)};
            }
            return;
        }
        if (S_ISREG(info.st_mode) && (info.st_mode & S_IWOTH)) {
            std::fprintf(stderr, "Warning: World-writable config file '%s' is ignored\n",
                         printable(path, 1024).c_str());
            return;
        }
        std::FILE *in = std::fopen(path.c_str(), "rb");
        if (!in) {
            if (required) {
                throw UsageError{"cannot read the option file " + path + ": " + std::strerror(errno)};
            }
            return;
        }
        struct Closer {
            std::FILE *f;
            ~Closer() { std::fclose(f); }
        } closer{in};
        _result.filesRead.push_back(path);
        bool inGroup = false, anyGroup = false, clientProgramGroup = false;
        std::string raw;
        std::size_t total = 0;
        bool newline = false;
        // Lines are counted as the file has them: the rest of a long line is no line of its own.
        for (int number = 1; readPiece(in, raw, total, newline); number += newline ? 1 : 0) {
            if (total > kFileBytes) {
                throw UsageError{"the option file " + printable(path, 1024) + " is larger than 16 MiB"};
            }
            const std::string line = trimmed(raw);
            const std::string where =
                " in the option file " + printable(path, 1024) + " at line " + std::to_string(number);
            if (line.empty() || line[0] == '#' || line[0] == ';') {
                continue;
            }
            if (line[0] == '!') {
                // The client takes the piece's last byte for its newline, so a last line
                // without one names a path one byte shorter.
                directive(newline ? line : trimmed(raw.substr(0, raw.size() - 1)), where, depth);
                continue;
            }
            if (line[0] == '[') {
                const auto close = line.find(']');
                if (close == std::string::npos) {
                    throw UsageError{"a group without its closing ]" + where};
                }
                // The client drops the blanks before the ']' only.
                std::string name = line.substr(1, close - 1);
                name.erase(name.find_last_not_of(" \t") + 1);
                _group = lower(name);
                inGroup = std::find(_groups.begin(), _groups.end(), _group) != _groups.end();
                clientProgramGroup = std::find(_clientProgramGroups.begin(), _clientProgramGroups.end(), _group) !=
                                     _clientProgramGroups.end();
                anyGroup = true;
                continue;
            }
            if (!anyGroup) {
                throw UsageError{"an option before any group" + where};
            }
            if (inGroup) {
                option(line, where, path);
            } else if (clientProgramGroup) {
                credential(line, path);
            }
        }
        if (std::ferror(in)) {
            throw UsageError{"cannot read the option file " + printable(path, 1024) + ": " + std::strerror(errno)};
        }
    }

    OptionFileOptions result() const { return _result; }

private:
    // "!include FILE" and "!includedir FOLDER", blanks allowed after the '!'; the client
    // passes over any other word.
    void directive(const std::string &line, const std::string &where, int depth) {
        const std::string rest = trimmed(line.substr(1));
        const auto space = rest.find_first_of(" \t");
        const std::string word = rest.substr(0, space);
        const std::string path = space == std::string::npos ? "" : trimmed(rest.substr(space));
        if (word != "include" && word != "includedir") {
            return;
        }
        if (path.empty()) {
            throw UsageError{"!" + word + " without its path" + where};
        }
        if (word == "include") {
            const std::string group = _group;
            read(path, false, depth + 1);
            _group = group;
            return;
        }
        std::vector<std::string> names;
        DIR *dir = opendir(path.c_str());
        if (!dir) {
            throw UsageError{"cannot read the folder " + printable(path, 1024) + " of !includedir" + where + ": " +
                             std::strerror(errno)};
        }
        while (const dirent *entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".cnf") == 0) {
                names.push_back(name);
            }
        }
        closedir(dir);
        std::sort(names.begin(), names.end());
        const std::string group = _group;
        for (const std::string &name : names) {
            read(path + (path.back() == '/' ? "" : "/") + name, false, depth + 1);
        }
        _group = group;
    }

    void option(const std::string &line, const std::string &where, const std::string &file) {
        const auto eq = line.find('=');
        std::string name = trimmed(line.substr(0, eq));
        const std::string bare = bareOptionName(name);
        const bool loose = bare.size() < name.size() && lower(name).rfind("loose", 0) == 0;
        if (name.find_first_of(" \t") != std::string::npos) {
            const std::string shown = "unknown option '--" + printable(name) + "'";
            if (loose) {
                std::fprintf(stderr, "Warning: orlo-sync: %s%s\n", shown.c_str(), where.c_str());
                return;
            }
            throw UsageError{shown + where};
        }
        OptionLine read{name,
                        eq != std::string::npos,
                        eq == std::string::npos ? "" : optionValue(line.substr(eq + 1)),
                        isToolGroup(),
                        file,
                        _group};
        _result.lines.push_back(read);
        if (read.toolGroup && toolOption(name)) {
            return; // the tool's own, not the client library's
        }
        if (bare == "protocol") {
            // The client library takes a protocol's name for a number; the pool is told it.
            _result.protocol = lower(eq == std::string::npos ? "" : optionValue(line.substr(eq + 1)));
            return;
        }
        if (bare == "connect-timeout") {
            // The client library would take it over the tool's own timeout, 0 for no limit.
            _result.connectTimeout = eq == std::string::npos ? "" : optionValue(line.substr(eq + 1));
            _result.connectTimeoutWhere = where;
            return;
        }
        // The client library knows neither the loose- prefix nor a name in capitals.
        const std::string text = bare + (eq == std::string::npos ? "" : "=" + forClientLibrary(read.value));
        if (text.size() > kLineBytes) {
            throw UsageError{"the option " + printable(bare) + " is too long for the client library" + where};
        }
        _result.text += text + "\n";
    }

    // A user or password in the client program's own groups, which only it reads.
    void credential(const std::string &line, const std::string &file) {
        const auto eq = line.find('=');
        const std::string bare = bareOptionName(trimmed(line.substr(0, eq)));
        if (bare == "user" || bare == "password") {
            _result.unread.push_back({bare, eq != std::string::npos, "", false, file, _group});
        }
    }

    bool isToolGroup() const { return std::find(_toolGroups.begin(), _toolGroups.end(), _group) != _toolGroups.end(); }

    std::vector<std::string> _groups, _toolGroups, _clientProgramGroups{"mysql", "mariadb-client"};
    std::string _group; // the group of the line being read
    OptionFileOptions _result{"[client]\n", "", "", "", {}, {}, {}};
};

} // namespace

std::vector<OptionFile> optionFiles(const std::string &defaultsFile, const std::string &extraFile) {
    if (!defaultsFile.empty()) {
        return {{defaultsFile, true}};
    }
    std::vector<OptionFile> files = {{"/etc/my.cnf", false}, {"/etc/mysql/my.cnf", false}};
    const std::string home = env("MARIADB_HOME").empty() ? env("MYSQL_HOME") : env("MARIADB_HOME");
    if (!home.empty()) {
        files.push_back({home + "/my.cnf", false});
    }
    if (!extraFile.empty()) {
        files.push_back({extraFile, true});
    }
    if (!env("HOME").empty()) {
        files.push_back({env("HOME") + "/.my.cnf", false});
    }
    return files;
}

std::string bareOptionName(const std::string &name) {
    std::string n = lower(name);
    std::replace(n.begin(), n.end(), '_', '-');
    while (n.rfind("loose-", 0) == 0) {
        n = n.substr(6);
    }
    return n;
}

bool toolOption(const std::string &name, std::string *bare) {
    const std::string n = bareOptionName(name);
    for (const char *option : kToolOptions) {
        if (n == option) {
            if (bare) {
                *bare = n;
            }
            return true;
        }
    }
    return false;
}

OptionFileOptions readOptionFiles(const std::vector<OptionFile> &files, const std::string &group,
                                  const std::string &suffix) {
    Reader reader(group, suffix);
    for (const OptionFile &file : files) {
        reader.read(file.path, file.required, 0);
    }
    return reader.result();
}

} // namespace orlo::host
