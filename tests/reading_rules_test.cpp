// The member kinds of the reading rules as a grid: each JSON literal against each kind,
// once as a member of the object handed in and once inside a nested object member.
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "JsonText.h"
#include "PayloadReader.h"
#include "ReadError.h"
#include "RecordSteps.h"

namespace {

using orlo::detail::Reader;
using orlo::test::parse;

using orlo::test::Kind;

// Names the kind in the trace of a failing case. The switch has no default label, so a compiler
// that warns about unhandled enumerators points here when a kind is added.
const char *kindName(Kind kind) {
    switch (kind) {
    case Kind::RequiredString:
        return "required string";
    case Kind::RequiredInt:
        return "required integer";
    case Kind::OptionalString:
        return "optional string";
    case Kind::OptionalInt:
        return "optional integer";
    case Kind::RequiredOrKeepString:
        return "required-or-keep string";
    case Kind::RequiredOrKeepInt:
        return "required-or-keep integer";
    case Kind::RequiredOrEmpty:
        return "required-or-empty";
    }
    return "";
}

// One member `k` of the given kind; `attr` holds a nested probe of the same kind.
struct Probe {
    // Tests build this as an aggregate, Probe{kind, true, "before", 77, &probe}, so the order of
    // the members matters. The defaults "before" and 77 are what the tests look for to show that a
    // read left the field alone.
    Kind kind;
    bool nested = false;
    std::string text = "before";
    int32_t number = 77;
    // Not owned. It must be set when nested is true, since the read dereferences it, and the probe
    // it points to must outlive that read.
    Probe *inner = nullptr;

