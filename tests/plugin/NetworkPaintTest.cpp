// The network case through the real DLL: the cache file, its refresh by interval, and what the host
// sees when the server fails, against a server of the test's own on 127.0.0.1.
#include "tests/plugin/HttpTestServer.h"
#include "tests/plugin/PaintHarness.h"
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>

namespace {

// The surface carries this colour before the plugin paints, so a test that still reads it
// afterwards knows that not even the background was drawn.
constexpr COLORREF HostFill = RGB(0x20, 0x20, 0x20);
// The same colour as BackgroundColor=$1040F0 in PaintOnce: the setting is written red, green,
// blue, while a COLORREF keeps red in its lowest byte.
constexpr COLORREF Background = RGB(0x10, 0x40, 0xF0);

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

class NetworkPaint : public ::testing::Test {
protected:
    // Paints with a new surface and a new plugin object, so what one call passes on to the next is
    // the cache file on disk. The served pictures have a single colour and Fit=Stretch spreads
    // them over the 16x16 bounds, so the centre pixel is enough to tell picture, background and
    // untouched host apart.
    COLORREF PaintOnce(const std::string& url, const std::string& cache, const std::string& more = "")
    {
        // Declared before the session so that it is destroyed after it: the plugin is finalized
        // while the surface it was initialised with still exists.
        THostSurface surface(16, 16, HostFill);
        TPaintSession session(surface);
        EXPECT_TRUE(session.Ready());
        session.Paint("BackgroundColor=$1040F0|PathType=Network|ImageFile=" + url + "|SaveNetImageAs=" + cache
                + "|Fit=Stretch" + (more.empty() ? "" : "|" + more),
            0, 0, 16, 16);
        return surface.Pixel(8, 8);
    }

    // Must stay the first member: the paths and pictures below are built from it during
    // construction, and it is destroyed last. GoogleTest makes a new fixture for each test, so
    // each one starts without a cache file.
    TTempFolder folder { "dt2vis-netpaint" };
    HttpTestServer server;
    const std::string cache = folder.File("cache.bmp");
    const std::string red = BmpBytes(RGB(200, 0, 0), folder.File("red.tmp"));
    const std::string green = BmpBytes(RGB(0, 200, 0), folder.File("green.tmp"));
};

} // namespace

// Brackets the default interval: 29.9 minutes bring no request and 31 minutes bring one, so it
// lies between the two. The served picture changes from red to green in between, so the colour
// tells whether the cache or the server supplied it.
TEST_F(NetworkPaint, DownloadsOnceThenRefreshesByInterval)
{
    server.Serve("/pic.bmp", { 200, red });
    EXPECT_EQ(PaintOnce(server.Url("/pic.bmp"), cache), RGB(200, 0, 0)) << "the first paint downloads";
    EXPECT_EQ(server.Requests(), 1);

    server.Serve("/pic.bmp", { 200, green });
    EXPECT_EQ(PaintOnce(server.Url("/pic.bmp"), cache), RGB(200, 0, 0)) << "a fresh cache is shown as it is";
    SetAgeMinutes(cache, 29.9);
    EXPECT_EQ(PaintOnce(server.Url("/pic.bmp"), cache), RGB(200, 0, 0));
    EXPECT_EQ(server.Requests(), 1);

    SetAgeMinutes(cache, 31);
    EXPECT_EQ(PaintOnce(server.Url("/pic.bmp"), cache), RGB(0, 200, 0)) << "a stale cache is downloaded again";
    EXPECT_EQ(server.Requests(), 2);

    // Six minutes are fresh by the default interval but stale by one of 5. The cache is already
    // green, so the request count is what proves the new download.
    SetAgeMinutes(cache, 6);
    EXPECT_EQ(PaintOnce(server.Url("/pic.bmp"), cache, "NetImageUpdateInterval=5"), RGB(0, 200, 0));
    EXPECT_EQ(server.Requests(), 3) << "the interval setting counts";
}

// Status 200 is enough for the body to replace the cache, whatever it holds. The red picture is
// then gone, and OnImageErrorShow=Nothing leaves the background.
TEST_F(NetworkPaint, ASuccessfulPageThatIsNoPictureReplacesTheCacheAndTheFallbackDecides)
{
    server.Serve("/pic.bmp", { 200, red });
    PaintOnce(server.Url("/pic.bmp"), cache);
    SetAgeMinutes(cache, 31);
    server.Serve("/page.bmp", { 200, HttpTestServer::NotFoundPage });
    EXPECT_EQ(PaintOnce(server.Url("/page.bmp"), cache, "OnImageErrorShow=Nothing"), Background);
    EXPECT_EQ(ReadAll(cache), HttpTestServer::NotFoundPage);
}

