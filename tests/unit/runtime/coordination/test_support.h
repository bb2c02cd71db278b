// Helpers of the coordination tests, borrowed from the workspace tests: a
// scratch folder and a scoped environment variable.
#pragma once

#include "../../test_support/temp_dir.h"
#include "../workspace/shell/shell_test_support.h"

namespace velq_test {
using ScopedEnvVar = runtime::bash::testing::ScopedEnv;
}  // namespace velq_test
