// A record's read as its list of steps: every step against the values of its member kind,
// and the fields each failure leaves assigned (the steps before it) or untouched (it and
// the steps after it, and every field that no step reads).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/pointer.h>

#include "JsonText.h"
#include "ReadError.h"

namespace orlo::test {

// The reading rules' member kinds, as Reader names them.
enum class Kind {
    RequiredString,
    RequiredInt,
    OptionalString,
    OptionalInt,
    RequiredOrKeepString,
    RequiredOrKeepInt,
    RequiredOrEmpty,
};

template <typename Record>
struct Step {
    const char *name;
    Kind kind;
    std::string Record::*text;
    int32_t Record::*number;
};

template <typename Record>
Step<Record> text(const char *name, Kind kind, std::string Record::*field) {
    return {name, kind, field, nullptr};
}

template <typename Record>
Step<Record> number(const char *name, Kind kind, int32_t Record::*field) {
    return {name, kind, nullptr, field};
}

// Fail: the read ends false at this step. Keep: the field keeps its value and the read goes
// on. Take: the field takes the value. Empty: the text becomes empty and the read goes on.
enum class Outcome { Fail, Keep, Take, Empty };

struct Variant {
    const char *literal; // nullptr: the member is missing
    Outcome outcome;
    const char *reason; // for Fail: the diagnostic behind "<member>: "
};

inline std::vector<Variant> variants(Kind kind) {
    switch (kind) {
    case Kind::RequiredString:
        return {{nullptr, Outcome::Fail, "missing"},
                {"null", Outcome::Fail, "expected a string, found null"},
                {"5", Outcome::Fail, "expected a string, found a 32-bit integer"},
                {R"("")", Outcome::Take, nullptr}};
    case Kind::RequiredInt:
        return {{nullptr, Outcome::Fail, "missing"},
                {R"("5")", Outcome::Fail, "expected a 32-bit integer, found a string"},
                {"1.5", Outcome::Fail, "expected a 32-bit integer, found a number with a fraction or an exponent"},
                {"2147483648", Outcome::Fail, "expected a 32-bit integer, found an integer outside the 32-bit range"},
                {"true", Outcome::Fail, "expected a 32-bit integer, found a boolean"},
                {"-2147483648", Outcome::Take, nullptr}};
    case Kind::OptionalString:
        return {{nullptr, Outcome::Keep, nullptr},
                {"null", Outcome::Fail, "expected a string, found null"},
                {"5", Outcome::Fail, "expected a string, found a 32-bit integer"},
                {R"("")", Outcome::Take, nullptr}};
    case Kind::OptionalInt:
        return {{nullptr, Outcome::Keep, nullptr},
                {R"("5")", Outcome::Fail, "expected a 32-bit integer, found a string"},
                {"1.5", Outcome::Fail, "expected a 32-bit integer, found a number with a fraction or an exponent"},
                {"-2147483648", Outcome::Take, nullptr}};
    case Kind::RequiredOrKeepString:
        return {{nullptr, Outcome::Fail, "missing"},
                {"null", Outcome::Keep, nullptr},
                {"5", Outcome::Keep, nullptr},
                {R"("")", Outcome::Take, nullptr}};
    case Kind::RequiredOrKeepInt:
        return {{nullptr, Outcome::Fail, "missing"},
                {R"("554")", Outcome::Keep, nullptr},
                {"null", Outcome::Keep, nullptr},
                {"2147483647", Outcome::Take, nullptr}};
    case Kind::RequiredOrEmpty:
        return {{nullptr, Outcome::Fail, "missing"},
                {"null", Outcome::Empty, nullptr},
                {"5", Outcome::Empty, nullptr},
                {R"("")", Outcome::Take, nullptr}};
    }
    return {};
}

// The fields of a record that a test marks: every one holds a marker that no reply value
// equals ("old", -1) before a read.
template <typename Record>
struct Marks {
    std::vector<std::string Record::*> texts;
    std::vector<int32_t Record::*> numbers;

