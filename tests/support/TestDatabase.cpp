#include "TestDatabase.h"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace orlo::test {

namespace {

std::string environment(const char *name) {
    const char *value = std::getenv(name);
    if (!value || !*value) {
        throw std::runtime_error(std::string(name) + " is not set: run the tests through scripts/test.sh");
    }
    return value;
}

} // namespace

std::string serverSocket() { return environment("ORLO_DB_SOCKET"); }

std::string serverUser() { return environment("ORLO_DB_USER"); }

void initPool() {
    static std::once_flag once;
    std::call_once(once, [] {
        toolkit::SqlPool::Instance().Init("localhost", 0, "ORLO_DB", serverUser(), "", "utf8mb4", serverSocket());
    });
}

Rows query(const std::string &sql) {
    Rows rows;
    toolkit::SqlWriter writer(sql.c_str());
    writer << rows;
    return rows;
}

void resetTables() {
    for (const char *table : {"TrainInfo", "CarData", "DataSources", "SystemConfig", "PeakValleyConfig"}) {
        query(std::string("TRUNCATE TABLE ORLO_DB.") + table);
    }
}

GeneralLog::GeneralLog() : GeneralLog(environment("ORLO_TEST_GENERAL_LOG")) {}

GeneralLog::GeneralLog(std::string path) : _path(std::move(path)) {
    std::ifstream in(_path, std::ios::binary | std::ios::ate);
    _start = in ? static_cast<std::streamoff>(in.tellg()) : 0;
}

std::vector<std::string> GeneralLog::statements() const {
    std::ifstream in(_path, std::ios::binary);
    in.seekg(_start);
    // An entry starts with an optional timestamp, the thread id and the command; the
    // lines that follow without that prefix continue its argument.
    // The header is matched on the line's start only: a regex over a 64 KiB argument
    // would exhaust the stack.
    static const std::regex entry(R"(^(\d{6} +\d{1,2}:\d\d:\d\d\t|\t\t) *\d+ (\w+)\t?)");
    std::vector<std::string> statements;
    bool inQuery = false;
    std::string line;
    std::smatch m;
    while (std::getline(in, line)) {
        const std::string head = line.substr(0, 64);
        if (std::regex_search(head, m, entry)) {
            inQuery = m[2] == "Query";
            if (inQuery) {
                statements.push_back(line.substr(static_cast<std::size_t>(m.length(0))));
            }
        } else if (inQuery) {
            statements.back() += '\n' + line;
        }
    }
    return statements;
}

} // namespace orlo::test
