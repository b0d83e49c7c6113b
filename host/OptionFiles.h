// The option files of the mariadb client, read by its rules: which files, which groups,
// what is ignored with a warning and what stops the tool.
#pragma once

#include <string>
#include <vector>

namespace orlo::host {

struct OptionFile {
    std::string path;
    bool required; // named on the command line: a file that cannot be read is an error
};

// One option line of the groups read, as the client reads it.
struct OptionLine {
    std::string name; // as written, e.g. "loose-user" or "default_character_set"
    bool hasValue = false;
    std::string value;
    bool toolGroup = false; // in the tool's own group, not a [client] one
    std::string file;       // the file that holds it
    std::string group;      // and its group, in lower case
};

// What the files say in the groups read.
struct OptionFileOptions {
    // Every option line of those groups, in the order read, under one [client] heading,
    // for the client library to take in; the protocol and connect-timeout lines and the
    // tool's own options are left out.
    std::string text;
    // The last protocol= of those groups, in lower case; empty when none says one.
    std::string protocol;
    // The last connect-timeout= as written, and where it was (" in the option file F at line N").
    std::string connectTimeout;
    std::string connectTimeoutWhere;
    std::vector<OptionLine> lines;
    std::vector<std::string> filesRead; // each file opened and read, in order
    // Each user= and password= line of [mysql] and [mariadb-client] (and their suffixed
    // names), which the client program reads and the tool does not; the value is not kept.
    std::vector<OptionLine> unread;
};

// The files the client reads: only `defaultsFile` when given; else /etc/my.cnf,
// /etc/mysql/my.cnf, $MARIADB_HOME/my.cnf (or $MYSQL_HOME's), `extraFile` and ~/.my.cnf.
std::vector<OptionFile> optionFiles(const std::string &defaultsFile, const std::string &extraFile);

// An option file's name of an option as the client matches it: in lower case, '-' for '_',
// without its loose- prefixes.
std::string bareOptionName(const std::string &name);

// Whether `name` (an option file's spelling: loose- prefix, '_' for '-') is one of the
// tool's own options that its group may set; `bare` receives the command line's name.
bool toolOption(const std::string &name, std::string *bare = nullptr);

// Reads the groups [client], [client-server], [client-mariadb] and [`group`] of `files`,
// and with a `suffix` each group's name with it appended too, following !include and
// !includedir. Lines are read as the client reads them, at most 4094 bytes at a time (a
// line's number in messages counts the file's lines, not those pieces). A
// world-writable file is ignored with a warning on standard error; an unknown option
// with the loose- prefix is skipped with one. Throws UsageError for a required file that
// cannot be read, a file over 16 MiB, an option too long to hand to the client library, a line that is neither a group,
// an option nor a directive, an option name holding a space, and an include without its path.
OptionFileOptions readOptionFiles(const std::vector<OptionFile> &files, const std::string &group,
                                  const std::string &suffix = "");

} // namespace orlo::host