    Record marked() const {
        Record r;
        for (auto field : texts) {
            r.*field = "old";
        }
        for (auto field : numbers) {
            r.*field = -1;
        }
        return r;
    }
};

// One more value for a step, beside those of its kind.
struct StepValue {
    const char *member;
    Variant variant;
};

namespace detail {

// `doc` with the member `name` set to the JSON `literal`, or removed when `literal` is nullptr.
inline void setMember(rapidjson::Document &doc, const std::string &name, const char *literal) {
    const rapidjson::Pointer pointer(("/" + name).c_str());
    if (!literal) {
        ASSERT_TRUE(pointer.Erase(doc)) << name;
        return;
    }
    rapidjson::Document value = parse(literal);
    pointer.Set(doc, rapidjson::Value(value, doc.GetAllocator()));
}

template <typename Record>
void checkStep(const std::string &complete, const std::vector<Step<Record>> &steps, const Marks<Record> &marks,
               const Record &full, std::size_t k, const Variant &v) {
    SCOPED_TRACE(std::string(steps[k].name) + " = " + (v.literal ? v.literal : "(missing)"));
    rapidjson::Document doc = parse(complete);
    setMember(doc, steps[k].name, v.literal);
    Record r = marks.marked();
    const bool ok = r.jsonToObject(doc);
    EXPECT_EQ(v.outcome != Outcome::Fail, ok);
    EXPECT_EQ(v.outcome == Outcome::Fail ? std::string(steps[k].name) + ": " + v.reason : "", orlo::lastReadError());
    const Record untouched = marks.marked();
    for (std::size_t j = 0; j < steps.size(); ++j) {
        SCOPED_TRACE(std::string("field ") + steps[j].name);
        const Step<Record> &s = steps[j];
        const Record *expected = &full;
        if (j == k || (j > k && v.outcome == Outcome::Fail)) {
            expected = &untouched;
        }
        if (j != k || v.outcome == Outcome::Fail || v.outcome == Outcome::Keep) {
            if (s.text) {
                EXPECT_EQ(expected->*s.text, r.*s.text);
            } else {
                EXPECT_EQ(expected->*s.number, r.*s.number);
            }
        } else if (v.outcome == Outcome::Empty) {
            EXPECT_EQ("", r.*s.text);
        } else if (s.text) {
            EXPECT_EQ(parse(v.literal).GetString(), r.*s.text);
        } else {
            EXPECT_EQ(parse(v.literal).GetInt(), r.*s.number);
        }
    }
    auto read = [&](const void *field) {
        for (const Step<Record> &s : steps) {
            if ((s.text && field == &(r.*s.text)) || (s.number && field == &(r.*s.number))) {
                return true;
            }
        }
        return false;
    };
    for (auto field : marks.texts) {
        if (!read(&(r.*field))) {
            EXPECT_EQ("old", r.*field) << "a field that no step reads";
        }
    }
    for (auto field : marks.numbers) {
        if (!read(&(r.*field))) {
            EXPECT_EQ(-1, r.*field) << "a field that no step reads";
        }
    }
}

} // namespace detail

// Reads `complete` with each step's member varied by every value of its kind and by
// `more`, starting from the marked record, and checks the result, the diagnostic and which
// fields the read assigned.
template <typename Record>
void checkSteps(const std::string &complete, const std::vector<Step<Record>> &steps, const Marks<Record> &marks,
                const std::vector<StepValue> &more = {}) {
    Record full = marks.marked();
    ASSERT_TRUE(full.jsonToObject(parse(complete)));
    for (std::size_t k = 0; k < steps.size(); ++k) {
        for (const Variant &v : variants(steps[k].kind)) {
            detail::checkStep(complete, steps, marks, full, k, v);
        }
        for (const StepValue &m : more) {
            if (std::string(m.member) == steps[k].name) {
                detail::checkStep(complete, steps, marks, full, k, m.variant);
            }
        }
    }
    for (const StepValue &m : more) {
        bool known = false;
        for (const Step<Record> &s : steps) {
            known = known || std::string(m.member) == s.name;
        }
        EXPECT_TRUE(known) << m.member << " is no step";
    }
}

} // namespace orlo::test
