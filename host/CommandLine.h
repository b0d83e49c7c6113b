// orlo-sync's command line, in the mariadb client's conventions, and the connection it
// describes once the environment and the option files are taken into account.
#pragma once

#include <string>
#include <vector>

#include "OptionFiles.h"
#include "Util/SqlConnection.h"

namespace orlo::host {

enum Status { kOk = 0, kRefused = 1, kDatabaseFailure = 2, kUsage = 64, kInternalError = 70, kReportNotWritten = 74 };

// A usage error; main prints it with the usage hint and exits with kUsage.
struct UsageError {
    std::string message;
};

enum class Output { kHuman, kJson };

struct Options {
    std::string kind;
    std::vector<std::string> files;

    // What is done with each reply.
    std::string payload;
    long long okCode = 200;
    bool check = false;
    bool plan = false; // show what storing would change; store nothing
    bool allowEmptyTopology = false;
    bool transaction = true; // each reply in one transaction
    int retries = 3;         // of a transaction that met a deadlock or a lock wait timeout

    // How it is reported.
    Output output = Output::kHuman;
    bool quiet = false;

    // Where to, as given on the command line or in the environment; what neither gives
    // is left to the option files and then to the client library's defaults.
    std::string host, socket, user, protocol, charset = "utf8mb4";
    unsigned port = 0;
    std::string passwordFile;
    bool promptPassword = false;
    unsigned timeout = 0; // 0: the SQL layer's defaults

    std::string defaultsFile, defaultsExtraFile;
    bool noDefaults = false;
    std::string groupSuffix; // --defaults-group-suffix, else MYSQL_GROUP_SUFFIX
    bool printDefaults = false;

    std::vector<std::string> given; // the options the command line gave, by their long names
    OptionFileOptions fileOptions;  // what the option files say, once read
};

// The pause before storing again a reply whose transaction met a deadlock or a lock
// wait timeout, after `attempt` attempts (from 0): 50 ms, doubling up to 800 ms.
unsigned retryPauseMs(int attempt);

// Reads the command line, then ORLO_DB_* for what it left open. Prints the help or the
// version and exits for --help and --version; throws UsageError.
Options parseCommandLine(int argc, char **argv);

// Reads the option files (none with --no-defaults) into `o.fileOptions`, and takes the
// tool's own options of its group where the command line left them open. Throws
// UsageError.
void readOptionFiles(Options &o);

// The options the files give, one "--name=value" line each as the client's
// my_print_defaults shows them, a password as "*****".
std::string printedDefaults(const Options &o);

// Where and as whom the connection goes, for a failure's words: "the socket
// /run/mysqld/mysqld.sock as 'orlo'" or "127.0.0.2:3306 as 'orlo'".
std::string connectionTarget(const Options &o);
// What gave the user and the password: "the user from [client] of /etc/mysql/my.cnf, the
// password from MYSQL_PWD" (or --user, ORLO_DB_USER, the prompt, the password file...).
std::string credentialSources(const Options &o);
// The option files that gave the socket, host or port, where the command line and the
// environment did not: "the socket from [client] of ~/.my.cnf"; "" when none did.
std::string placeSources(const Options &o);

// The database password: the password file, the terminal when asked to prompt, else
// ORLO_DB_PASSWORD, else "" (the option files' or none). Throws UsageError.
std::string databasePassword(const Options &o);

// Timeouts, option files and protocol for the pool. With --defaults-extra-file the files
// are named by a list held in memory for as long as the tool runs. Warns of a user or a
// password that only the client program's own groups give.
toolkit::SqlConnectionOptions connectionOptions(const Options &o);

} // namespace orlo::host
