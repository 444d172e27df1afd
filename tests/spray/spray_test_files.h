// A private folder per test for the spray files the tests write.
#pragma once

#include "support/files.h"

namespace kaven::testing {

using TempFolder = kaven::test::TempDir;

}  // namespace kaven::testing