    bool jsonToObject(const rapidjson::Value &object) {
        return orlo::detail::readObject(object, [&](Reader &in) {
            // A nested probe reads only "attr" and leaves "k" to the inner probe, so its own kind,
            // text and number play no part. Checks on the field therefore look at the inner probe
            // in both forms.
            if (nested) {
                return in.requiredObject("attr", *inner);
            }
            switch (kind) {
            case Kind::RequiredString:
                return in.required("k", text);
            case Kind::RequiredInt:
                return in.required("k", number);
            case Kind::OptionalString:
                return in.optional("k", text);
            case Kind::OptionalInt:
                return in.optional("k", number);
            case Kind::RequiredOrKeepString:
                return in.requiredOrKeep("k", text);
            case Kind::RequiredOrKeepInt:
                return in.requiredOrKeep("k", number);
            case Kind::RequiredOrEmpty:
                return in.requiredOrEmpty("k", text);
            }
            // Reached only by a value outside the enumerators above; false makes such a probe fail
            // instead of passing unread.
            return false;
        });
    }
};

// Outcomes: "=X" reads true with the field X, "keep" true with the field unchanged,
// "empty" true with the text emptied, "fail" false with the field unchanged.
struct Case {
    const char *literal; // nullptr: the member is missing
    const char *found;   // how a failure describes the value
    const char *requiredString;
    const char *requiredInt;
    // The two lenient columns are for required-or-keep: a value of the wrong type is ignored and
    // the read stays true, but a missing member still fails.
    const char *lenientString;
    const char *lenientInt;
    // Required-or-empty differs from required-or-keep only on a value of the wrong type: the text
    // is emptied instead of kept. Absence fails here too.
    const char *stringOrEmpty;
};

const Case kCases[] = {
    {R"("abc")", "a string", "=abc", "fail", "=abc", "keep", "=abc"},
    {R"("")", "a string", "=", "fail", "=", "keep", "="},
    {R"("a\"b\\c\n")", "a string", "=a\"b\\c\n", "fail", "=a\"b\\c\n", "keep", "=a\"b\\c\n"},
    {R"("ab\u0000cd")", "a string", "=ab", "fail", "=ab", "keep", "=ab"},
    {R"("01234567\u0000x")", "a string", "=01234567", "fail", "=01234567", "keep", "=01234567"},
    {R"("0123456789abcdefghij\u0000klmnopqrstuvwxyz")", "a string", "=0123456789abcdefghij", "fail",
     "=0123456789abcdefghij", "keep", "=0123456789abcdefghij"},
    {R"("0123456789abcdefghijklmnopqrstuvwxyz")", "a string", "=0123456789abcdefghijklmnopqrstuvwxyz", "fail",
     "=0123456789abcdefghijklmnopqrstuvwxyz", "keep", "=0123456789abcdefghijklmnopqrstuvwxyz"},
    {R"("\u00e9\u8f66")", "a string", "=\xc3\xa9\xe8\xbd\xa6", "fail", "=\xc3\xa9\xe8\xbd\xa6", "keep",
     "=\xc3\xa9\xe8\xbd\xa6"},
    {R"("5")", "a string", "=5", "fail", "=5", "keep", "=5"},
    {"5", "a 32-bit integer", "fail", "=5", "keep", "=5", "empty"},
    {"-5", "a 32-bit integer", "fail", "=-5", "keep", "=-5", "empty"},
    {"0", "a 32-bit integer", "fail", "=0", "keep", "=0", "empty"},
    {"2147483647", "a 32-bit integer", "fail", "=2147483647", "keep", "=2147483647", "empty"},
    {"-2147483648", "a 32-bit integer", "fail", "=-2147483648", "keep", "=-2147483648", "empty"},
    {"2147483648", "an integer outside the 32-bit range", "fail", "fail", "keep", "keep", "empty"},
    {"-2147483649", "an integer outside the 32-bit range", "fail", "fail", "keep", "keep", "empty"},
    {"4294967296", "an integer outside the 32-bit range", "fail", "fail", "keep", "keep", "empty"},
    {"9223372036854775807", "an integer outside the 32-bit range", "fail", "fail", "keep", "keep", "empty"},
    {"-9223372036854775808", "an integer outside the 32-bit range", "fail", "fail", "keep", "keep", "empty"},
    {"18446744073709551615", "an integer outside the 32-bit range", "fail", "fail", "keep", "keep", "empty"},
    // Beyond 64 bits the parser holds the integer as a double.
    {"18446744073709551616", "an integer outside the 32-bit range", "fail", "fail", "keep", "keep", "empty"},
    {"-9223372036854775809", "an integer outside the 32-bit range", "fail", "fail", "keep", "keep", "empty"},
    {"123456789012345678901234567890", "an integer outside the 32-bit range", "fail", "fail", "keep", "keep", "empty"},
    {"-123456789012345678901234567890", "an integer outside the 32-bit range", "fail", "fail", "keep", "keep", "empty"},
    {"5.0", "a number with a fraction or an exponent", "fail", "fail", "keep", "keep", "empty"},
    {"5e0", "a number with a fraction or an exponent", "fail", "fail", "keep", "keep", "empty"},
    {"1E2", "a number with a fraction or an exponent", "fail", "fail", "keep", "keep", "empty"},
    {"1e19", "a number with a fraction or an exponent", "fail", "fail", "keep", "keep", "empty"},
    {"-9.2e18", "a number with a fraction or an exponent", "fail", "fail", "keep", "keep", "empty"},
    {"9223372036854775807.0", "a number with a fraction or an exponent", "fail", "fail", "keep", "keep", "empty"},
    {"true", "a boolean", "fail", "fail", "keep", "keep", "empty"},
    {"false", "a boolean", "fail", "fail", "keep", "keep", "empty"},
    {"null", "null", "fail", "fail", "keep", "keep", "empty"},
    {"{}", "an object", "fail", "fail", "keep", "keep", "empty"},
    {"[1]", "an array", "fail", "fail", "keep", "keep", "empty"},
    {nullptr, nullptr, "fail", "fail", "fail", "fail", "fail"},
};

// An optional member reads as a required one when present, and keeps the field when absent.
const char *outcome(const Case &c, Kind kind) {
    // Optional kinds have no column of their own. "5" as an optional integer takes "=5" from the
    // required column, while the missing row gives "keep" although that column says "fail".
    switch (kind) {
    case Kind::OptionalString:
        return c.literal ? c.requiredString : "keep";
    case Kind::OptionalInt:
        return c.literal ? c.requiredInt : "keep";
    case Kind::RequiredString:
        return c.requiredString;
    case Kind::RequiredInt:
        return c.requiredInt;
    case Kind::RequiredOrKeepString:
        return c.lenientString;
    case Kind::RequiredOrKeepInt:
        return c.lenientInt;
    case Kind::RequiredOrEmpty:
        return c.stringOrEmpty;
    }
    return "";
}

