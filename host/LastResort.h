// What main does with an exception that nothing before it caught: one line on standard
// error and kInternalError. std::terminate would abort without a word of what happened.
#pragma once

#include <functional>

namespace orlo::host {

int lastResort(const std::function<int()> &run);

} // namespace orlo::host
