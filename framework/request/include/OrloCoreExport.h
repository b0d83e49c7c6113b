// Marks what liborlo_core exports; everything else is hidden.
#pragma once

#define ORLO_CORE_API __attribute__((visibility("default")))
