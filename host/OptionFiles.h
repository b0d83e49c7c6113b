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

// What the files say in the groups read.
struct OptionFileOptions {
    // Every option line of those groups, in the order read, under one [client] heading,
    // for the client library to take in; the protocol and connect-timeout lines are left out.
    std::string text;
    // The last protocol= of those groups, in lower case; empty when none says one.
    std::string protocol;
    // The last connect-timeout= as written, and where it was (" in the option file F at line N").
    std::string connectTimeout;
    std::string connectTimeoutWhere;
};

// The files the client reads: only `defaultsFile` when given; else /etc/my.cnf,
// /etc/mysql/my.cnf, $MARIADB_HOME/my.cnf (or $MYSQL_HOME's), `extraFile` and ~/.my.cnf.
std::vector<OptionFile> optionFiles(const std::string &defaultsFile, const std::string &extraFile);

// Reads the groups [client], [client-server], [client-mariadb] and [`group`] of `files`,
// following !include and !includedir. A world-writable file is ignored with a warning on
// standard error; an unknown option with the loose- prefix is skipped with one. Throws
// UsageError for a required file that cannot be read, a line that is neither a group,
// an option nor a directive, and an option name holding a space.
OptionFileOptions readOptionFiles(const std::vector<OptionFile> &files, const std::string &group);

} // namespace orlo::host