TEST_F(NetworkPaint, TheWholeQueryReachesTheServer)
{
    // The answer is registered under the path with its query. The two counts below together show
    // that the single request carried all of it, and that the further equals signs did not cut the
    // ImageFile value short.
    server.Serve("/pic.bmp?v=2&w=3", { 200, red });
    EXPECT_EQ(PaintOnce(server.Url("/pic.bmp?v=2&w=3"), cache), RGB(200, 0, 0));
    EXPECT_EQ(server.Requests("/pic.bmp?v=2&w=3"), 1);
    EXPECT_EQ(server.Requests(), 1);
}

TEST_F(NetworkPaint, ErrorAnswersKeepTheLastGoodPictureAndWaitForTheInterval)
{
    server.Serve("/pic.bmp", { 200, red });
    PaintOnce(server.Url("/pic.bmp"), cache);
    // Starts at 1 from the first download; the pre-increment in the loop then expects exactly one
    // more request per status, 2 after 404 and 3 after 500.
    int requests = server.Requests();
    for (int status : { 404, 500 }) {
        server.Serve("/pic.bmp", { status, "<html>error " + std::to_string(status) + "</html>" });
        // Needed in each round, because the failed attempt of the round before renewed the cache's
        // time.
        SetAgeMinutes(cache, 31);
        EXPECT_EQ(PaintOnce(server.Url("/pic.bmp"), cache, "OnImageErrorShow=Nothing"), RGB(200, 0, 0)) << status;
        EXPECT_TRUE(ReadAll(cache) == red) << status;
        EXPECT_EQ(server.Requests(), ++requests) << status;
        // The failed attempt counts as the refresh: the next paint waits for the interval.
        EXPECT_EQ(PaintOnce(server.Url("/pic.bmp"), cache), RGB(200, 0, 0)) << status;
        EXPECT_EQ(server.Requests(), requests) << status;
    }
}

