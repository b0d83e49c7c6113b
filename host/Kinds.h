// The reply kinds orlo-sync knows, each described once: its word on the command line, its
// line in the usage, the class that reads it, and the job that reads, stores, plans and
// reports one reply of it. Everything that lists kinds comes from here.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace orlo::host {

struct Job;

struct Kind {
    const char *name;    // the KIND argument
    const char *help;    // its line in the usage
    const char *payload; // the class that reads a reply, named from the job's type
    const char *corpus;  // its fuzz target and corpus under fuzz/corpus
    const char *sample;  // its sample reply under examples/replies
    std::unique_ptr<Job> (*job)();
};

const std::vector<Kind> &kinds();

// Null for a word that names no kind.
const Kind *findKind(const std::string &name);

// "topology, ..., token or empty"
std::string kindNames();

// One line per kind, as the usage lists them.
std::string kindLines();

} // namespace orlo::host
