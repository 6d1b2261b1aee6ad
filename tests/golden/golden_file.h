// Checked-in expected outputs ("golden files") under tests/golden/screens:
// a test compares what it got with the file of its name; with
// MOX_UPDATE_GOLDEN=1 in the environment it writes the file instead, so that
// a change of the views on purpose shows as a diff of these files in review.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "tests/common/files.h"

namespace mox::golden {

inline bool updating_golden() {
    const char* v = std::getenv("MOX_UPDATE_GOLDEN");
    return v != nullptr && std::strcmp(v, "1") == 0;
}

inline std::filesystem::path golden_path(const std::string& name) {
    return std::filesystem::path(MOX_SOURCE_DIR) / "tests" / "golden" / "screens" / (name + ".txt");
}

// Compares `actual` with the golden file `name` (or writes it when updating).
inline void expect_golden(const std::string& name, const std::string& actual) {
    const std::filesystem::path path = golden_path(name);
    if (updating_golden()) {
        test::write_file(path, actual);
        std::printf("wrote %s\n", path.c_str());
        return;
    }
    ASSERT_TRUE(std::filesystem::exists(path))
        << path << " is missing: MOX_UPDATE_GOLDEN=1 writes it (docs/TESTING.md)";
    EXPECT_EQ(test::read_file(path), actual)
        << "differs from " << path << "; when the change is meant, MOX_UPDATE_GOLDEN=1 "
        << "writes the new output (docs/TESTING.md)";
}

}  // namespace mox::golden