TEST(ReadingRules, MemberKindGrid) {
    // Written out by hand: a kind added to the enumeration is not covered by the grid until it is
    // listed here as well.
    const Kind kinds[] = {Kind::RequiredString,       Kind::RequiredInt,       Kind::OptionalString, Kind::OptionalInt,
                          Kind::RequiredOrKeepString, Kind::RequiredOrKeepInt, Kind::RequiredOrEmpty};
    for (const Case &c : kCases) {
        for (Kind kind : kinds) {
            for (bool nested : {false, true}) {
                SCOPED_TRACE(std::string(c.literal ? c.literal : "(missing)") + " as " + kindName(kind) +
                             (nested ? ", nested" : ", bare"));
                // The missing row still gets a member, so the object is not empty and only "k" is
                // absent.
                std::string member = c.literal ? std::string(R"({"k":)") + c.literal + "}" : R"({"other":1})";
                rapidjson::Document doc = parse(nested ? R"({"attr":)" + member + "}" : member);

                Probe probe{kind};
                // Holds the address of probe, so a nested read still lands in probe's fields. Its
                // own "before" and 77 are fillers needed to reach the last member of the
                // aggregate.
                Probe outer{kind, true, "before", 77, &probe};
                bool ok = (nested ? outer : probe).jsonToObject(doc);

                std::string expected = outcome(c, kind);
                // Picks both the field to compare and the type a failure asks for.
                bool textKind =
                    kind != Kind::RequiredInt && kind != Kind::OptionalInt && kind != Kind::RequiredOrKeepInt;
                std::string field = textKind ? probe.text : std::to_string(probe.number);
                std::string before = textKind ? "before" : "77";
                // A failure inside a nested object is reported with the path from the outermost
                // one, joined by a dot.
                std::string path = nested ? "attr.k: " : "k: ";
                if (expected == "fail") {
                    EXPECT_FALSE(ok);
                    EXPECT_EQ(before, field);
                    std::string want = textKind ? "a string" : "a 32-bit integer";
                    // For 5 as a nested required string this is "attr.k: expected a string, found
                    // a 32-bit integer". The missing row has a null `found`, so it must take the
                    // other branch and not be concatenated.
                    EXPECT_EQ(c.literal ? path + "expected " + want + ", found " + c.found : path + "missing",
                              orlo::lastReadError());
                } else {
                    EXPECT_TRUE(ok);
                    // substr(1) drops the "=" marker, so "=abc" expects "abc" and a bare "="
                    // expects an empty text that was really read. "empty" expects the same field,
                    // but because the value was rejected.
                    EXPECT_EQ(expected == "keep" ? before : expected == "empty" ? "" : expected.substr(1), field);
                    // A lenient kind that ignored an unsuitable value counts as a success and
                    // leaves no error text.
                    EXPECT_EQ("", orlo::lastReadError());
                }
            }
        }
    }
}

// A text member is UTF-8 or the read fails naming it, whichever string kind reads it: the
// parser makes the escape of half a surrogate pair into bytes of no UTF-8 text, and a
// parser that does not check the encoding lets any bytes through. Only the text up to a
// NUL is kept, so only that is checked.
TEST(ReadingRules, TextThatIsNotUtf8FailsNamingTheMember) {
    // Hides the grid's Case inside this test. The literal is a std::string because some rows carry
    // raw bytes and not escapes.
    struct Case {
        std::string literal;
        const char *reason; // nullptr: read as the bytes in `read`
        std::string read;
    };
    const char *surrogate = "a \\u escape of half a surrogate pair";
    const char *bytes = "bytes that are not UTF-8";
    // A surrogate half gives the same reason whether it is written as an escape or as raw bytes.
    // In the last row the bad escape stands after a NUL, so it is cut off before the check and the
    // read gives "ab".
    const Case cases[] = {
        {R"("ab\udcffcd")", surrogate, ""},
        {R"("\udc80")", surrogate, ""},
        {R"("\udfff")", surrogate, ""},
        {"\"ab\xed\xb3\xbf\"", surrogate, ""},
        {"\"\xed\xa0\x80\"", surrogate, ""},
        {"\"\xc0\xaf\"", bytes, ""},
        {"\"\xe0\x80\xaf\"", bytes, ""},
        {"\"\xf0\x8f\xbf\xbf\"", bytes, ""},
        {"\"\xf4\x90\x80\x80\"", bytes, ""},
        {"\"\xf5\x80\x80\x80\"", bytes, ""},
        {"\"ab\xe8\xbd\"", bytes, ""},
        {"\"\xbf\"", bytes, ""},
        {R"("\ud83d\ude00")", nullptr, "\xf0\x9f\x98\x80"},
        {R"("\ud7ff\ue000\uffff")", nullptr, "\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf"},
        {"\"\xf4\x8f\xbf\xbf\xc2\x80\"", nullptr, "\xf4\x8f\xbf\xbf\xc2\x80"},
        {R"("ab\u0000\udcff")", nullptr, "ab"},
    };
    // Only the kinds that read text; the integer kinds would reject these literals for their type.
    // The leniency of required-or-keep and required-or-empty covers a wrong type only: a string
    // that is not UTF-8 fails them as well.
    const Kind kinds[] = {Kind::RequiredString, Kind::OptionalString, Kind::RequiredOrKeepString,
                          Kind::RequiredOrEmpty};
    for (const Case &c : cases) {
        for (Kind kind : kinds) {
            for (bool nested : {false, true}) {
                SCOPED_TRACE(c.literal + " as " + kindName(kind) + (nested ? ", nested" : ", bare"));
                const std::string member = R"({"k":)" + c.literal + "}";
                rapidjson::Document doc = parse(nested ? R"({"attr":)" + member + "}" : member);
                Probe probe{kind};
                Probe outer{kind, true, "before", 77, &probe};
                const bool ok = (nested ? outer : probe).jsonToObject(doc);
                if (c.reason) {
                    EXPECT_FALSE(ok);
                    // Holds for required-or-empty too: on this failure the old text stays and is
                    // not emptied.
                    EXPECT_EQ("before", probe.text);
                    EXPECT_EQ(std::string(nested ? "attr.k: " : "k: ") + c.reason, orlo::lastReadError());
                } else {
                    EXPECT_TRUE(ok);
                    EXPECT_EQ(c.read, probe.text);
                }
            }
        }
    }
}

