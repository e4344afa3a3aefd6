// File streams open regular files only: a device, a pipe or a folder fails at once as a file that
// is not there, before anything is read from it, and so does a reserved device name on Windows.
#include "platform/Exceptions.h"
#include "platform/Stream.h"
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace {

// The text a stream gives for a file name, or "" when it opens.
std::string OpenError(const std::string& name, TFileMode mode = TFileMode::OpenReadDenyWrite)
{
    try {
        TFileStream stream(name, mode);
        return "";
    } catch (const EFOpenError& e) {
        return e.what();
    } catch (const EFCreateError& e) {
        return e.what();
    }
}

// What opening this name would say if no such file existed.
std::string MissingFileError(const std::string& name)
{
    const std::string missing = "no-such-file-here.png";
    std::string text = OpenError(missing);
    text.replace(text.find(missing), missing.size(), name);
    return text;
}

class FileStream : public testing::Test {
protected:
    void SetUp() override { std::filesystem::create_directory("folder.png"); }
    void TearDown() override { std::filesystem::remove("folder.png"); }
};

TEST_F(FileStream, OpensARegularFileAndReadsIt)
{
    std::ofstream("regular.png", std::ios::binary) << "PNG";
    TFileStream stream("regular.png", TFileMode::OpenReadDenyWrite);
    char bytes[4] = {};
    EXPECT_EQ(stream.Read(bytes, 4), 3);
    EXPECT_STREQ(bytes, "PNG");
    EXPECT_EQ(stream.Size(), 3);
}

TEST_F(FileStream, ANonFileFailsAsAMissingFile)
{
    std::vector<std::string> names = { "folder.png" };
#ifdef _WIN32
    // Windows opens these devices in every folder, whatever follows the name.
    for (const char* device : { "COM1.png", "AUX.png", "aux", "NUL.bmp", "con.png", "CONIN$", "PRN.jpg", "LPT1.gif",
             "Com9.tar.gz", "COM1 .png", "COM1:", "folder.png\\AUX.png", "C:\\pics\\com2.png", "\\\\.\\COM1" })
        names.push_back(device);
#else
    ASSERT_EQ(mkfifo("pipe.png", 0600) == 0 || errno == EEXIST, true);
    names.push_back("pipe.png");
    names.push_back("/dev/null");
#endif
    for (const std::string& name : names) {
        EXPECT_EQ(OpenError(name), MissingFileError(name)) << name;
        EXPECT_NE(OpenError(name, TFileMode::Create), "") << name;
    }
#ifndef _WIN32
    std::remove("pipe.png");
#endif
}

TEST_F(FileStream, NamesThatOnlyLookLikeDevicesAreFiles)
{
    for (const char* name : { "COM10.png", "console.png", "auxiliary.png", "NULL.bmp", "LPT.gif", "my COM1.png" }) {
        std::ofstream(name, std::ios::binary) << "x";
        EXPECT_EQ(OpenError(name), "") << name;
        EXPECT_EQ(OpenError(name, TFileMode::Create), "") << name;
        std::remove(name);
    }
}

} // namespace
