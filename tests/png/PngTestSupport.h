#pragma once
// Loading helpers shared by the PNG tests.
#include "tests/png/PngLoad.h"
#include <gtest/gtest.h>
#include <memory>

namespace pngtest {

// The chunk classes are registered once for the whole test program, as the module does at load.
class ModuleEnvironment : public ::testing::Environment {
public:
    void SetUp() override { PNGModuleInitialize(); }
    void TearDown() override { PNGModuleFinalize(); }
};

// Loads a file that must load.
inline std::unique_ptr<TPNGObject> LoadGood(const Bytes& file)
{
    LoadResult result = Load(file);
    EXPECT_EQ(result.Error, "");
    return std::move(result.Picture);
}

} // namespace pngtest
