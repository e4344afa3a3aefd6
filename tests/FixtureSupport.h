#pragma once
// Pictures taken from Debian packages live in the picture cache that tools/bootstrap.sh fills
// (DT2VIS_CACHE). Where they are missing a test skips, so a tree without the cache still runs the
// rest; the test command sets DT2VIS_REQUIRE_FIXTURES=1, and there a missing fixture fails the
// test and names what is missing, so that the suite cannot pass having tested nothing.
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>

namespace fixtures {

inline std::filesystem::path CacheFolder()
{
    const char* cache = std::getenv("DT2VIS_CACHE");
    return cache ? std::filesystem::path(cache) : std::filesystem::path();
}

inline bool Required()
{
    const char* flag = std::getenv("DT2VIS_REQUIRE_FIXTURES");
    return flag && std::string(flag) == "1";
}

// Records that a fixture is missing: a failure under the test command, a skip elsewhere. The
// caller returns right after.
inline void Missing(const std::string& what, const std::filesystem::path& where)
{
    const std::string text = what + " missing at " + where.string() + " (run tools/bootstrap.sh)";
    if (Required())
        ADD_FAILURE() << text << "; DT2VIS_REQUIRE_FIXTURES=1 makes a missing fixture a failure";
    else
        GTEST_SKIP() << text;
}

} // namespace fixtures