// The first member of the name decides even when it is unusable: with "k":5 before "k":"second"
// the read fails and does not go on to the second. Names differ by case, by a trailing space and
// by an embedded NUL, so the comparison must take in the full length. Unrelated members around "k"
// are ignored.
TEST(ReadingRules, FirstOfDuplicateMembersCountsAndNamesMatchExactly) {
    struct NameCase {
        const char *json;
        bool ok;
        const char *text;
    };
    const NameCase cases[] = {
        {R"({"k":"first","k":"second"})", true, "first"},
        {R"({"k":5,"k":"second"})", false, "before"},
        {R"({"K":"x"})", false, "before"},
        {R"({"k ":"x"})", false, "before"},
        {R"({"k\u0000":"x"})", false, "before"},
        {R"({"a":1,"b":[],"k":"x","c":{}})", true, "x"},
    };
    for (const NameCase &c : cases) {
        SCOPED_TRACE(c.json);
        rapidjson::Document doc = parse(c.json);
        Probe probe{Kind::RequiredString};
        EXPECT_EQ(c.ok, probe.jsonToObject(doc));
        EXPECT_EQ(c.text, probe.text);
    }
}

// Required-or-keep forgives a bad member, not a bad container: when the value handed in, or the
// one under "attr", is not an object, the read fails.
TEST(ReadingRules, ValueThatIsNotAnObjectReadsFalse) {
    struct NotObject {
        const char *json;
        const char *error;
        const char *nestedError;
    };
    const NotObject cases[] = {
        {"[]", "expected an object, found an array", "attr: expected an object, found an array"},
        {"5", "expected an object, found a 32-bit integer", "attr: expected an object, found a 32-bit integer"},
        {"null", "expected an object, found null", "attr: expected an object, found null"},
        {R"("x")", "expected an object, found a string", "attr: expected an object, found a string"},
    };
    for (const NotObject &c : cases) {
        SCOPED_TRACE(c.json);
        rapidjson::Document doc = parse(c.json);
        Probe probe{Kind::RequiredOrKeepString};
        EXPECT_FALSE(probe.jsonToObject(doc));
        // The value handed in has no name, so the message starts without a path; the nested read
        // below puts "attr: " before the same words.
        EXPECT_EQ(c.error, orlo::lastReadError());

        rapidjson::Document nestedDoc = parse(std::string(R"({"attr":)") + c.json + "}");
        // The empty text and the 0 are unused, since an outer probe reads only "attr".
        Probe outer{Kind::RequiredOrKeepString, true, "", 0, &probe};
        EXPECT_FALSE(outer.jsonToObject(nestedDoc));
        EXPECT_EQ(c.nestedError, orlo::lastReadError());
    }
}

// A read of N required string members "m0", "m1", ..., its steps made by a loop.
template <std::size_t N>
struct WideProbe {
    // Built once for each N and kept until the program ends, so the c_str() pointers given to the
    // reader stay valid throughout a read.
    static const std::vector<std::string> &names() {
        static const std::vector<std::string> all = [] {
            std::vector<std::string> v;
            for (std::size_t i = 0; i < N; ++i) {
                v.push_back("m" + std::to_string(i));
            }
            return v;
        }();
        return all;
    }

