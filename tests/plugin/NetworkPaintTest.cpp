// The network case through the real DLL, as a host meets it: the cache file, its refresh beside
// the paint, what each paint shows whatever the server does, how often a failing server is asked,
// and that only a whole picture becomes the cache; against a server of the test's own on
// 127.0.0.1. The test holds the server's answers on events of its own, and moves the back-off's
// clock through the plugin's seam, instead of waiting.
#include "tests/plugin/HttpTestServer.h"
#include "tests/plugin/PaintHarness.h"
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <optional>

namespace {

constexpr COLORREF HostFill = RGB(0x20, 0x20, 0x20);
constexpr COLORREF Background = RGB(0x10, 0x40, 0xF0);
constexpr COLORREF Red = RGB(200, 0, 0);
constexpr COLORREF Green = RGB(0, 200, 0);
constexpr const char* Date = "Sat, 02 Jan 2027 10:00:00 GMT";

// Binary mode keeps the bytes comparable with what the server sent. A file that cannot be opened
// gives an empty string, so a lost cache fails the comparison with the red picture.
std::string ReadAll(const std::string& name)
{
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string BmpBytes(COLORREF colour, const std::string& scratch)
{
    WriteBmp(scratch, 8, 8, [&](int32_t, int32_t) { return colour; });
    return ReadAll(scratch);
}

bool Exists(const std::string& name)
{
    return GetFileAttributesA(name.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Back-dates the last write time, which stands for the age of the cache. FILETIME counts 100 ns
// ticks, 10,000,000 a second: 31 minutes are 18,600,000,000 ticks, more than 32 bits hold, so the
// subtraction is done on the joined 64-bit value.
void SetAgeMinutes(const std::string& name, double minutes)
{
    FILETIME now {};
    GetSystemTimeAsFileTime(&now);
    ULARGE_INTEGER ticks { { now.dwLowDateTime, now.dwHighDateTime } };
    ticks.QuadPart -= static_cast<int64_t>(minutes * 60 * 10000000.0);
    FILETIME when { ticks.LowPart, ticks.HighPart };
    // OPEN_EXISTING makes an earlier successful paint a precondition: the cache must already be
    // there.
    HANDLE file = CreateFileA(
        name.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    // A failed ASSERT leaves this helper but not the calling test, which goes on with the cache's
    // old time.
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    SetFileTime(file, nullptr, nullptr, &when);
    CloseHandle(file);
}

std::optional<uint64_t> LastWrite(const std::string& name)
{
    WIN32_FILE_ATTRIBUTE_DATA data {};
    if (!GetFileAttributesExA(name.c_str(), GetFileExInfoStandard, &data))
        return std::nullopt;
    return uint64_t { data.ftLastWriteTime.dwHighDateTime } << 32 | data.ftLastWriteTime.dwLowDateTime;
}

// Sets an environment variable that the plugin reads at each paint, for the test's lifetime.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const std::string& value)
        : m_name(name)
    {
        SetEnvironmentVariableA(name, value.c_str());
    }
    ~ScopedVariable() { SetEnvironmentVariableA(m_name, nullptr); }
    void Set(const std::string& value) { SetEnvironmentVariableA(m_name, value.c_str()); }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* m_name;
};

// One plugin object painted again and again, as a host paints its widget.
class TWidget {
public:
    TWidget()
        : m_session(m_surface)
    {
        EXPECT_TRUE(m_session.Ready());
    }
    COLORREF Paint(const std::string& url, const std::string& cache, const std::string& more = "")
    {
        SetPixel(m_surface.DC(), 8, 8, HostFill); // so a paint that draws nothing shows
        m_session.Paint("BackgroundColor=$1040F0|PathType=Network|ImageFile=" + url + "|SaveNetImageAs=" + cache
                + "|Fit=Stretch" + (more.empty() ? "" : "|" + more),
            0, 0, 16, 16);
        return m_surface.Pixel(8, 8);
    }

private:
    THostSurface m_surface { 16, 16, HostFill };
    TPaintSession m_session;
};

class NetworkPaint : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_TRUE(DownloadsEnded()); }

    COLORREF PaintOnce(const std::string& url, const std::string& cache, const std::string& more = "")
    {
        TWidget widget;
        return widget.Paint(url, cache, more);
    }

    // Waits until the module may be unloaded: no object, no download left running. A condition,
    // bounded so that a fault fails the test instead of hanging it.
    bool DownloadsEnded()
    {
        for (int i = 0; i < 2000; ++i) {
            if (module.CanUnloadNow() == S_OK)
                return true;
            Sleep(10);
        }
        return false;
    }

    // Keeps the DLL loaded between the widgets, so its download threads can be asked after.
    TPluginModule module;
    TTempFolder folder { "dt2vis-netpaint" };
    HttpTestServer server;
    const std::string cache = folder.File("cache.bmp");
    const std::string red = BmpBytes(Red, folder.File("red.tmp"));
    const std::string green = BmpBytes(Green, folder.File("green.tmp"));
    // Each paint waits for its download to end, so what it shows does not depend on the
    // machine's speed; the tests of the grace itself put it back.
    ScopedVariable grace { "DT2VIS_NET_GRACE_MS", "60000" };
};

} // namespace

TEST_F(NetworkPaint, DownloadsOnceThenRefreshesByInterval)
{
    server.Serve("/pic.bmp", { 200, red });
    EXPECT_EQ(PaintOnce(server.Url("/pic.bmp"), cache), Red) << "the first paint downloads";
    EXPECT_EQ(server.Requests(), 1);

    server.Serve("/pic.bmp", { 200, green });
    EXPECT_EQ(PaintOnce(server.Url("/pic.bmp"), cache), Red) << "a fresh cache is shown as it is";
    SetAgeMinutes(cache, 29.9);
    EXPECT_EQ(PaintOnce(server.Url("/pic.bmp"), cache), Red);
    EXPECT_EQ(server.Requests(), 1);

    SetAgeMinutes(cache, 31);
    EXPECT_EQ(PaintOnce(server.Url("/pic.bmp"), cache), Green) << "a stale cache is downloaded again";
    EXPECT_EQ(server.Requests(), 2);

    SetAgeMinutes(cache, 6);
    EXPECT_EQ(PaintOnce(server.Url("/pic.bmp"), cache, "NetImageUpdateInterval=5"), Green);
    EXPECT_EQ(server.Requests(), 3) << "the interval setting counts";
}

TEST_F(NetworkPaint, TheWholeQueryReachesTheServer)
{
    server.Serve("/pic.bmp?v=2&w=3", { 200, red });
    EXPECT_EQ(PaintOnce(server.Url("/pic.bmp?v=2&w=3"), cache), Red);
    EXPECT_EQ(server.Requests("/pic.bmp?v=2&w=3"), 1);
    EXPECT_EQ(server.Requests(), 1);
}

// Whatever the server does, a widget painted four times asks it once (a redirect loop: once, with
// its ten redirects), shows the last good picture, or with no cache the fallback, and keeps the
// cache's bytes and time; only a 304 to the widget's own validators renews the time.
TEST_F(NetworkPaint, EveryServerBehaviourOverSeveralPaints)
{
    ScopedVariable cap("DT2VIS_NET_TIMEOUT_MS", "300");
    using Stall = HttpTestResponse::Stall;
    struct Row {
        const char* what;
        HttpTestResponse response;
        int requests = 1;
        bool notModified = false; // the answer confirms the cache
    };
    const Row rows[] = {
        { "never answers", HttpTestResponse(200, green).Stalling(Stall::BeforeHead) },
        { "trickles", HttpTestResponse(200, green).Trickling(150) },
        { "404", { 404, HttpTestServer::NotFoundPage } },
        { "500", { 500, "<html>Internal Server Error</html>" } },
        { "redirect loop", HttpTestResponse(302).Header("Location: /pic.bmp"), 11 },
        { "cut", { 200, green, green.size() / 2 } },
        { "HTML 200", { 200, HttpTestServer::NotFoundPage } },
        { "empty 200", { 200, "" } },
        { "204", { 204, "" } },
        { "206", { 206, green } },
        { "unasked gzip", HttpTestResponse(200, "\x1F\x8B\x08\0\0\0\0\0").Header("Content-Encoding: gzip") },
        { "Content-Length past 4 GiB", HttpTestResponse(200, green.substr(0, 40)).Length("4294967336") },
        { "oversized body", HttpTestResponse(200, green).Length("268435457") },
        { "304 after a matching validator", HttpTestResponse(200, green).Validators("\"v1\"", Date), 1, true },
    };
    for (const Row& row : rows) {
        // With a cache: the last good picture, fetched by this widget with its validators.
        DeleteFileA(cache.c_str());
        TWidget widget;
        server.Serve("/pic.bmp", HttpTestResponse(200, red).Validators("\"v1\"", Date));
        EXPECT_EQ(widget.Paint(server.Url("/pic.bmp"), cache), Red) << row.what;
        SetAgeMinutes(cache, 31);
        const std::optional<uint64_t> stale = LastWrite(cache);
        server.Serve("/pic.bmp", row.response);
        const int before = server.Requests();
        for (int paint = 0; paint < 4; ++paint)
            EXPECT_EQ(widget.Paint(server.Url("/pic.bmp"), cache, "OnImageErrorShow=Nothing"), Red)
                << row.what << ", paint " << paint;
        EXPECT_EQ(server.Requests() - before, row.requests) << row.what;
        EXPECT_TRUE(ReadAll(cache) == red) << row.what;
        if (row.notModified)
            EXPECT_NE(LastWrite(cache), stale) << row.what << ": the time is renewed";
        else
            EXPECT_EQ(LastWrite(cache), stale) << row.what << ": the time is kept";
        EXPECT_FALSE(Exists(cache + ".part")) << row.what;
        if (row.notModified)
            continue; // without a cache there is nothing to validate

        // With no cache: the fallback after the failed attempt, and no cache made.
        DeleteFileA(cache.c_str());
        TWidget fresh;
        const int none = server.Requests();
        for (int paint = 0; paint < 4; ++paint)
            EXPECT_EQ(fresh.Paint(server.Url("/pic.bmp"), cache, "OnImageErrorShow=Nothing"), Background)
                << row.what << ", no cache, paint " << paint;
        EXPECT_EQ(server.Requests() - none, row.requests) << row.what << ", no cache";
        EXPECT_FALSE(Exists(cache)) << row.what;
        EXPECT_FALSE(Exists(cache + ".part")) << row.what;
    }

    // A cache name that is a folder: nothing can be written, the fallback shows, the server is
    // asked once.
    const std::string folderCache = folder.File("folder.bmp");
    ASSERT_TRUE(CreateDirectoryA(folderCache.c_str(), nullptr));
    server.Serve("/pic.bmp", { 200, red });
    TWidget widget;
    const int before = server.Requests();
    for (int paint = 0; paint < 4; ++paint)
        EXPECT_EQ(widget.Paint(server.Url("/pic.bmp"), folderCache, "OnImageErrorShow=Nothing"), Background) << paint;
    EXPECT_EQ(server.Requests() - before, 1);
    EXPECT_FALSE(Exists(folderCache + ".part"));
    RemoveDirectoryA(folderCache.c_str());
}

TEST_F(NetworkPaint, AStaleCacheShowsAtOnceAndTheNewPictureByALaterPaint)
{
    server.Serve("/pic.bmp", { 200, red });
    TWidget widget;
    EXPECT_EQ(widget.Paint(server.Url("/pic.bmp"), cache), Red);
    SetAgeMinutes(cache, 31);

    // The shipped grace: the paints return while the server holds the new picture back.
    grace.Set("");
    HttpTestEvent release;
    server.Serve("/pic.bmp", HttpTestResponse(200, green).HeldUntil(release.Get()));
    EXPECT_EQ(widget.Paint(server.Url("/pic.bmp"), cache), Red);
    ASSERT_TRUE(server.WaitUntilHeld(1)) << "the download runs on";
    EXPECT_EQ(widget.Paint(server.Url("/pic.bmp"), cache), Red);
    EXPECT_EQ(server.Requests(), 2) << "one download at a time";

    release.Set();
    grace.Set("60000");
    EXPECT_EQ(widget.Paint(server.Url("/pic.bmp"), cache), Green);
    EXPECT_TRUE(ReadAll(cache) == green);
    EXPECT_EQ(server.Requests(), 2);
}

TEST_F(NetworkPaint, WithNoCacheNothingShowsWhileTheFirstAttemptRunsAndTheFallbackAfterItFailed)
{
    grace.Set("1");
    HttpTestEvent release;
    server.Serve("/pic.bmp", HttpTestResponse(404, HttpTestServer::NotFoundPage).HeldUntil(release.Get()));
    TWidget widget;
    EXPECT_EQ(widget.Paint(server.Url("/pic.bmp"), cache, "OnImageErrorShow=Nothing"), HostFill);
    ASSERT_TRUE(server.WaitUntilHeld(1));
    EXPECT_EQ(widget.Paint(server.Url("/pic.bmp"), cache, "OnImageErrorShow=Nothing"), HostFill);

    release.Set();
    grace.Set("60000");
    EXPECT_EQ(widget.Paint(server.Url("/pic.bmp"), cache, "OnImageErrorShow=Nothing"), Background);
    // A fallback picture file shows in the same way.
    const std::string fallback = folder.File("fallback.bmp");
    WriteBmp(fallback, 4, 4, [](int32_t, int32_t) { return Green; });
    EXPECT_EQ(widget.Paint(server.Url("/pic.bmp"), cache, "OnImageErrorShow=" + fallback), Green);
    EXPECT_EQ(server.Requests(), 1);
    EXPECT_FALSE(Exists(cache));
}

TEST_F(NetworkPaint, AWidgetReleasedDuringADownloadNeitherWaitsNorLetsTheModuleGo)
{
    grace.Set("1");
    HttpTestEvent release;
    server.Serve("/pic.bmp", HttpTestResponse(200, red).HeldUntil(release.Get()));
    {
        TWidget widget;
        EXPECT_EQ(widget.Paint(server.Url("/pic.bmp"), cache), HostFill);
        ASSERT_TRUE(server.WaitUntilHeld(1));
    } // Finalize and the last Release, while the server holds its answer
    EXPECT_EQ(server.Held(), 1) << "nothing waited for the server";
    EXPECT_EQ(module.CanUnloadNow(), S_FALSE) << "a download still runs the module's code";

    release.Set();
    ASSERT_TRUE(DownloadsEnded());
    EXPECT_TRUE(ReadAll(cache) == red) << "the download ended on its own";
    EXPECT_FALSE(Exists(cache + ".part"));
}

TEST_F(NetworkPaint, AFailingServerIsAskedAgainOnlyAfterTheBackOff)
{
    ScopedVariable clock("DT2VIS_NET_CLOCK_SHIFT_MS", "0");
    server.Serve("/pic.bmp", { 500, "<html>error</html>" });
    TWidget widget;
    const std::string url = server.Url("/pic.bmp");
    for (int paint = 0; paint < 3; ++paint)
        EXPECT_EQ(widget.Paint(url, cache, "OnImageErrorShow=Nothing"), Background);
    EXPECT_EQ(server.Requests(), 1);
    // 15 s later it is asked again, then after 30 s more.
    clock.Set("15000");
    widget.Paint(url, cache);
    widget.Paint(url, cache);
    EXPECT_EQ(server.Requests(), 2);
    clock.Set("44000");
    widget.Paint(url, cache);
    EXPECT_EQ(server.Requests(), 2);
    clock.Set("45000");
    widget.Paint(url, cache);
    EXPECT_EQ(server.Requests(), 3);
    // A success ends the failures; the picture shows.
    server.Serve("/pic.bmp", { 200, red });
    clock.Set("105000");
    EXPECT_EQ(widget.Paint(url, cache), Red);
    EXPECT_EQ(server.Requests(), 4);
}

TEST_F(NetworkPaint, AnAddressThatNeverAnswersTheConnectionIsAskedOnceAndTheLastGoodPictureShows)
{
    server.Serve("/pic.bmp", { 200, red });
    PaintOnce(server.Url("/pic.bmp"), cache);
    UnansweredAddress unanswered;
    ASSERT_TRUE(unanswered.Filled());
    ScopedVariable cap("DT2VIS_NET_TIMEOUT_MS", "300");
    SetAgeMinutes(cache, 31);
    // Left alone, the connect would take the system's TCP time-out: minutes.
    TWidget widget;
    for (int paint = 0; paint < 3; ++paint)
        EXPECT_EQ(widget.Paint(unanswered.Url("/pic.bmp"), cache), Red);
    EXPECT_TRUE(ReadAll(cache) == red);
    EXPECT_FALSE(Exists(cache + ".part"));
}

TEST_F(NetworkPaint, UnreachableServersLeaveTheOldCacheShown)
{
    server.Serve("/pic.bmp", { 200, red });
    PaintOnce(server.Url("/pic.bmp"), cache);
    const std::string refused = "http://127.0.0.1:" + std::to_string(HttpTestServer::UnusedPort()) + "/pic.bmp";
    for (const std::string& url : { refused, std::string("http://no-such-host.invalid/pic.bmp") }) {
        SetAgeMinutes(cache, 31);
        EXPECT_EQ(PaintOnce(url, cache), Red) << url;
    }
    // The failed attempts left the cache stale: another widget (or a restarted host) downloads.
    server.Serve("/pic.bmp", { 200, green });
    EXPECT_EQ(PaintOnce(server.Url("/pic.bmp"), cache), Green);
    EXPECT_EQ(server.Requests(), 2);
}

// The server has a good picture ready, so the cache path alone makes the paint fail. Not even the
// background is drawn, and a second paint behaves the same.
TEST_F(NetworkPaint, AMissingCacheFolderDrawsNothing)
{
    server.Serve("/pic.bmp", { 200, red });
    EXPECT_EQ(PaintOnce(server.Url("/pic.bmp"), folder.File("no-such-folder\\cache.bmp")), HostFill);
    EXPECT_EQ(PaintOnce(server.Url("/pic.bmp"), folder.File("no-such-folder\\cache.bmp")), HostFill);
}
