// The host's registry of reply kinds against everything else that names a kind: the fuzz
// targets (as the build lists them), their corpora, the golden texts of the reading code and
// the sample replies, each read by the class the registry names.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "Job.h"
#include "Kinds.h"

namespace {

namespace fs = std::filesystem;
using orlo::host::Kind;
using orlo::host::kinds;
using testing::HasSubstr;

// The build supplies the source root, so the paths below do not depend on the directory the test
// is run from.
const fs::path kSource = ORLO_SOURCE_DIR;

// A file that cannot be opened comes back as an empty string, so a missing file shows up as a
// failed expectation in the caller.
std::string fileText(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// "target:Class|target:Class..." as fuzz/CMakeLists.txt makes its targets.
std::map<std::string, std::string> fuzzReaders() {
    std::map<std::string, std::string> readers;
    std::istringstream list(ORLO_FUZZ_READERS);
    for (std::string entry; std::getline(list, entry, '|');) {
        // "a:B" becomes readers["a"] = "B". An entry with no colon becomes both key and value,
        // because npos + 1 wraps to 0.
        const auto colon = entry.find(':');
        readers[entry.substr(0, colon)] = entry.substr(colon + 1);
    }
    return readers;
}

TEST(Kinds, EachHasAFuzzTargetACorpusAndGoldenTextsReadByItsClass) {
    const auto readers = fuzzReaders();
    const std::string examples = fileText(kSource / "tests/data/golden/examples.txt");
    for (const Kind &kind : kinds()) {
        SCOPED_TRACE(kind.name);
        const auto reader = readers.find(kind.corpus);
        // Fatal, because the next line dereferences the iterator. It ends the whole test, so the
        // kinds after this one go unchecked.
        ASSERT_NE(reader, readers.end()) << "no fuzz target " << kind.corpus;
        EXPECT_EQ(reader->second, kind.payload);
        EXPECT_FALSE(fs::is_empty(kSource / "fuzz/corpus" / kind.corpus));

        std::istringstream corpus(
            fileText(kSource / "tests/data/golden" / ("corpus-" + std::string(kind.corpus) + ".txt")));
        std::size_t documents = 0;
        for (std::string line; std::getline(corpus, line);) {
            // With start position 0, rfind matches only at the head of the line.
            if (line.rfind("== ", 0) == 0) {
                ++documents;
                EXPECT_THAT(line, testing::EndsWith(std::string(" as ") + kind.payload));
            }
        }
        // Without this count, a missing or empty golden file would pass, since the loop above
        // would check nothing.
        EXPECT_GT(documents, 0u);
        // The closing newline makes the class name match whole, not as the start of a longer one.
        EXPECT_THAT(examples, HasSubstr("== replies/" + std::string(kind.sample) + " as " + kind.payload + "\n"));
    }
}

// The reference and the man page list the kinds by hand; each list is the registry's, in its order.
TEST(Kinds, TheOperatorsReferenceAndManPageListEachInTheRegistrysOrder) {
    std::string reference = "\nKinds: ", manPage = "\n.I KIND\nis one of\n";
    const std::vector<Kind> &all = kinds();
    for (std::size_t i = 0; i < all.size(); ++i) {
        const std::string name = all[i].name;
        // For kinds a, b, c the reference gets "`a`, `b`, `c`. " and the man page ".BR a ,", ".B
        // b", "and", ".BR c ." on lines of their own. Adding to i avoids an unsigned size() - 2
        // wrapping on a short list.
        const bool last = i + 1 == all.size(), beforeLast = i + 2 == all.size();
        reference += "`" + name + "`" + (last ? ". " : ", ");
        manPage += last ? ".BR " + name + " .\n" : beforeLast ? ".B " + name + "\nand\n" : ".BR " + name + " ,\n";
    }
    EXPECT_THAT(fileText(kSource / "docs/orlo-sync.md"), HasSubstr(reference));
    EXPECT_THAT(fileText(kSource / "host/orlo-sync.1.in"), HasSubstr(manPage));
}

TEST(Kinds, EachJobReadsItsSampleReplyAndDescribesIt) {
    std::set<std::string> names;
    for (const Kind &kind : kinds()) {
        SCOPED_TRACE(kind.name);
        EXPECT_TRUE(names.insert(kind.name).second);
        // Compares addresses: the lookup must return the registry's own element, not an equal
        // copy.
        EXPECT_EQ(orlo::host::findKind(kind.name), &kind);
        rapidjson::Document reply;
        reply.Parse(fileText(kSource / "examples/replies" / kind.sample).c_str());
        // Must stop here on bad JSON, as the lookup of "data" below needs a parsed object.
        ASSERT_FALSE(reply.HasParseError());
        const auto job = kind.job();
        orlo::host::Outcome out;
        EXPECT_TRUE(job->read(reply["data"], orlo::host::Options{}, out))
            << out.refusalPath << ": " << out.refusalReason;
        // Comes after read because it works on the outcome that read was given to fill.
        job->describe(out);
        EXPECT_FALSE(out.summary.empty());
    }
    EXPECT_EQ(orlo::host::findKind("trains"), nullptr);
}

} // namespace