    // One field for each name, at the same index; "before" marks those that no step has written.
    std::vector<std::string> fields = std::vector<std::string>(N, "before");

    bool jsonToObject(const rapidjson::Value &object) {
        return orlo::detail::readObject(object, [&](Reader &in) {
            bool ok = true;
            // Stops at the first failed step, so the fields after it keep "before"; check() relies
            // on this.
            for (std::size_t i = 0; ok && i < N; ++i) {
                ok = in.required(names()[i].c_str(), fields[i]);
            }
            return ok;
        });
    }

    // Members in reverse order, each directly followed by itself with another value, and a
    // stranger; member `without` left out.
    static rapidjson::Document object(std::size_t without) {
        rapidjson::Document doc(rapidjson::kObjectType);
        auto &alloc = doc.GetAllocator();
        // Counts from N - 1 down to 0. The test comes before the decrement, so the unsigned index
        // does not wrap inside the body.
        for (std::size_t i = N; i-- > 0;) {
            // "v" goes in first: m3 appears as "v3" and then "late3", so a reader that took the
            // later duplicate would be caught by its value.
            for (const char *prefix : {"v", "late"}) {
                // Passing N leaves nothing out, as i stays below N.
                if (i != without) {
                    std::string value = prefix + std::to_string(i);
                    // Given the allocator, both strings are copied into the document; `value` is
                    // gone at the end of this block.
                    doc.AddMember(rapidjson::Value(names()[i].c_str(), alloc), rapidjson::Value(value.c_str(), alloc),
                                  alloc);
                }
            }
        }
        // "m" is the beginning of each real name, so a comparison by prefix would confuse them.
        doc.AddMember("m", "stranger", alloc);
        return doc;
    }

    // Reads a complete object first, then one with the middle member left out. For N = 40 the gap
    // is 20: m0 to m19 are read, the error is "m20: missing", and m20 to m39 keep "before".
    static void check() {
        WideProbe full;
        EXPECT_TRUE(full.jsonToObject(object(N)));
        for (std::size_t i = 0; i < N; ++i) {
            EXPECT_EQ("v" + std::to_string(i), full.fields[i]);
        }
        const std::size_t gap = N / 2;
        WideProbe partial;
        EXPECT_FALSE(partial.jsonToObject(object(gap)));
        EXPECT_EQ("m" + std::to_string(gap) + ": missing", orlo::lastReadError());
        for (std::size_t i = 0; i < N; ++i) {
            // A failed read is not undone: the fields filled before the failing step keep their
            // new values.
            EXPECT_EQ(i < gap ? "v" + std::to_string(i) : "before", partial.fields[i]) << i;
        }
    }
};

TEST(ReadingRules, SitesWithManyStepsKeepTheRules) {
    {
        // The inner braces end this trace before the next size runs, so a failure carries only its
        // own label.
        SCOPED_TRACE("40 steps");
        WideProbe<40>::check();
    }
    {
        SCOPED_TRACE("90 steps");
        WideProbe<90>::check();
    }
}

// Step lists are plain code: a step that depends on a field, or one tried after another
// failed, reads its member like any other.
struct Branching {
    // Set by the test before the read and not taken from the JSON; it chooses which member the
    // second step asks for.
    bool other = false;
    std::string a = "before", b = "before", c = "before";

    bool jsonToObject(const rapidjson::Value &object) {
        return orlo::detail::readObject(object, [&](Reader &in) {
            // && stops after a failed "a", so neither "b" nor "c" is tried then.
            return in.required("a", a) && (other ? in.required("b", b) : in.required("c", c));
        });
    }
};

// Tries "b" only when "a" failed, whether "a" was missing or of the wrong type. The read as a
// whole succeeds if either step does.
struct Alternative {
    std::string a = "before", b = "before";

    bool jsonToObject(const rapidjson::Value &object) {
        return orlo::detail::readObject(object, [&](Reader &in) { return in.required("a", a) || in.required("b", b); });
    }
};

