// The network fetch against a server of the test's own on 127.0.0.1, and the cache age test on
// real files whose time stamps the test sets (no test waits for the clock).
#include "plugin/NetImage.h"
#include "tests/plugin/HttpTestServer.h"
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>
#include <vector>
#include <windows.h>

namespace {

constexpr int64_t TicksPerMinute = 60LL * 10000000LL;

std::string Bytes(size_t size, uint8_t seed)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7 + seed) & 0xFF);
    return bytes;
}

std::string ReadFile(const std::string& name)
{
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Compares file contents without printing kilobytes of binary on a mismatch.
testing::AssertionResult HoldsBytes(const std::string& name, const std::string& expected)
{
    std::string actual = ReadFile(name);
    if (actual == expected)
        return testing::AssertionSuccess();
    size_t first = 0;
    while (first < actual.size() && first < expected.size() && actual[first] == expected[first])
        ++first;
    return testing::AssertionFailure() << name << " holds " << actual.size() << " bytes, expected " << expected.size()
                                       << "; first difference at " << first;
}

void WriteFile(const std::string& name, const std::string& bytes)
{
    std::ofstream(name, std::ios::binary) << bytes;
}

bool Exists(const std::string& name)
{
    return GetFileAttributesA(name.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Moves the last-write time to now plus the given minutes (negative: into the past).
void SetAgeMinutes(const std::string& name, double minutesFromNow)
{
    FILETIME now {};
    GetSystemTimeAsFileTime(&now);
    ULARGE_INTEGER ticks { { now.dwLowDateTime, now.dwHighDateTime } };
    ticks.QuadPart += static_cast<int64_t>(minutesFromNow * TicksPerMinute);
    FILETIME when { ticks.LowPart, ticks.HighPart };
    HANDLE file = CreateFileA(name.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << name;
    SetFileTime(file, nullptr, nullptr, &when);
    CloseHandle(file);
}

class NetImage : public testing::Test {
protected:
    void SetUp() override
    {
        char base[MAX_PATH] {};
        GetTempPathA(MAX_PATH, base);
        m_folder = std::string(base) + "dt2vis-net-" + std::to_string(GetCurrentProcessId());
        RemoveFolder();
        ASSERT_TRUE(CreateDirectoryA(m_folder.c_str(), nullptr)) << m_folder;
        m_fields.ResetSettings();
        m_fields.FSaveNetImageAs = Path("cache.png");
    }
    void TearDown() override { RemoveFolder(); }

    std::string Path(const std::string& name) const { return m_folder + "\\" + name; }

    std::vector<std::string> Entries() const
    {
        std::vector<std::string> names;
        WIN32_FIND_DATAA found {};
        HANDLE search = FindFirstFileA(Path("*").c_str(), &found);
        if (search == INVALID_HANDLE_VALUE)
            return names;
        do {
            std::string name = found.cFileName;
            if (name != "." && name != "..")
                names.push_back(name);
        } while (FindNextFileA(search, &found));
        FindClose(search);
        return names;
    }

    bool Fetch(const std::string& url)
    {
        m_message = "left over";
        bool result = FetchNetImage(m_fields, url, m_message);
        EXPECT_EQ(m_fields.FBusy, 0);
        return result;
    }

    HttpTestServer m_server;
    TPluginFields m_fields;
    std::string m_message;
    std::string m_folder;

private:
    void RemoveFolder()
    {
        for (const std::string& name : Entries()) {
            std::string path = Path(name);
            if (!DeleteFileA(path.c_str()))
                RemoveDirectoryA(path.c_str());
        }
        RemoveDirectoryA(m_folder.c_str());
    }
};

TEST_F(NetImage, DownloadsTheWholeBodyIntoTheCache)
{
    // Not a multiple of the block size, so the last block is a short one.
    const std::string body = Bytes(3000, 3);
    m_server.Serve("/cat.png", { 200, body });
    EXPECT_TRUE(Fetch(m_server.Url("/cat.png")));
    EXPECT_EQ(m_message, "");
    EXPECT_TRUE(HoldsBytes(m_fields.FSaveNetImageAs, body));
    EXPECT_EQ(Entries(), std::vector<std::string> { "cache.png" });
    EXPECT_FALSE(IsNetImageStale(m_fields.FSaveNetImageAs, 30));
    EXPECT_NE(m_server.LastRequestHead().find("\r\nUser-Agent: Dialtop 2 - Image plugin\r\n"), std::string::npos)
        << m_server.LastRequestHead();

    // Every fetch asks the server again; nothing answers in its place.
    const std::string newer = Bytes(1024, 9);
    m_server.Serve("/cat.png", { 200, newer });
    EXPECT_TRUE(Fetch(m_server.Url("/cat.png")));
    EXPECT_TRUE(HoldsBytes(m_fields.FSaveNetImageAs, newer));
    EXPECT_EQ(m_server.Requests("/cat.png"), 2);
}

TEST_F(NetImage, CompleteBodiesReplaceTheCacheWhateverTheyHold)
{
    struct Case {
        std::string path;
        std::string expected;
    };
    // A successful answer is kept as it came; whether it is a picture is the load's question.
    m_server.Serve("/page", { 200, HttpTestServer::NotFoundPage });
    m_server.Serve("/empty", { 200, "" });
    const Case cases[] = { { "/page", HttpTestServer::NotFoundPage }, { "/empty", "" } };
    for (const Case& c : cases) {
        WriteFile(m_fields.FSaveNetImageAs, "the last good picture");
        EXPECT_TRUE(Fetch(m_server.Url(c.path))) << c.path;
        EXPECT_EQ(m_message, "") << c.path;
        EXPECT_TRUE(HoldsBytes(m_fields.FSaveNetImageAs, c.expected)) << c.path;
    }
}

TEST_F(NetImage, TheWholeQueryReachesTheServerAndTheFragmentStaysHome)
{
    const std::string body = Bytes(100, 4);
    m_server.Serve("/pic.png?v=2&w=3", { 200, body });
    EXPECT_TRUE(Fetch(m_server.Url("/pic.png?v=2&w=3#top")));
    EXPECT_TRUE(HoldsBytes(m_fields.FSaveNetImageAs, body));
    EXPECT_EQ(m_server.Requests("/pic.png?v=2&w=3"), 1);
    EXPECT_EQ(m_server.Requests(), 1);
}

// Every answer but a 2xx one, reached or not through redirects, is a failed transfer: the last
// good picture keeps its bytes and waits for the interval; without one, no cache is made.
TEST_F(NetImage, AnswersThatAreNotSuccessfulKeepTheCache)
{
    m_server.Serve("/broken", { 500, "<html>Internal Server Error</html>" });
    m_server.Serve("/nowhere", { 302, "" });
    m_server.Serve("/loop", HttpTestResponse(302).Header("Location: /loop"));
    m_server.Serve("/to-ftp", HttpTestResponse(301).Header("Location: ftp://127.0.0.1/pic.png"));
    m_server.Serve("/to-missing", HttpTestResponse(307).Header("Location: /missing.png"));
    const std::string paths[] = { "/missing.png", "/broken", "/nowhere", "/loop", "/to-ftp", "/to-missing" };
    for (bool cached : { true, false }) {
        for (const std::string& path : paths) {
            DeleteFileA(m_fields.FSaveNetImageAs.c_str());
            if (cached) {
                WriteFile(m_fields.FSaveNetImageAs, "the last good picture");
                SetAgeMinutes(m_fields.FSaveNetImageAs, -120);
            }
            EXPECT_FALSE(Fetch(m_server.Url(path))) << path;
            EXPECT_EQ(m_message, "Cannot open URL") << path;
            if (cached) {
                EXPECT_TRUE(HoldsBytes(m_fields.FSaveNetImageAs, "the last good picture")) << path;
                EXPECT_FALSE(IsNetImageStale(m_fields.FSaveNetImageAs, 30)) << path;
                EXPECT_EQ(Entries(), std::vector<std::string> { "cache.png" }) << path;
            } else {
                EXPECT_TRUE(Entries().empty()) << path;
            }
        }
    }
    // The loop was followed ten times after the first request, each time it was tried.
    EXPECT_EQ(m_server.Requests("/loop"), 2 * 11);
}

TEST_F(NetImage, RedirectsAreFollowedUpToTen)
{
    const std::string body = Bytes(2000, 8);
    // /hop0 leads through ten redirects, absolute and relative, to the picture at /hop10.
    for (int i = 0; i < 10; ++i) {
        const std::string next = "/hop" + std::to_string(i + 1);
        const std::string location = i % 2 ? m_server.Url(next) : next.substr(1);
        m_server.Serve("/hop" + std::to_string(i), HttpTestResponse(i % 3 ? 302 : 301).Header("Location: " + location));
    }
    m_server.Serve("/hop10", { 200, body });
    m_server.Serve("/eleven", HttpTestResponse(302).Header("Location: /hop0"));

    EXPECT_TRUE(Fetch(m_server.Url("/hop0")));
    EXPECT_TRUE(HoldsBytes(m_fields.FSaveNetImageAs, body));
    EXPECT_EQ(m_server.Requests("/hop10"), 1);

    WriteFile(m_fields.FSaveNetImageAs, "the last good picture");
    EXPECT_FALSE(Fetch(m_server.Url("/eleven")));
    EXPECT_TRUE(HoldsBytes(m_fields.FSaveNetImageAs, "the last good picture"));
    EXPECT_EQ(m_server.Requests("/hop10"), 1) << "the eleventh redirect is not followed";
}

// Shortens every time-out of the downloads made while it lives.
class ScopedTimeoutCap {
public:
    explicit ScopedTimeoutCap(const char* milliseconds)
    {
        SetEnvironmentVariableA(NetImageTimeoutCapVariable, milliseconds);
    }
    ~ScopedTimeoutCap() { SetEnvironmentVariableA(NetImageTimeoutCapVariable, nullptr); }
    ScopedTimeoutCap(const ScopedTimeoutCap&) = delete;
    ScopedTimeoutCap& operator=(const ScopedTimeoutCap&) = delete;
};

TEST_F(NetImage, SlowServersBreakTheTransferWithinTheTimeOuts)
{
    ScopedTimeoutCap cap("300");
    const std::string body = Bytes(2000, 6);
    using Stall = HttpTestResponse::Stall;
    struct Case {
        const char* what;
        HttpTestResponse response;
    };
    // Each server would hold the client far longer than the test's bound: until it hangs up, or
    // 2000 bytes at 20 ms each.
    const Case cases[] = {
        { "accepts and never answers", HttpTestResponse(200, body).Stalling(Stall::BeforeHead) },
        { "stops after 100 bytes", HttpTestResponse(200, body, 100).Stalling(Stall::AfterBody) },
        { "trickles", HttpTestResponse(200, body).Trickling(20) },
    };
    for (const Case& c : cases) {
        m_server.Serve("/slow.png", c.response);
        WriteFile(m_fields.FSaveNetImageAs, "the last good picture");
        SetAgeMinutes(m_fields.FSaveNetImageAs, -120);
        const ULONGLONG start = GetTickCount64();
        EXPECT_FALSE(Fetch(m_server.Url("/slow.png"))) << c.what;
        EXPECT_LT(GetTickCount64() - start, 5000u) << c.what;
        EXPECT_TRUE(HoldsBytes(m_fields.FSaveNetImageAs, "the last good picture")) << c.what;
        EXPECT_FALSE(IsNetImageStale(m_fields.FSaveNetImageAs, 30)) << c.what;
        EXPECT_EQ(Entries(), std::vector<std::string> { "cache.png" }) << c.what;
    }

    // With no cache, a server that never answered leaves none, and the next paint tries again.
    DeleteFileA(m_fields.FSaveNetImageAs.c_str());
    m_server.Serve("/slow.png", cases[0].response);
    EXPECT_FALSE(Fetch(m_server.Url("/slow.png")));
    EXPECT_TRUE(Entries().empty());
}

TEST_F(NetImage, AnAddressThatNeverAnswersTheConnectionBreaksTheTransferWithinTheTimeOuts)
{
    UnansweredAddress unanswered;
    ASSERT_TRUE(unanswered.Filled());
    ScopedTimeoutCap cap("300");
    WriteFile(m_fields.FSaveNetImageAs, "the last good picture");
    SetAgeMinutes(m_fields.FSaveNetImageAs, -120);
    const ULONGLONG start = GetTickCount64();
    EXPECT_FALSE(Fetch(unanswered.Url("/pic.png")));
    EXPECT_LT(GetTickCount64() - start, 5000u);
    EXPECT_EQ(m_message, "Cannot open URL");
    EXPECT_TRUE(HoldsBytes(m_fields.FSaveNetImageAs, "the last good picture"));
    // A long wait counts as a failed transfer: the next attempt waits for the interval.
    EXPECT_FALSE(IsNetImageStale(m_fields.FSaveNetImageAs, 30));
    EXPECT_EQ(Entries(), std::vector<std::string> { "cache.png" });

    // The next download, to a server that answers, goes as ever.
    m_server.Serve("/pic.png", { 200, "the next picture" });
    EXPECT_TRUE(Fetch(m_server.Url("/pic.png")));
    EXPECT_TRUE(HoldsBytes(m_fields.FSaveNetImageAs, "the next picture"));
}

TEST_F(NetImage, TheTemporaryFileIsTheCacheNamePlusPart)
{
    // What a host killed mid-download left behind is overwritten by the next download.
    const std::string leftover = Path("cache.png.part");
    WriteFile(leftover, Bytes(5000, 2));
    const std::string body = Bytes(1500, 7);
    m_server.Serve("/cat.png", { 200, body });
    EXPECT_TRUE(Fetch(m_server.Url("/cat.png")));
    EXPECT_TRUE(HoldsBytes(m_fields.FSaveNetImageAs, body));
    EXPECT_EQ(Entries(), std::vector<std::string> { "cache.png" });

    // While the download runs, the body grows in that file beside the cache.
    m_server.Serve("/cat.png", HttpTestResponse(200, body, 100).Stalling(HttpTestResponse::Stall::AfterBody));
    ScopedTimeoutCap cap("300");
    std::vector<std::string> during;
    std::thread look([&] {
        for (int i = 0; i < 100 && during.size() < 2; ++i) {
            Sleep(10);
            during = Entries();
        }
    });
    EXPECT_FALSE(Fetch(m_server.Url("/cat.png")));
    look.join();
    EXPECT_EQ(during, (std::vector<std::string> { "cache.png", "cache.png.part" }));
    EXPECT_EQ(Entries(), std::vector<std::string> { "cache.png" });
}

TEST_F(NetImage, HttpsGoesTheSameWayAndAFailedSecureChannelIsAFailure)
{
    // This server speaks no TLS: the handshake fails, as one with an untrusted certificate does.
    m_server.Serve("/cat.png", { 200, Bytes(100, 1) });
    WriteFile(m_fields.FSaveNetImageAs, "the last good picture");
    EXPECT_FALSE(Fetch("https://127.0.0.1:" + std::to_string(m_server.Port()) + "/cat.png"));
    EXPECT_EQ(m_message, "Cannot open URL");
    EXPECT_TRUE(HoldsBytes(m_fields.FSaveNetImageAs, "the last good picture"));
    EXPECT_GE(m_server.SecureHandshakes(), 1);
    EXPECT_EQ(m_server.Requests(), 0);
}

TEST_F(NetImage, UrlThatCannotBeOpenedLeavesTheCacheAlone)
{
    const std::string urls[] = {
        "http://127.0.0.1:" + std::to_string(HttpTestServer::UnusedPort()) + "/cat.png",
        "http://no-such-host.invalid/cat.png",
    };
    for (const std::string& url : urls) {
        WriteFile(m_fields.FSaveNetImageAs, "old");
        SetAgeMinutes(m_fields.FSaveNetImageAs, -120);
        EXPECT_FALSE(Fetch(url)) << url;
        EXPECT_EQ(m_message, "Cannot open URL") << url;
        EXPECT_TRUE(HoldsBytes(m_fields.FSaveNetImageAs, "old")) << url;
        // Still stale: the next paint tries again.
        EXPECT_TRUE(IsNetImageStale(m_fields.FSaveNetImageAs, 30)) << url;
        EXPECT_EQ(Entries(), std::vector<std::string> { "cache.png" }) << url;
    }
    EXPECT_EQ(m_server.Requests(), 0);
}

TEST_F(NetImage, BrokenTransferKeepsTheLastGoodPictureAndWaitsForTheInterval)
{
    m_server.Serve("/cut.png", { 200, Bytes(5000, 1), 1500 });
    WriteFile(m_fields.FSaveNetImageAs, "the last good picture");
    SetAgeMinutes(m_fields.FSaveNetImageAs, -120);
    EXPECT_FALSE(Fetch(m_server.Url("/cut.png")));
    EXPECT_EQ(m_message, "");
    EXPECT_TRUE(HoldsBytes(m_fields.FSaveNetImageAs, "the last good picture"));
    EXPECT_FALSE(IsNetImageStale(m_fields.FSaveNetImageAs, 30));
    EXPECT_EQ(Entries(), std::vector<std::string> { "cache.png" });
    EXPECT_EQ(m_server.Requests("/cut.png"), 1);
}

TEST_F(NetImage, BrokenTransferWithoutACacheKeepsWhatArrived)
{
    const std::string body = Bytes(5000, 1);
    m_server.Serve("/cut.png", { 200, body, 1500 });
    EXPECT_FALSE(Fetch(m_server.Url("/cut.png")));
    EXPECT_TRUE(HoldsBytes(m_fields.FSaveNetImageAs, body.substr(0, 1500)));
    EXPECT_FALSE(IsNetImageStale(m_fields.FSaveNetImageAs, 30));
    EXPECT_EQ(Entries(), std::vector<std::string> { "cache.png" });
}

TEST_F(NetImage, CacheThatCannotBeWritten)
{
    m_server.Serve("/cat.png", { 200, Bytes(2048, 5) });

    m_fields.FSaveNetImageAs = Path("no-such-folder\\cache.png");
    EXPECT_FALSE(Fetch(m_server.Url("/cat.png")));
    EXPECT_EQ(m_message, "");
    EXPECT_TRUE(Entries().empty());

    // A folder in the cache's place cannot be replaced by the body.
    m_fields.FSaveNetImageAs = Path("folder.png");
    ASSERT_TRUE(CreateDirectoryA(m_fields.FSaveNetImageAs.c_str(), nullptr));
    EXPECT_FALSE(Fetch(m_server.Url("/cat.png")));
    EXPECT_EQ(m_message, "");
    EXPECT_EQ(GetFileAttributesA(m_fields.FSaveNetImageAs.c_str()) & FILE_ATTRIBUTE_DIRECTORY,
        DWORD { FILE_ATTRIBUTE_DIRECTORY });
    EXPECT_EQ(Entries(), std::vector<std::string> { "folder.png" });
}

TEST_F(NetImage, RefusesWhileADownloadRuns)
{
    m_server.Serve("/cat.png", { 200, "picture" });
    m_fields.FBusy = 1;
    m_message = "left over";
    EXPECT_FALSE(FetchNetImage(m_fields, m_server.Url("/cat.png"), m_message));
    EXPECT_EQ(m_message, "");
    // The flag belongs to the download that is running.
    EXPECT_EQ(m_fields.FBusy, 1);
    EXPECT_FALSE(Exists(m_fields.FSaveNetImageAs));
    EXPECT_EQ(m_server.Requests(), 0);
}

TEST_F(NetImage, StaleByTheAgeOfTheCacheFile)
{
    const std::string cache = m_fields.FSaveNetImageAs;
    EXPECT_TRUE(IsNetImageStale(cache, 30));
    EXPECT_TRUE(IsNetImageStale(m_folder, 30)) << "a folder is no cache file";

    WriteFile(cache, "picture");
    struct Case {
        double minutesFromNow;
        int32_t interval;
        bool stale;
    };
    // The recorded time has two-second steps, so the cases keep clear of the boundary.
    constexpr Case cases[] = {
        { 0, 30, false },
        { -10, 30, false },
        { -29.8, 30, false },
        { -30.2, 30, true },
        { -31, 30, true },
        { 31, 30, true },
        { 10, 30, false },
        { -6, 5, true },
        { -4, 5, false },
        { -60 * 24 * 365 * 30.0, 30, true },
    };
    for (const Case& c : cases) {
        SetAgeMinutes(cache, c.minutesFromNow);
        EXPECT_EQ(IsNetImageStale(cache, c.interval), c.stale) << c.minutesFromNow << " min, interval " << c.interval;
    }
}

} // namespace
