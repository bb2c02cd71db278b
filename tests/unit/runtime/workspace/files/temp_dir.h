// Moved to the shared test support folder; kept so existing includes build.
#pragma once

#include "../../../test_support/temp_dir.h"