TEST(ReadingRules, StepListThatBranchesReadsTheStepsItTakes) {
    struct BranchCase {
        bool other;
        const char *json;
        bool ok;
        const char *error;
        const char *a, *b, *c;
    };
    // The member on the branch not taken may be present, as "b" is in the first row, and its field
    // still stays "before". Its absence is no error either; only the chosen step can fail.
    const BranchCase cases[] = {
        {false, R"({"a":"A","b":"B","c":"C"})", true, "", "A", "before", "C"},
        {true, R"({"a":"A","b":"B","c":"C"})", true, "", "A", "B", "before"},
        {true, R"({"a":"A","c":"C"})", false, "b: missing", "A", "before", "before"},
        {false, R"({"a":"A","b":"B"})", false, "c: missing", "A", "before", "before"},
    };
    for (const BranchCase &c : cases) {
        SCOPED_TRACE(std::string(c.other ? "b, " : "c, ") + c.json);
        Branching read;
        read.other = c.other;
        // The parsed document is a temporary that is destroyed with this statement, so the checks
        // below rely on the fields and the error text not pointing into it.
        EXPECT_EQ(c.ok, read.jsonToObject(parse(c.json)));
        EXPECT_EQ(c.error, orlo::lastReadError());
        EXPECT_EQ(c.a, read.a);
        EXPECT_EQ(c.b, read.b);
        EXPECT_EQ(c.c, read.c);
    }
}

// A step that failed before another one succeeded leaves no failure behind a true read.
TEST(ReadingRules, StepAfterAnAlternativeIsRead) {
    struct AltCase {
        const char *json;
        bool ok;
        const char *error;
        const char *a, *b;
    };
    // When both steps fail, the error is that of the last one tried: {"a":1} reports "b: missing"
    // and not the wrong type of "a". When "a" succeeds, "b" is left unread even though it is
    // present.
    const AltCase cases[] = {
        {R"({"a":"A","b":"B"})", true, "", "A", "before"},
        {R"({"b":"B"})", true, "", "before", "B"},
        {R"({"a":1,"b":"B"})", true, "", "before", "B"},
        {R"({"a":1})", false, "b: missing", "before", "before"},
        {R"({"b":null})", false, "b: expected a string, found null", "before", "before"},
    };
    for (const AltCase &c : cases) {
        SCOPED_TRACE(c.json);
        Alternative alt;
        EXPECT_EQ(c.ok, alt.jsonToObject(parse(c.json)));
        EXPECT_EQ(c.error, orlo::lastReadError());
        EXPECT_EQ(c.a, alt.a);
        EXPECT_EQ(c.b, alt.b);
    }
}

// The first-duplicate rule and exact matching hold for "" too: a space or a single NUL is a
// different name. An empty name adds nothing to the path, so the error is just "missing", where
// "k" would give "k: missing".
TEST(ReadingRules, EmptyNameIsANameLikeAnyOther) {
    struct EmptyCase {
        const char *json;
        bool ok;
        const char *text;
        const char *error;
    };
    const EmptyCase cases[] = {
        {R"({"":"x"})", true, "x", ""},
        {R"({"a":1,"":"x","":"y"})", true, "x", ""},
        {R"({"":5,"":"y"})", false, "before", "expected a string, found a 32-bit integer"},
        {R"({" ":"x","\u0000":"y"})", false, "before", "missing"},
    };
    for (const EmptyCase &c : cases) {
        SCOPED_TRACE(c.json);
        std::string text = "before";
        rapidjson::Document doc = parse(c.json);
        // Calls readObject directly, because Probe can only ask for "k" or "attr".
        EXPECT_EQ(c.ok, orlo::detail::readObject(doc, [&](Reader &in) { return in.required("", text); }));
        EXPECT_EQ(c.text, text);
        EXPECT_EQ(c.error, orlo::lastReadError());
    }
}

TEST(ReadingRules, ErrorIsPerThreadAndClearedBySuccess) {
    rapidjson::Document bad = parse("{}");
    rapidjson::Document good = parse(R"({"k":"x"})");
    Probe probe{Kind::RequiredString};
    EXPECT_FALSE(probe.jsonToObject(bad));
    EXPECT_EQ("k: missing", orlo::lastReadError());
    // Starts as "unset" so that an empty result proves the thread really assigned it.
    std::string other = "unset";
    // The new thread has read nothing, so it sees no error while this thread still holds "k:
    // missing". The join comes first so that `other` is written before it is compared.
    std::thread([&] { other = orlo::lastReadError(); }).join();
    EXPECT_EQ("", other);
    // The same probe now reads a good object, and that success must clear the error left by the
    // failed read above.
    EXPECT_TRUE(probe.jsonToObject(good));
    EXPECT_EQ("", orlo::lastReadError());
}

} // namespace
