// Every frame of real GIFs from Debian packages decodes to the same colour indices, rectangle,
// delay, disposal and transparency as giflib gives.
#include "gif/GIFImage.h"
#include "tests/FixtureSupport.h"
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gif_lib.h>
#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// giflib's own pictures and the benchmark corpus, as the bootstrap puts them in the cache.
std::vector<fs::path> CorpusFiles()
{
    // Stays empty when no cache is configured, and the caller reports that as missing fixtures
    // instead of passing with nothing compared.
    std::vector<fs::path> files;
    const char* cache = std::getenv("DT2VIS_CACHE");
    if (!cache)
        return files;
    for (const char* folder :
        { "gifpics", "bench-corpus/gif-anim", "bench-corpus/gif-still", "bench-corpus/gif-photo" }) {
        const fs::path dir = fs::path(cache) / folder;
        // Folders that are absent are skipped, so a partly filled cache still gives a usable list.
        if (!fs::is_directory(dir))
            continue;
        for (const auto& entry : fs::directory_iterator(dir))
            if (entry.path().extension() == ".gif")
                files.push_back(entry.path());
    }
    // directory_iterator gives no defined order; sorting keeps the run and the skipped list the
    // same from one machine to the next.
    std::sort(files.begin(), files.end());
    return files;
}

// Owns one giflib handle. After construction, Gif is either a completely read file or null, so
// callers need a single null check to tell whether giflib accepted it.
struct TGiflibFile {
    GifFileType* Gif = nullptr;
    explicit TGiflibFile(const fs::path& path)
    {
        int error = 0;
        Gif = DGifOpenFileName(path.c_str(), &error);
        // DGifSlurp reads all images into SavedImages. If it fails, the handle is closed here and
        // nulled, which also keeps the destructor from closing it twice.
        if (Gif && DGifSlurp(Gif) != GIF_OK) {
            DGifCloseFile(Gif, &error);
            Gif = nullptr;
        }
    }
    ~TGiflibFile()
    {
        int error = 0;
        if (Gif)
            DGifCloseFile(Gif, &error);
    }
};

} // namespace

TEST(GifConformance, FramesEqualGiflib)
{
    const auto files = CorpusFiles();
    const fs::path pictures = fixtures::CacheFolder() / "gifpics";
    if (!fs::is_directory(pictures) || files.empty())
        return fixtures::Missing("giflib's pictures", pictures);
    int compared = 0;
    std::vector<std::string> skipped;
    for (const auto& path : files) {
        SCOPED_TRACE(path.filename().string());
        TGiflibFile reference(path);
        TGIFImage image;
        // A failed load is only remembered here, because whether it counts as an error depends on
        // giflib having accepted the same file.
        bool loaded = true;
        try {
            image.LoadFromFile(path.string());
        } catch (const Exception&) {
            loaded = false;
        }
        if (!reference.Gif) {
            skipped.push_back(path.filename().string());
            continue; // damaged on purpose: only loading without a crash counts
        }
        ASSERT_TRUE(loaded);
        GifFileType* gif = reference.Gif;
        EXPECT_EQ(image.GetWidth(), gif->SWidth);
        EXPECT_EQ(image.GetHeight(), gif->SHeight);

        // Trailing extensions make a frame of zero width on our side, while giflib counts images
        // only. Leaving those frames out lines index i up in both lists.
        std::vector<TGIFSubImage*> frames;
        for (int i = 0; i < image.FrameCount(); ++i)
            if (image.Frame(i)->FrameWidth() != 0)
                frames.push_back(image.Frame(i));
        // Fatal on a mismatch, since the loop indexes frames by giflib's count.
        ASSERT_EQ(static_cast<int>(frames.size()), gif->ImageCount);
        for (int i = 0; i < gif->ImageCount; ++i) {
            SCOPED_TRACE(i);
            const SavedImage& saved = gif->SavedImages[i];
            const TGIFSubImage& frame = *frames[i];
            EXPECT_EQ(frame.FrameLeft(), saved.ImageDesc.Left);
            EXPECT_EQ(frame.FrameTop(), saved.ImageDesc.Top);
            ASSERT_EQ(frame.FrameWidth(), saved.ImageDesc.Width);
            ASSERT_EQ(frame.FrameHeight(), saved.ImageDesc.Height);
            EXPECT_EQ(frame.IsInterlaced(), static_cast<bool>(saved.ImageDesc.Interlace));
            // Widened before multiplying, so the product is computed in 64 bits.
            const int64_t count = static_cast<int64_t>(saved.ImageDesc.Width) * saved.ImageDesc.Height;
            // Must hold before memcmp, which reads count bytes from both buffers.
            ASSERT_EQ(frame.IndexCount, count);
            EXPECT_EQ(std::memcmp(frame.Indices.get(), saved.RasterBits, static_cast<size_t>(count)), 0);

            // The call returns something other than GIF_OK when the image has no graphic control
            // block, and then our frame must have no ControlExt either.
            GraphicsControlBlock gcb {};
            if (DGifSavedExtensionToGCB(gif, i, &gcb) == GIF_OK) {
                ASSERT_NE(frame.ControlExt, nullptr);
                EXPECT_EQ(frame.ControlExt->FrameDelay(), gcb.DelayTime);
                EXPECT_EQ(static_cast<int>(frame.ControlExt->DisposalMethod()), gcb.DisposalMode);
                EXPECT_EQ(frame.ControlExt->IsTransparent(), gcb.TransparentColor != NO_TRANSPARENT_COLOR);
                // Without transparency giflib gives a marker instead of an index, so there is
                // nothing to compare.
                if (gcb.TransparentColor != NO_TRANSPARENT_COLOR) {
                    EXPECT_EQ(frame.ControlExt->TransparentIndex(), gcb.TransparentColor);
                }
            } else {
                EXPECT_EQ(frame.ControlExt, nullptr);
            }
        }
        ++compared;
    }
    // Fails the run if giflib rejected every file, which would otherwise pass without one
    // comparison.
    EXPECT_GT(compared, 0);
    std::string names;
    for (const auto& name : skipped)
        names += " " + name;
    std::printf("compared %d of %zu files; giflib rejects:%s\n", compared, files.size(), names.c_str());
}