// With no old picture to fall back on, the host's pixels stay as they were, even under
// OnImageErrorShow=Nothing. There is no file whose time could hold back the next attempt either,
// so the second paint sends a second request.
TEST_F(NetworkPaint, WithoutACacheAnErrorAnswerMakesNoneAndTheNextPaintTriesAgain)
{
    EXPECT_EQ(PaintOnce(server.Url("/missing.bmp"), cache, "OnImageErrorShow=Nothing"), HostFill);
    EXPECT_EQ(GetFileAttributesA(cache.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(PaintOnce(server.Url("/missing.bmp"), cache, "OnImageErrorShow=Nothing"), HostFill);
    EXPECT_EQ(server.Requests("/missing.bmp"), 2);
    EXPECT_EQ(GetFileAttributesA(cache.c_str()), INVALID_FILE_ATTRIBUTES);
    // No partial file may stay beside the cache after the failures.
    EXPECT_EQ(GetFileAttributesA((cache + ".part").c_str()), INVALID_FILE_ATTRIBUTES);
}

// Shortens every time-out of the downloads made while it lives; the plugin reads it at each
// download.
class ScopedTimeoutCap {
public:
    // The variable belongs to the whole process, so it reaches the plugin's DLL as well.
    explicit ScopedTimeoutCap(const char* milliseconds)
    {
        SetEnvironmentVariableA("DT2VIS_NET_TIMEOUT_MS", milliseconds);
    }
    // A null value deletes the variable, so later tests run without the cap.
    ~ScopedTimeoutCap() { SetEnvironmentVariableA("DT2VIS_NET_TIMEOUT_MS", nullptr); }
    // A copy would delete the variable at its own end, while the first object still relies on it.
    ScopedTimeoutCap(const ScopedTimeoutCap&) = delete;
    ScopedTimeoutCap& operator=(const ScopedTimeoutCap&) = delete;
};

TEST_F(NetworkPaint, SlowOrCirclingServersEndThePaintAndTheLastGoodPictureShows)
{
    server.Serve("/pic.bmp", { 200, red });
    PaintOnce(server.Url("/pic.bmp"), cache);
    // Set after the first download, which runs without the cap. The trickling case sends a byte
    // every 150 ms, within the 300 ms, so a limit on the wait for single bytes would not end it;
    // the transfer as a whole has to be bounded.
    ScopedTimeoutCap cap("300");
    using Stall = HttpTestResponse::Stall;
    struct Case {
        const char* what;
        HttpTestResponse response;
    };
    // Left alone, each would hold the paint until the server stops, or for 30 s of trickle.
    const Case cases[] = {
        { "accepts and never answers", HttpTestResponse(200, green).Stalling(Stall::BeforeHead) },
        { "headers and 100 bytes, then nothing", HttpTestResponse(200, green, 100).Stalling(Stall::AfterBody) },
        { "one byte every 150 ms", HttpTestResponse(200, green).Trickling(150) },
        { "redirects to itself", HttpTestResponse(302).Header("Location: /pic.bmp") },
    };
    for (const Case& c : cases) {
        // The good first picture is replaced by the case's answer under the same path, so the
        // address does not change between paints.
        server.Serve("/pic.bmp", c.response);
        SetAgeMinutes(cache, 31);
        const int requests = server.Requests();
        const ULONGLONG start = GetTickCount64();
        EXPECT_EQ(PaintOnce(server.Url("/pic.bmp"), cache), RGB(200, 0, 0)) << c.what;
        // The bound leaves ample room above the 300 ms cap for a slow machine, yet stays far below
        // the 30 s of the trickle.
        EXPECT_LT(GetTickCount64() - start, 5000u) << c.what;
        EXPECT_TRUE(ReadAll(cache) == red) << c.what;
        // The next paint waits for the interval instead of waiting on the server again.
        const int afterFirst = server.Requests();
        // More than before, not exactly one more: following the redirect to itself may take
        // several requests.
        EXPECT_GT(afterFirst, requests) << c.what;
        EXPECT_EQ(PaintOnce(server.Url("/pic.bmp"), cache), RGB(200, 0, 0)) << c.what;
        EXPECT_EQ(server.Requests(), afterFirst) << c.what;
    }
}

TEST_F(NetworkPaint, AnAddressThatNeverAnswersTheConnectionEndsThePaintAndTheLastGoodPictureShows)
{
    server.Serve("/pic.bmp", { 200, red });
    PaintOnce(server.Url("/pic.bmp"), cache);
    UnansweredAddress unanswered;
    // Without this state the connect could be answered, and the test would prove nothing, so it
    // stops here.
    ASSERT_TRUE(unanswered.Filled());
    ScopedTimeoutCap cap("300");
    SetAgeMinutes(cache, 31);
    // Left alone, the connect would hold the paint for the system's TCP time-out: minutes.
    const ULONGLONG start = GetTickCount64();
    // The address differs from that of the first paint, but the cache file is the same, so its red
    // picture is what remains to show.
    EXPECT_EQ(PaintOnce(unanswered.Url("/pic.bmp"), cache), RGB(200, 0, 0));
    EXPECT_LT(GetTickCount64() - start, 5000u);
    EXPECT_TRUE(ReadAll(cache) == red);
    // The cache's time was renewed: the next paint waits for the interval, and shows the picture.
    server.Serve("/pic.bmp", { 200, green });
    EXPECT_EQ(PaintOnce(server.Url("/pic.bmp"), cache), RGB(200, 0, 0));
    // Still the one request of the first paint: the attempt in between went to the other address,
    // and the last paint used the cache.
    EXPECT_EQ(server.Requests(), 1);
}

// Covers a refused connection and a host name that cannot resolve, .invalid being reserved for
// that. Unlike an error answer or a time-out, these failures leave the cache's time alone.
TEST_F(NetworkPaint, UnreachableServersLeaveTheOldCacheShownAndTryAgainNextTime)
{
    server.Serve("/pic.bmp", { 200, red });
    PaintOnce(server.Url("/pic.bmp"), cache);
    const std::string refused = "http://127.0.0.1:" + std::to_string(HttpTestServer::UnusedPort()) + "/pic.bmp";
    for (const std::string& url : { refused, std::string("http://no-such-host.invalid/pic.bmp") }) {
        SetAgeMinutes(cache, 31);
        EXPECT_EQ(PaintOnce(url, cache), RGB(200, 0, 0)) << url;
    }
    // The failed attempts left the cache stale and the object free to download: the next paint does.
    server.Serve("/pic.bmp", { 200, green });
    // The age set in the last round still holds, as nothing sets it again. Had the failure renewed
    // the time, this paint would show red and the count would stay at 1.
    EXPECT_EQ(PaintOnce(server.Url("/pic.bmp"), cache), RGB(0, 200, 0));
    EXPECT_EQ(server.Requests(), 2);
}

TEST_F(NetworkPaint, ABrokenTransferKeepsTheLastGoodPictureAndWaitsForTheInterval)
{
    server.Serve("/pic.bmp", { 200, red });
    PaintOnce(server.Url("/pic.bmp"), cache);
    SetAgeMinutes(cache, 31);
    // The third value cuts the body at half its length, so the transfer begins well and then
    // breaks.
    server.Serve("/pic.bmp", { 200, green, green.size() / 2 });
    EXPECT_EQ(PaintOnce(server.Url("/pic.bmp"), cache), RGB(200, 0, 0));
    EXPECT_EQ(server.Requests(), 2);
    // The cache's time was renewed, so the next paint does not try again at once.
    EXPECT_EQ(PaintOnce(server.Url("/pic.bmp"), cache), RGB(200, 0, 0));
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
