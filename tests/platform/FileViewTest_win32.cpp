// A read-only view shows the file's bytes in place while it keeps writers out, as a stream opened
// to read does; a file that cannot be mapped gives an empty view, so its callers read it instead.
// A file's bytes taken once, in place or read, carry the hash of exactly what they show.
#include "platform/FileView.h"
#include "platform/Stream.h"
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <windows.h>

namespace {

class FileView : public testing::Test {
protected:
    void SetUp() override
    {
        m_folder = std::filesystem::temp_directory_path()
            / ("dt2vis-view-" + std::to_string(GetCurrentProcessId()) + "-"
                + testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(m_folder);
    }
    void TearDown() override
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_folder, ignored);
    }
    std::string Write(const std::string& name, const std::vector<uint8_t>& bytes)
    {
        const std::string path = (m_folder / name).string();
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return path;
    }

private:
    std::filesystem::path m_folder;
};

bool OpensForWriting(const std::string& path)
{
    HANDLE handle = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
        FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(handle);
    return true;
}

} // namespace

TEST_F(FileView, ShowsTheBytesInPlaceAndKeepsWritersOutWhileOpen)
{
    // Larger than a page and not a whole number of pages.
    std::vector<uint8_t> bytes(3 * 4096 + 123);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i * 131 + 7);
    const std::string path = Write("picture.bin", bytes);
    // The temporary folder lies on a fixed disk, so the plugin's compare of kept files runs through
    // views in its tests.
    EXPECT_TRUE(IsOnFixedDisk(path));
    {
        const TFileView view(path);
        ASSERT_NE(view.Data(), nullptr);
        ASSERT_EQ(view.Size(), bytes.size());
        EXPECT_EQ(std::vector<uint8_t>(view.Data(), view.Data() + view.Size()), bytes);
        EXPECT_FALSE(OpensForWriting(path));
    }
    EXPECT_TRUE(OpensForWriting(path));
}

TEST_F(FileView, IsEmptyWhereNothingCanBeMapped)
{
    const std::string empty = Write("empty.bin", {});
    const std::string folder = std::filesystem::path(empty).parent_path().string();
    for (const std::string& name :
        { empty, folder, folder + "\\missing.bin", std::string("NUL"), std::string("COM1") }) {
        const TFileView view(name);
        EXPECT_EQ(view.Data(), nullptr) << name;
        EXPECT_EQ(view.Size(), 0u) << name;
    }
}

TEST_F(FileView, FileBytesHashWhatTheyShowInPlaceOrRead)
{
    std::vector<uint8_t> bytes(600 * 1024 + 77); // more than one piece of a read
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i * 131 + (i >> 12));
    for (const std::vector<uint8_t>& content : { bytes, std::vector<uint8_t> { 1, 2, 3 }, std::vector<uint8_t> {} }) {
        const std::string path = Write("bytes.bin", content);
        const TContentHash expected = ContentHash(content.data(), content.size());
        for (const bool inPlace : { true, false }) {
            TFileStream stream(path, TFileMode::OpenReadDenyWrite);
            stream.SetPosition(1); // taken from the start wherever the stream stands
            TFileBytes taken;
            // An empty file cannot be mapped: read instead.
            if (!inPlace || !taken.View(path))
                taken.Read(stream);
            EXPECT_EQ(taken.InPlace(), inPlace && !content.empty()) << content.size();
            ASSERT_EQ(taken.Size(), content.size());
            EXPECT_TRUE(std::equal(content.begin(), content.end(), taken.Data())) << content.size();
            EXPECT_EQ(taken.Hash(), expected) << content.size() << (inPlace ? " in place" : " read");
            std::vector<uint8_t> piece;
            EXPECT_EQ(HashStream(stream, piece), expected) << content.size();
            EXPECT_LE(piece.size(), 256u * 1024) << "the piece stays small";
        }
    }
}
