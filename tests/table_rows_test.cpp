// What a failing comparison of two reads of a table shows: only what differs, and a column
// that one read lacks on a line of its own, without failing every row.
#include <string>

#include <gtest/gtest.h>

#include "TableRows.h"

namespace {

using orlo::test::TableRows;

TEST(TableRows, DifferencesAreTheColumnsOneSideLacksAndTheCellsOfSharedColumns) {
    const TableRows before{"CarData", {"CarId", "label", "grade"}, "CarId", {{"1", "Car 1", "0"}, {"2", "Car 2", "0"}}};
    struct Case {
        const char *name;
        TableRows after;
        std::string difference;
    };
    const Case cases[] = {
        {"the same", before, ""},
        {"a column added, the rows alike",
         {"CarData",
          {"CarId", "firmware", "label", "grade"},
          "CarId",
          {{"1", "v2", "Car 1", "0"}, {"2", "", "Car 2", "0"}}},
         "CarData: column firmware added\n"},
        {"a column removed and a cell changed",
         {"CarData", {"label", "CarId"}, "CarId", {{"Car 1", "1"}, {"Car two", "2"}}},
         "CarData: column grade removed\n"
         "CarData CarId=2 label: \"Car 2\" -> \"Car two\"\n"},
        {"a row gone, one new",
         {"CarData", {"CarId", "label", "grade"}, "CarId", {{"1", "Car 1", "0"}, {"3", "Car 3", "1"}}},
         "CarData CarId=2: gone (CarId=\"2\", label=\"Car 2\", grade=\"0\")\n"
         "CarData CarId=3: new (CarId=\"3\", label=\"Car 3\", grade=\"1\")\n"},
        {"another table", {"TrainInfo", {"carId"}, "carId", {}}, "CarData (CarId,label,grade) -> TrainInfo (carId)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.difference, orlo::test::difference(before, c.after));
    }
}

} // namespace
