// The shell tests' scratch directory and scoped environment variable: the
// shared test fixtures under the names these tests use.
#pragma once

#include "../../../test_support/scoped_env.h"
#include "../../../test_support/temp_dir.h"

namespace runtime::bash::testing {

using velq_test::ScopedEnv;
using velq_test::TempDir;

}  // namespace runtime::bash::testing
