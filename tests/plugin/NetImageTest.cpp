// The network fetch against a server of the test's own on 127.0.0.1, the cache age test on real
// files whose time stamps the test sets, and the refresh beside the paint with its clock and its
// grace in the test's hands (no test waits for the clock).
#include "plugin/NetImage.h"
#include "platform/DebugLine.h"
#include "plugin/NetImageAnswer.h"
#include "plugin/NetImageBackoff.h"
#include "plugin/NetImageRefresh.h"
#include "tests/plugin/HttpTestServer.h"
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>
#include <windows.h>
#include <wininet.h>

namespace {

constexpr int64_t TicksPerMinute = 60LL * 10000000LL;
constexpr const char* PngSignature = "\x89PNG\r\n\x1A\n";

constexpr const char* PngEnd = "\0\0\0\0IEND\xAE\x42\x60\x82";

// Bytes that start and end as a PNG file does, which is all the download looks at.
std::string Bytes(size_t size, uint8_t seed)
{
    std::string bytes(std::max<size_t>(size, 20), '\0');
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 7 + seed) & 0xFF);
    bytes.replace(0, 8, PngSignature, 8);
    bytes.replace(bytes.size() - 12, 12, PngEnd, 12);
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

// Waits for the module's download threads to end: a condition, not a time (bounded so a fault
// fails the test instead of hanging it).
bool DownloadThreadsEnd()
{
    for (int i = 0; i < 1000; ++i) {
        if (RunningNetImageThreads() == 0)
            return true;
        Sleep(10);
    }
    return false;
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
    void TearDown() override
    {
        EXPECT_TRUE(DownloadThreadsEnd());
        RemoveFolder();
    }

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

    TNetAttempt Download(const std::string& url, const TNetValidators& validators = {},
        const TNetImageLimits& limits = CurrentNetImageLimits())
    {
        return DownloadNetImage(url, m_fields.FSaveNetImageAs, validators, limits);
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
    // Not a multiple of the block size, so the last block is a short one; and one of many blocks.
    for (size_t size : { size_t { 3000 }, size_t { 200001 } }) {
        const std::string body = Bytes(size, 3);
        m_server.Serve("/cat.png", { 200, body });
        EXPECT_TRUE(Fetch(m_server.Url("/cat.png"))) << size;
        EXPECT_EQ(m_message, "");
        EXPECT_TRUE(HoldsBytes(m_fields.FSaveNetImageAs, body));
        EXPECT_EQ(Entries(), std::vector<std::string> { "cache.png" });
        EXPECT_FALSE(IsNetImageStale(m_fields.FSaveNetImageAs, 30));
    }
    EXPECT_NE(m_server.LastRequestHead().find("\r\nUser-Agent: Dialtop 2 - Image plugin\r\n"), std::string::npos)
        << m_server.LastRequestHead();

    // Every fetch asks the server again, even when the answer allows a cache to keep it.
    const std::string newer = Bytes(1024, 9);
    m_server.Serve("/cat.png", HttpTestResponse(200, newer).Cacheable());
    EXPECT_TRUE(Fetch(m_server.Url("/cat.png")));
    m_server.Serve("/cat.png", HttpTestResponse(200, Bytes(1024, 10)).Cacheable());
    EXPECT_TRUE(Fetch(m_server.Url("/cat.png")));
    EXPECT_TRUE(HoldsBytes(m_fields.FSaveNetImageAs, Bytes(1024, 10)));
    EXPECT_EQ(m_server.Requests("/cat.png"), 4);
    // Nor is the system's internet cache given a copy.
    DWORD size = 0;
    EXPECT_FALSE(GetUrlCacheEntryInfoA(m_server.Url("/cat.png").c_str(), nullptr, &size));
    EXPECT_EQ(GetLastError(), DWORD { ERROR_FILE_NOT_FOUND });
}

TEST_F(NetImage, EveryFormatThePluginReadsIsAPictureWhateverTheCacheIsCalled)
{
    const std::string bodies[] = {
        Bytes(100, 1),
        std::string("GIF87a") + std::string(20, 'x'),
        std::string("GIF89a") + std::string(20, 'x'),
        std::string("\xFF\xD8\xFF\xE0", 4) + std::string(20, 'x'),
        std::string("RIFF\x10\0\0\0WEBPVP8 ", 16),
        std::string("BM") + std::string(60, '\0'),
        std::string("\0\0\1\0\1\0", 6) + std::string(30, '\0'),
        std::string("\xD7\xCD\xC6\x9A", 4) + std::string(30, '\0'),
        std::string("\1\0\0\0", 4) + std::string(36, '\0') + " EMF" + std::string(8, '\0'),
    };
    for (const std::string& body : bodies) {
        m_server.Serve("/pic", { 200, body });
        EXPECT_EQ(Download(m_server.Url("/pic")).Outcome, TNetOutcome::Replaced) << body.substr(0, 4);
        EXPECT_TRUE(HoldsBytes(m_fields.FSaveNetImageAs, body));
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

// Nothing but a whole picture becomes the cache: every other answer leaves the last good picture
// with its bytes and its time, or no cache where there was none, and never a .part.
TEST_F(NetImage, AnswersThatAreNoWholePictureLeaveTheCacheAsItWas)
{
    const std::string picture = Bytes(3000, 5);
    struct Case {
        const char* what;
        HttpTestResponse response;
        const char* reason; // a part of the reason given
        int requests = 1;
    };
    TNetImageLimits small = CurrentNetImageLimits();
    small.LargestBody = 64 * 1024;
    const Case cases[] = {
        { "404", { 404, HttpTestServer::NotFoundPage }, "status 404" },
        { "500", { 500, "<html>Internal Server Error</html>" }, "status 500" },
        { "302 without Location", { 302, "" }, "status 302" },
        { "redirect loop", HttpTestResponse(302).Header("Location: /pic"), "more than 10 redirects", 11 },
        { "redirect to ftp", HttpTestResponse(301).Header("Location: ftp://127.0.0.1/pic.png"), "not followed" },
        { "HTML page with 200", { 200, "<html><body>Camera offline</body></html>" }, "not a picture" },
        { "empty 200", { 200, "" }, "not a picture" },
        { "204", { 204, "" }, "status 204" },
        { "206", { 206, picture }, "status 206" },
        { "unasked gzip", HttpTestResponse(200, "\x1F\x8B\x08\0\0\0\0\0").Header("Content-Encoding: gzip"),
            "encoded as gzip" },
        { "cut short", { 200, picture, 1500 }, "cut at 1500 of 3000 bytes" },
        { "Content-Length past 4 GiB, 40 bytes sent", HttpTestResponse(200, Bytes(40, 1)).Length("4294967336"),
            "too large" },
        { "Content-Length past the cap", HttpTestResponse(200, Bytes(40, 1)).Length("268435457"), "too large" },
        { "chunked, cut", HttpTestResponse(200, picture, 1500).InChunks(false), "cut at 1500 bytes" },
        { "unsized, cut", HttpTestResponse(200, picture, 1500).Length(""), "cut at 1500 bytes" },
    };
    for (bool cached : { true, false }) {
        for (const Case& c : cases) {
            DeleteFileA(m_fields.FSaveNetImageAs.c_str());
            std::optional<TCacheStamp> before;
            if (cached) {
                WriteFile(m_fields.FSaveNetImageAs, "the last good picture");
                SetAgeMinutes(m_fields.FSaveNetImageAs, -120);
                before = ReadCacheStamp(m_fields.FSaveNetImageAs);
            }
            m_server.Serve("/pic", c.response);
            const int requests = m_server.Requests();
            const TNetAttempt attempt = Download(m_server.Url("/pic"));
            EXPECT_EQ(attempt.Outcome, TNetOutcome::Failed) << c.what;
            EXPECT_NE(attempt.Reason.find(c.reason), std::string::npos) << c.what << ": " << attempt.Reason;
            EXPECT_EQ(m_server.Requests() - requests, c.requests) << c.what;
            if (cached) {
                EXPECT_TRUE(HoldsBytes(m_fields.FSaveNetImageAs, "the last good picture")) << c.what;
                EXPECT_EQ(ReadCacheStamp(m_fields.FSaveNetImageAs), before) << c.what << ": the time is kept";
                EXPECT_EQ(Entries(), std::vector<std::string> { "cache.png" }) << c.what;
            } else {
                EXPECT_TRUE(Entries().empty()) << c.what;
            }
        }
    }

    // A body that never ends is read up to the cap, and no further.
    m_server.Serve("/pic", HttpTestResponse(200, picture).Endless());
    const TNetAttempt endless = Download(m_server.Url("/pic"), {}, small);
    EXPECT_EQ(endless.Outcome, TNetOutcome::Failed);
    EXPECT_NE(endless.Reason.find("too large"), std::string::npos) << endless.Reason;
    EXPECT_TRUE(Entries().empty());

    // Chunked and properly ended, it is whole.
    m_server.Serve("/pic", HttpTestResponse(200, picture).InChunks());
    EXPECT_EQ(Download(m_server.Url("/pic")).Outcome, TNetOutcome::Replaced);
    EXPECT_TRUE(HoldsBytes(m_fields.FSaveNetImageAs, picture));
}

TEST_F(NetImage, AnUnchangedPictureIsRevalidatedAndKeepsItsBytes)
{
    const std::string picture = Bytes(3000, 2);
    const char* date = "Sat, 02 Jan 2027 10:00:00 GMT";
    m_server.Serve("/cam.png", HttpTestResponse(200, picture).Validators("\"v1\"", date).Cacheable());
    const TNetAttempt first = Download(m_server.Url("/cam.png"));
    ASSERT_EQ(first.Outcome, TNetOutcome::Replaced);
    EXPECT_EQ(first.Validators.ETag, "\"v1\"");
    EXPECT_EQ(first.Validators.LastModified, date);
    EXPECT_EQ(m_server.LastRequestHead().find("If-None-Match"), std::string::npos);

    SetAgeMinutes(m_fields.FSaveNetImageAs, -120);
    const TNetAttempt second = Download(m_server.Url("/cam.png"), first.Validators);
    EXPECT_EQ(second.Outcome, TNetOutcome::NotModified) << second.Reason;
    EXPECT_EQ(m_server.NotModified(), 1);
    EXPECT_NE(m_server.LastRequestHead().find("\r\nIf-None-Match: \"v1\"\r\n"), std::string::npos);
    EXPECT_NE(
        m_server.LastRequestHead().find(std::string("\r\nIf-Modified-Since: ") + date + "\r\n"), std::string::npos);
    EXPECT_TRUE(HoldsBytes(m_fields.FSaveNetImageAs, picture));
    EXPECT_FALSE(IsNetImageStale(m_fields.FSaveNetImageAs, 30)) << "a 304 renews the cache's time";
    EXPECT_EQ(ReadCacheStamp(m_fields.FSaveNetImageAs), second.Stamp);
    EXPECT_EQ(second.Validators.ETag, "\"v1\"");

    // A changed picture comes whole.
    const std::string changed = Bytes(2000, 7);
    m_server.Serve("/cam.png", HttpTestResponse(200, changed).Validators("\"v2\"", date));
    const TNetAttempt third = Download(m_server.Url("/cam.png"), first.Validators);
    EXPECT_EQ(third.Outcome, TNetOutcome::Replaced);
    EXPECT_EQ(third.Validators.ETag, "\"v2\"");
    EXPECT_TRUE(HoldsBytes(m_fields.FSaveNetImageAs, changed));
    EXPECT_EQ(m_server.Requests("/cam.png"), 3);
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
        const TNetAttempt attempt = Download(m_server.Url("/slow.png"));
        EXPECT_EQ(attempt.Outcome, TNetOutcome::Failed) << c.what;
        EXPECT_NE(attempt.Reason.find("time-out"), std::string::npos) << c.what << ": " << attempt.Reason;
        EXPECT_LT(GetTickCount64() - start, 5000u) << c.what;
        EXPECT_TRUE(HoldsBytes(m_fields.FSaveNetImageAs, "the last good picture")) << c.what;
        EXPECT_TRUE(IsNetImageStale(m_fields.FSaveNetImageAs, 30)) << c.what << ": the object's back-off decides";
        EXPECT_EQ(Entries(), std::vector<std::string> { "cache.png" }) << c.what;
    }

    // With no cache, a server that never answered leaves none.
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
    EXPECT_EQ(Entries(), std::vector<std::string> { "cache.png" });

    // An ftp URL is opened whole by the system, and bounded the same way.
    const ULONGLONG ftpStart = GetTickCount64();
    const TNetAttempt ftp = Download("ftp://127.0.0.1:" + std::to_string(unanswered.Port()) + "/pic.png");
    EXPECT_LT(GetTickCount64() - ftpStart, 5000u);
    EXPECT_EQ(ftp.Outcome, TNetOutcome::Failed) << ftp.Reason;
    EXPECT_EQ(ftp.Reason, "time-out");
    EXPECT_TRUE(HoldsBytes(m_fields.FSaveNetImageAs, "the last good picture"));

    // The next download, to a server that answers, goes as ever.
    m_server.Serve("/pic.png", { 200, Bytes(100, 3) });
    EXPECT_TRUE(Fetch(m_server.Url("/pic.png")));
    EXPECT_TRUE(HoldsBytes(m_fields.FSaveNetImageAs, Bytes(100, 3)));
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
        const std::optional<TCacheStamp> before = ReadCacheStamp(m_fields.FSaveNetImageAs);
        EXPECT_FALSE(Fetch(url)) << url;
        EXPECT_EQ(m_message, "Cannot open URL") << url;
        EXPECT_TRUE(HoldsBytes(m_fields.FSaveNetImageAs, "old")) << url;
        EXPECT_EQ(ReadCacheStamp(m_fields.FSaveNetImageAs), before) << url;
        EXPECT_EQ(Entries(), std::vector<std::string> { "cache.png" }) << url;
    }
    EXPECT_EQ(m_server.Requests(), 0);
}

TEST_F(NetImage, CacheThatCannotBeWritten)
{
    m_server.Serve("/cat.png", { 200, Bytes(2048, 5) });
    struct Case {
        const char* what;
        std::string cache;
        std::string folder; // made before the download
        std::vector<std::string> left;
    };
    const Case cases[] = {
        { "a missing folder", Path("no-such-folder\\cache.png"), "", {} },
        { "a folder in the cache's place", Path("folder.png"), Path("folder.png"), { "folder.png" } },
        { "a folder in the .part's place", Path("cache.png"), Path("cache.png.part"), { "cache.png.part" } },
        { "a device", "NUL", "", {} },
    };
    for (const Case& c : cases) {
        if (!c.folder.empty()) {
            ASSERT_TRUE(CreateDirectoryA(c.folder.c_str(), nullptr)) << c.what;
        }
        m_fields.FSaveNetImageAs = c.cache;
        const TNetAttempt attempt = Download(m_server.Url("/cat.png"));
        EXPECT_EQ(attempt.Outcome, TNetOutcome::Failed) << c.what;
        EXPECT_EQ(attempt.Reason, "cannot write the cache") << c.what;
        EXPECT_EQ(Entries(), c.left) << c.what;
        if (!c.folder.empty())
            RemoveDirectoryA(c.folder.c_str());
    }
}

TEST_F(NetImage, RefusesWhileADownloadRuns)
{
    m_server.Serve("/cat.png", { 200, Bytes(100, 1) });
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

TEST(NetImageAnswer, SignaturesStatusesLengthsAndUrls)
{
    struct Head {
        std::string bytes;
        bool picture;
    };
    const Head heads[] = {
        { std::string(PngSignature, 8), true },
        { std::string(PngSignature, 7), false }, // cut inside the signature
        { "GIF89a", true },
        { "GIF90a", false },
        { std::string("RIFF\x10\0\0\0WEBP", 12), true },
        { std::string("RIFF\x10\0\0\0WAVE", 12), false },
        { "<html>", false },
        { "\x1F\x8B\x08", false }, // gzip
        { std::string("\1\0\0\0", 4) + std::string(36, '\0') + " EMF", true },
        { std::string("\1\0\0\0", 4) + std::string(36, '\0') + "XEMF", false },
        { "", false },
    };
    for (const Head& head : heads)
        EXPECT_EQ(StartsAsPicture(head.bytes), head.picture) << head.bytes;

    // The end of a body that had no length to be held to.
    struct Ends {
        std::string head;
        std::string tail;
        uint64_t size;
        bool whole;
    };
    const Ends ends[] = {
        { std::string(PngSignature, 8), std::string(PngEnd, 12), 100, true },
        { std::string(PngSignature, 8), std::string(PngEnd, 11), 100, false },
        { "GIF89a", "\x3B", 100, true },
        { "GIF89a", "\x00", 100, false },
        { "\xFF\xD8\xFF", "\xFF\xD9", 100, true },
        { "\xFF\xD8\xFF", "\xFF\xD8", 100, false },
        { std::string("RIFF\x5C\0\0\0WEBP", 12), "", 100, true },
        { std::string("RIFF\x5C\0\0\0WEBP", 12), "", 99, false },
        { std::string("BM\x64\0\0\0", 6), "", 100, true },
        { std::string("BM\x64\0\0\0", 6), "", 99, false },
        { std::string("\0\0\1\0", 4), "", 1, true },
    };
    for (const Ends& end : ends)
        EXPECT_EQ(EndsAsPicture(end.head, end.tail, end.size), end.whole) << end.head << " " << end.size;

    for (uint32_t status : { 200u, 201u, 203u, 299u })
        EXPECT_TRUE(IsWholePictureStatus(status)) << status;
    for (uint32_t status : { 0u, 199u, 204u, 206u, 300u, 304u, 404u })
        EXPECT_FALSE(IsWholePictureStatus(status)) << status;

    EXPECT_EQ(ParseContentLength("4294967336"), uint64_t { 4294967336 });
    EXPECT_EQ(ParseContentLength("18446744073709551615"), UINT64_MAX);
    for (const char* bad : { "", "18446744073709551616", "-1", "12 ", "0x10" })
        EXPECT_EQ(ParseContentLength(bad), std::nullopt) << bad;

    EXPECT_EQ(
        UrlWithoutCredentials("http://user:secret@cam.example/pic.jpg?a=b@c"), "http://cam.example/pic.jpg?a=b@c");
    EXPECT_EQ(UrlWithoutCredentials("ftp://user@host/x"), "ftp://host/x");
    EXPECT_EQ(UrlWithoutCredentials("http://host/path@x"), "http://host/path@x");
    EXPECT_EQ(UrlWithoutCredentials("not a url"), "not a url");
}

TEST(NetImageBackoff, WaitsDoubleFromFifteenSecondsUpToTheInterval)
{
    // Interval 5 minutes: 15, 30, 60, 120, 240 s, then 300 s at every further failure.
    const uint64_t expected[] = { 15000, 30000, 60000, 120000, 240000, 300000, 300000 };
    TNetBackoff backoff;
    uint64_t now = 1000;
    EXPECT_TRUE(backoff.Allows(now));
    for (uint64_t delay : expected) {
        backoff.Failed(now, 5);
        EXPECT_FALSE(backoff.Allows(now + delay - 1)) << delay;
        EXPECT_TRUE(backoff.Allows(now + delay)) << delay;
        now += delay;
    }
    EXPECT_EQ(TNetBackoff::DelayMs(1000, 30), 30u * 60000);
    backoff.Succeeded();
    EXPECT_TRUE(backoff.Allows(0));
    backoff.Failed(now, 30);
    EXPECT_EQ(backoff.NextAttemptMs, now + 15000) << "a success starts the doubling again";
}

// The refresh beside the paint, in process: the clock and the grace are the test's.
class NetRefresh : public NetImage {
protected:
    static uint64_t Clock() { return ClockMs; }
    void SetUp() override
    {
        NetImage::SetUp();
        ClockMs = 1000000;
        Lines().clear();
        m_previousSink = SetDebugLineSink([](std::string_view line) { Lines().emplace_back(line); });
    }
    void TearDown() override
    {
        SetDebugLineSink(m_previousSink);
        NetImage::TearDown();
    }
    static std::vector<std::string>& Lines()
    {
        static std::vector<std::string> lines;
        return lines;
    }
    std::unique_ptr<TNetImageRefresh> MakeRefresh(std::optional<uint32_t> graceMs = 60000)
    {
        auto refresh = std::make_unique<TNetImageRefresh>();
        refresh->SetClock(&Clock);
        refresh->SetGraceMs(graceMs);
        return refresh;
    }
    // One paint's refresh: whether a failed attempt stands, and the busy flag after it.
    bool Step(TNetImageRefresh& refresh, const std::string& url, int32_t interval = 30)
    {
        return refresh.Refresh(url, m_fields.FSaveNetImageAs, interval, m_fields.FBusy);
    }

    static inline uint64_t ClockMs = 0;
    TDebugLineSink m_previousSink = nullptr;
};

TEST_F(NetRefresh, APaintDoesNotWaitForASlowDownloadAndALaterPaintShowsIt)
{
    WriteFile(m_fields.FSaveNetImageAs, "the last good picture");
    SetAgeMinutes(m_fields.FSaveNetImageAs, -120);
    HttpTestEvent release;
    const std::string picture = Bytes(3000, 1);
    m_server.Serve("/cam.png", HttpTestResponse(200, picture).HeldUntil(release.Get()));
    auto refresh = MakeRefresh(0);

    // The server holds its answer until the test lets it go: the paints return meanwhile.
    EXPECT_FALSE(Step(*refresh, m_server.Url("/cam.png")));
    EXPECT_TRUE(refresh->Running());
    EXPECT_EQ(m_fields.FBusy, 1);
    ASSERT_TRUE(m_server.WaitUntilHeld(1));
    EXPECT_TRUE(HoldsBytes(m_fields.FSaveNetImageAs, "the last good picture"));
    EXPECT_GT(RunningNetImageThreads(), 0);
    // One download per object: a second paint finds it running.
    EXPECT_FALSE(Step(*refresh, m_server.Url("/cam.png")));
    EXPECT_EQ(m_server.Requests(), 1);

    release.Set();
    refresh->SetGraceMs(60000);
    EXPECT_FALSE(Step(*refresh, m_server.Url("/cam.png")));
    EXPECT_FALSE(refresh->Running());
    EXPECT_EQ(m_fields.FBusy, 0);
    EXPECT_TRUE(HoldsBytes(m_fields.FSaveNetImageAs, picture));
    EXPECT_EQ(Entries(), std::vector<std::string> { "cache.png" });
    EXPECT_TRUE(Lines().empty());
}

TEST_F(NetRefresh, AFailingServerIsAskedAfterDoublingWaitsAndASuccessResetsThem)
{
    m_server.Serve("/cam.png", { 500, "<html>error</html>" });
    auto refresh = MakeRefresh();
    const std::string url = m_server.Url("/cam.png");
    EXPECT_TRUE(Step(*refresh, url)) << "the first attempt ended within the grace and failed";
    for (int paint = 0; paint < 5; ++paint)
        EXPECT_TRUE(Step(*refresh, url));
    EXPECT_EQ(m_server.Requests(), 1);

    ClockMs += 14999;
    Step(*refresh, url);
    EXPECT_EQ(m_server.Requests(), 1);
    ClockMs += 1;
    Step(*refresh, url);
    EXPECT_EQ(m_server.Requests(), 2);
    ClockMs += 29999;
    Step(*refresh, url);
    EXPECT_EQ(m_server.Requests(), 2);
    ClockMs += 1;
    Step(*refresh, url);
    EXPECT_EQ(m_server.Requests(), 3);
    // One reason line, however often it failed.
    EXPECT_EQ(Lines().size(), 1u);

    m_server.Serve("/cam.png", { 200, Bytes(100, 4) });
    ClockMs += 60000;
    EXPECT_FALSE(Step(*refresh, url));
    EXPECT_EQ(m_server.Requests(), 4);
    EXPECT_EQ(refresh->Backoff().Failures, 0u);
    // Fresh now: no more requests until the interval has passed.
    ClockMs += 60000;
    Step(*refresh, url);
    EXPECT_EQ(m_server.Requests(), 4);
}

TEST_F(NetRefresh, EachChangeOfReasonIsSaidOnceWithoutTheCredentials)
{
    const std::string url = "http://viewer:secret@127.0.0.1:" + std::to_string(m_server.Port()) + "/cam.png";
    const std::string shown = "http://127.0.0.1:" + std::to_string(m_server.Port()) + "/cam.png";
    auto refresh = MakeRefresh();
    const std::pair<HttpTestResponse, std::string> answers[] = {
        { { 404, "" }, "status 404" },
        { { 404, "" }, "" }, // the same reason again: not said
        { { 200, "<html>offline</html>" }, "not a picture" },
        { { 200, Bytes(2000, 1), 1000 }, "cut at 1000 of 2000 bytes" },
    };
    size_t said = 0;
    for (const auto& [response, reason] : answers) {
        m_server.Serve("/cam.png", response);
        ClockMs += 24 * 3600 * 1000;
        EXPECT_TRUE(Step(*refresh, url));
        if (reason.empty())
            continue;
        ASSERT_EQ(Lines().size(), ++said) << reason;
        EXPECT_EQ(Lines().back(), "cannot refresh the picture from " + shown + ": " + reason);
    }
    EXPECT_EQ(m_server.Requests(), 4);
    for (const std::string& line : Lines())
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;

    // A success clears the reason, so the same failure coming back is said again.
    m_server.Serve("/cam.png", { 200, Bytes(2000, 1) });
    ClockMs += 24 * 3600 * 1000;
    EXPECT_FALSE(Step(*refresh, url));
    SetAgeMinutes(m_fields.FSaveNetImageAs, -120);
    m_server.Serve("/cam.png", { 404, "" });
    EXPECT_TRUE(Step(*refresh, url));
    EXPECT_EQ(Lines().size(), said + 1);
}

TEST_F(NetRefresh, TheValidatorsOfTheLastPictureMakeTheRefreshConditional)
{
    const std::string picture = Bytes(3000, 9);
    m_server.Serve("/cam.png", HttpTestResponse(200, picture).Validators("\"abc\"", "Sat, 02 Jan 2027 10:00:00 GMT"));
    auto refresh = MakeRefresh();
    const std::string url = m_server.Url("/cam.png");
    EXPECT_FALSE(Step(*refresh, url));

    // Stale and unchanged: revalidated. Its time is renewed, its bytes stay, and the next paints
    // do not ask.
    SetAgeMinutes(m_fields.FSaveNetImageAs, -31);
    EXPECT_FALSE(Step(*refresh, url));
    EXPECT_EQ(m_server.NotModified(), 1);
    EXPECT_TRUE(HoldsBytes(m_fields.FSaveNetImageAs, picture));
    EXPECT_FALSE(IsNetImageStale(m_fields.FSaveNetImageAs, 30));
    Step(*refresh, url);
    EXPECT_EQ(m_server.Requests(), 2);

    // Bytes put there by someone else are not what the validators describe: a full request.
    WriteFile(m_fields.FSaveNetImageAs, "another picture");
    SetAgeMinutes(m_fields.FSaveNetImageAs, -31);
    EXPECT_FALSE(Step(*refresh, url));
    EXPECT_EQ(m_server.NotModified(), 1);
    EXPECT_EQ(m_server.Requests(), 3);
    EXPECT_TRUE(HoldsBytes(m_fields.FSaveNetImageAs, picture));
}

TEST_F(NetRefresh, TwoObjectsNeverDownloadIntoOneCacheAtOnce)
{
    HttpTestEvent release;
    m_server.Serve("/cam.png", HttpTestResponse(200, Bytes(3000, 1)).HeldUntil(release.Get()));
    auto first = MakeRefresh(0);
    auto second = MakeRefresh(0);
    const std::string url = m_server.Url("/cam.png");
    Step(*first, url);
    EXPECT_TRUE(first->Running());
    ASSERT_TRUE(m_server.WaitUntilHeld(1));
    uint8_t secondBusy = 0;
    // The same file by another spelling of its name.
    const std::string sameFile = m_folder + "\\.\\CACHE.PNG";
    EXPECT_FALSE(second->Refresh(url, sameFile, 30, secondBusy));
    EXPECT_FALSE(second->Running());
    EXPECT_EQ(secondBusy, 0);
    EXPECT_EQ(m_server.Requests(), 1);

    release.Set();
    first->SetGraceMs(60000);
    Step(*first, url);
    EXPECT_FALSE(first->Running());
    // The picture is there and fresh for the second object too.
    second->SetGraceMs(60000);
    EXPECT_FALSE(second->Refresh(url, sameFile, 30, secondBusy));
    EXPECT_EQ(m_server.Requests(), 1);
}

TEST_F(NetRefresh, AWholePictureWaitsForAReaderOfTheCacheToLetGo)
{
    // A paint loading the cache holds it open with writers kept out, as this reader does.
    WriteFile(m_fields.FSaveNetImageAs, "the last good picture");
    SetAgeMinutes(m_fields.FSaveNetImageAs, -120);
    HANDLE reader = CreateFileA(m_fields.FSaveNetImageAs.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
        FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    const std::string picture = Bytes(5000, 2);
    m_server.Serve("/cam.png", { 200, picture });
    auto refresh = MakeRefresh(0);
    Step(*refresh, m_server.Url("/cam.png"));
    ASSERT_TRUE(refresh->Running());
    // Once the whole body is beside the cache, the reader lets go.
    const std::string part = m_fields.FSaveNetImageAs + ".part";
    for (int i = 0; i < 1000 && ReadFile(part).size() < picture.size(); ++i)
        Sleep(10);
    CloseHandle(reader);
    refresh->SetGraceMs(60000);
    EXPECT_FALSE(Step(*refresh, m_server.Url("/cam.png")));
    EXPECT_TRUE(HoldsBytes(m_fields.FSaveNetImageAs, picture));
    EXPECT_EQ(Entries(), std::vector<std::string> { "cache.png" });
}

TEST_F(NetRefresh, AnObjectLetGoDoesNotWaitAndItsDownloadEndsOnItsOwn)
{
    HttpTestEvent release;
    const std::string picture = Bytes(3000, 3);
    m_server.Serve("/cam.png", HttpTestResponse(200, picture).HeldUntil(release.Get()));
    auto refresh = MakeRefresh(0);
    Step(*refresh, m_server.Url("/cam.png"));
    ASSERT_TRUE(refresh->Running());
    ASSERT_TRUE(m_server.WaitUntilHeld(1));
    // Going away while the server still holds its answer: nothing waits for the server.
    refresh.reset();
    EXPECT_EQ(m_server.Held(), 1);
    EXPECT_GT(RunningNetImageThreads(), 0);

    release.Set();
    ASSERT_TRUE(DownloadThreadsEnd());
    EXPECT_TRUE(HoldsBytes(m_fields.FSaveNetImageAs, picture));
    EXPECT_EQ(Entries(), std::vector<std::string> { "cache.png" });
    EXPECT_TRUE(Lines().empty());
}

} // namespace
