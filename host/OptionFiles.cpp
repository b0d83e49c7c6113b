#include "OptionFiles.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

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

// An option's value as the client reads it: a '#' outside quotes starts a comment, one
// pair of quotes around the value goes, and \\, \", \', \s, \t, \n, \r and \b stand
// for what they name.
std::string optionValue(const std::string &raw) {
    std::string v = trimmed(raw);
    char quote = 0;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '\\') {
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
        const char *at = std::strchr(from, next);
        if (at) {
            out += to[at - from];
        } else {
            out += '\\';
            out += next;
        }
    }
    return out;
}

// `value` as the client library reads it back: quoted, with its escapes. (It cuts no
// comment, and takes only a leading quote off a value that does not end with one.)
std::string forClientLibrary(const std::string &value) {
    std::string out = "\"";
    for (char c : value) {
        const char *from = "\\\"\t\n\r\b", *to = "\\\"tnrb";
        const char *at = c ? std::strchr(from, c) : nullptr;
        if (at) {
            out += '\\';
            out += to[at - from];
        } else {
            out += c;
        }
    }
    return out + "\"";
}

class Reader {
public:
    explicit Reader(const std::string &group) : _groups{"client", "client-server", "client-mariadb", lower(group)} {}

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
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            if (required) {
                throw UsageError{"cannot read the option file " + path};
            }
            return;
        }
        bool inGroup = false, anyGroup = false;
        std::string raw;
        for (int number = 1; std::getline(in, raw); ++number) {
            const std::string line = trimmed(raw);
            const std::string where =
                " in the option file " + printable(path, 1024) + " at line " + std::to_string(number);
            if (line.empty() || line[0] == '#' || line[0] == ';') {
                continue;
            }
            if (line[0] == '!') {
                directive(line, where, depth);
                continue;
            }
            if (line[0] == '[') {
                const auto close = line.find(']');
                if (close == std::string::npos) {
                    throw UsageError{"a group without its closing ]" + where};
                }
                const std::string name = lower(trimmed(line.substr(1, close - 1)));
                inGroup = std::find(_groups.begin(), _groups.end(), name) != _groups.end();
                anyGroup = true;
                continue;
            }
            if (!anyGroup) {
                throw UsageError{"an option before any group" + where};
            }
            if (inGroup) {
                option(line, where);
            }
        }
    }

    OptionFileOptions result() const { return _result; }

private:
    void directive(const std::string &line, const std::string &where, int depth) {
        const auto space = line.find_first_of(" \t");
        const std::string word = line.substr(0, space);
        const std::string path = space == std::string::npos ? "" : trimmed(line.substr(space));
        if (word == "!include") {
            read(path, false, depth + 1);
        } else if (word == "!includedir") {
            std::vector<std::string> names;
            if (DIR *dir = opendir(path.c_str())) {
                while (const dirent *entry = readdir(dir)) {
                    const std::string name = entry->d_name;
                    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".cnf") == 0) {
                        names.push_back(name);
                    }
                }
                closedir(dir);
            }
            std::sort(names.begin(), names.end());
            for (const std::string &name : names) {
                read(path + "/" + name, false, depth + 1);
            }
        } else {
            throw UsageError{"an unknown directive " + printable(word) + where};
        }
    }

    void option(const std::string &line, const std::string &where) {
        const auto eq = line.find('=');
        std::string name = trimmed(line.substr(0, eq));
        const bool loose = lower(name).rfind("loose-", 0) == 0;
        if (name.find_first_of(" \t") != std::string::npos) {
            const std::string shown = "unknown option '--" + printable(name) + "'";
            if (loose) {
                std::fprintf(stderr, "Warning: orlo-sync: %s%s\n", shown.c_str(), where.c_str());
                return;
            }
            throw UsageError{shown + where};
        }
        std::string bare = lower(loose ? name.substr(6) : name);
        std::replace(bare.begin(), bare.end(), '_', '-');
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
        _result.text +=
            name + (eq == std::string::npos ? "" : "=" + forClientLibrary(optionValue(line.substr(eq + 1)))) + "\n";
    }

    std::vector<std::string> _groups;
    OptionFileOptions _result{"[client]\n", "", "", ""};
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

OptionFileOptions readOptionFiles(const std::vector<OptionFile> &files, const std::string &group) {
    Reader reader(group);
    for (const OptionFile &file : files) {
        reader.read(file.path, file.required, 0);
    }
    return reader.result();
}

} // namespace orlo::host
