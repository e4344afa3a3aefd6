// The picture container's choice of class by file extension, with fake graphic classes.
#include "platform/Picture.h"
#include "platform/Exceptions.h"
#include "platform/Stream.h"
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <new>

namespace {

// Reads the file's text; "bad" is a picture it cannot read.
class TFakeGraphic : public TGraphic {
public:
    void Draw(TCanvas&, const TRect&) override { }
    // A new object has empty Content, so it counts as empty until a load has succeeded.
    bool GetEmpty() const override { return Content.empty(); }
    // The width is the number of bytes loaded, which lets a test see through TPicture that a load
    // took place: "abc" is 3 wide.
    int32_t GetWidth() const override { return static_cast<int32_t>(Content.size()); }
    int32_t GetHeight() const override { return 1; }
    void SetWidth(int32_t) override { }
    void SetHeight(int32_t) override { }
    void LoadFromStream(TStream& stream) override
    {
        const std::vector<uint8_t> bytes = ReadWholeStream(stream);
        const std::string text(bytes.begin(), bytes.end());
        if (text == "bad")
            throw EInvalidGraphic("fake picture is not valid");
        // Assigned only after the check, so a refused load leaves the old Content in place.
        Content = text;
    }
    void SaveToStream(TStream&) override { }
    std::string Content;
};
// Behaves like its base but is a type of its own, so a dynamic_cast can tell which registered
// class made the graphic.
class TOtherFakeGraphic : public TFakeGraphic { };

// Reads only bytes that begin with its signature; "oom" is memory the system would not give.
template <char... Signature> class TSignedFake : public TFakeGraphic {
public:
    void LoadFromStream(TStream& stream) override
    {
        const std::vector<uint8_t> bytes = ReadWholeStream(stream);
        const std::string text(bytes.begin(), bytes.end());
        // Built from single characters with no terminating zero, so sizeof is the exact signature
        // length: 8 for TPngFake, 3 for TJpegFake.
        static constexpr char signature[] = { Signature... };
        // Tested before the signature, so "oom" raises bad_alloc from whichever class reads the
        // bytes first, even one whose signature does not match.
        if (text.find("oom") != std::string::npos)
            throw std::bad_alloc();
        // compare() stops at the end of a shorter text, so empty input is simply unequal. The
        // message carries the signature length, which shows whose refusal reached the caller: 3
        // for JPEG, 8 for PNG.
        if (text.compare(0, sizeof signature, signature, sizeof signature) != 0 || text.ends_with("bad"))
            throw EInvalidGraphic("not this format: " + std::to_string(sizeof signature));
        Content = text;
    }
};
using TPngFake = TSignedFake<'\x89', 'P', 'N', 'G', '\r', '\n', '\x1A', '\n'>;
using TJpegFake = TSignedFake<'\xFF', '\xD8', '\xFF'>;

const TGraphicClass kFake = &CreateGraphic<TFakeGraphic>;
const TGraphicClass kOther = &CreateGraphic<TOtherFakeGraphic>;

class PictureRegistry : public testing::Test {
protected:
    // The format list is static and outlives a test, so it is emptied on both sides to keep
    // entries from leaking between tests.
    void SetUp() override { TPicture::ReleaseFileFormats(); }
    void TearDown() override { TPicture::ReleaseFileFormats(); }

    static std::string WriteFile(const std::string& name, const std::string& text)
    {
        // The unnamed stream is destroyed at the end of this statement, so the file is flushed and
        // closed before the caller opens it.
        std::ofstream(name, std::ios::binary) << text;
        return name;
    }
};

TEST_F(PictureRegistry, StartsEmptyWithoutPlatformClassesAndAddsEntriesAtTheEnd)
{
    EXPECT_TRUE(TPicture::FileFormats().empty());
    TPicture::RegisterFileFormat("PNG", "Portable Network Graphics", kFake);
    // The same extension in another case adds a second entry and leaves the first in place, hence
    // three entries below.
    TPicture::RegisterFileFormat("png", "Portable Network Graphic", kOther);
    TPicture::RegisterFileFormat("gif", "GIF Image", kFake);
    const std::vector<TFileFormat> formats = TPicture::FileFormats();
    ASSERT_EQ(formats.size(), 3u);
    EXPECT_EQ(formats[0].Extension, "png");
    EXPECT_EQ(formats[0].Description, "Portable Network Graphics");
    EXPECT_EQ(formats[1].GraphicClass, kOther);
    EXPECT_EQ(formats[2].Extension, "gif");
    // The newest entry of an extension wins, whatever the case of the name.
    EXPECT_EQ(TPicture::FindGraphicClass("PnG"), kOther);
    EXPECT_EQ(TPicture::FindGraphicClass("gif"), kFake);
    EXPECT_EQ(TPicture::FindGraphicClass("tif"), nullptr);

    // Removal goes by class, not extension: dropping kOther uncovers the older "png" entry, and
    // dropping kFake then clears "png" and "gif" together.
    TPicture::UnregisterGraphicClass(kOther);
    EXPECT_EQ(TPicture::FindGraphicClass("png"), kFake);
    TPicture::UnregisterGraphicClass(kFake);
    EXPECT_TRUE(TPicture::FileFormats().empty());
}

TEST(FileNameExtension, IsTheTextAfterTheLastPointOfTheName)
{
    // A point counts only after the last backslash or colon, so "pics.old" and "a.b:" give
    // nothing, while a name that starts with its point still has an extension.
    const std::pair<const char*, const char*> cases[] = {
        { "photo.JPG", "JPG" },
        { "photo.jpeg", "jpeg" },
        { "archive.tar.gz", "gz" },
        { "c:\\pics.old\\picture", "" },
        { "c:\\pics\\picture.", "" },
        { "a.b:stream", "" },
        { "noextension", "" },
        { "c:\\pics\\.png", "png" },
    };
    for (const auto& [name, extension] : cases)
        EXPECT_EQ(FileNameExtension(name), extension) << name;
}

TEST_F(PictureRegistry, LoadsWithTheClassOfTheExtension)
{
    TPicture::RegisterFileFormat("jpg", "JPEG Image File", kFake);
    TPicture::RegisterFileFormat("jpg", "JPEG Image File", kOther);
    TPicture picture;
    int changes = 0;
    picture.OnChange = [&](TPicture&) { ++changes; };
    picture.LoadFromFile(WriteFile("photo.JPG", "abc"));
    ASSERT_NE(dynamic_cast<TOtherFakeGraphic*>(picture.Graphic()), nullptr);
    EXPECT_EQ(picture.Width(), 3);
    EXPECT_EQ(changes, 1);
}

TEST_F(PictureRegistry, UnknownExtensionsRaiseWithTheExtensionAsWritten)
{
    TPicture::RegisterFileFormat("png", "", kFake);
    const std::pair<const char*, const char*> cases[] = {
        { "picture.TIF", "Unknown picture file extension (.TIF)" },
        { "c:\\pics.old\\picture", "Unknown picture file extension (.)" },
        { "picture", "Unknown picture file extension (.)" },
    };
    TPicture picture;
    for (const auto& [name, message] : cases) {
        try {
            // The test creates none of these files, so expecting EInvalidGraphic rather than
            // EFOpenError requires the extension to be looked up before the file is opened.
            picture.LoadFromFile(name);
            ADD_FAILURE() << name;
        } catch (const EInvalidGraphic& e) {
            EXPECT_STREQ(e.what(), message);
        }
    }
    EXPECT_EQ(picture.Graphic(), nullptr);
}

TEST_F(PictureRegistry, AFailedLoadKeepsThePreviousGraphic)
{
    TPicture::RegisterFileFormat("fake", "", kFake);
    TPicture picture;
    picture.LoadFromFile(WriteFile("good.fake", "good"));
    TGraphic* first = picture.Graphic();
    int changes = 0;
    // Attached after the good load, so the count covers only the two failing ones.
    picture.OnChange = [&](TPicture&) { ++changes; };

    EXPECT_THROW(picture.LoadFromFile(WriteFile("broken.fake", "bad")), EInvalidGraphic);
    EXPECT_THROW(picture.LoadFromFile("missing.fake"), EFOpenError);
    // The same pointer shows the graphic was not replaced; the Content check shows it was not
    // overwritten in place.
    EXPECT_EQ(picture.Graphic(), first);
    EXPECT_EQ(static_cast<TFakeGraphic*>(picture.Graphic())->Content, "good");
    EXPECT_EQ(changes, 0);
}

// Bytes that carry another registered format's signature load as that format when the format of
// their extension refuses them; everything else fails as the extension's format says.
TEST_F(PictureRegistry, BytesTheirExtensionRefusesLoadAsTheFormatTheirSignatureNames)
{
    TPicture::RegisterFileFormat("png", "", &CreateGraphic<TPngFake>);
    TPicture::RegisterFileFormat("jpg", "", &CreateGraphic<TJpegFake>);
    const std::string png = "\x89PNG\r\n\x1A\n picture";
    const std::string jpeg = "\xFF\xD8\xFF picture";
    // With "bad" at the end, the PNG class recognises its signature but refuses too, and the JPEG
    // class's message (3) must be the one reported. An unregistered extension fails even when the
    // bytes are a valid PNG.
    const struct {
        const char* Name;
        std::string Bytes;
        const char* LoadsAs; // the format that loads them, or the failure's text
    } cases[] = {
        { "a.jpg", png, "png" },
        { "a.png", jpeg, "jpg" },
        { "a.png", png, "png" },
        { "a.jpg", png + "bad", "not this format: 3" },
        { "a.jpg", "GIF89a", "not this format: 3" },
        { "a.jpg", "", "not this format: 3" },
        { "a.jpg", png + "oom", "std::bad_alloc" },
        { "a.tif", png, "Unknown picture file extension (.tif)" },
    };
    for (const auto& c : cases) {
        // A new picture for each case, so a graphic from an earlier row cannot pass for this one's
        // result.
        TPicture picture;
        std::string outcome;
        try {
            TMemoryStream stream(std::vector<uint8_t>(c.Bytes.begin(), c.Bytes.end()));
            picture.LoadFromStream(c.Name, stream);
            outcome = dynamic_cast<TPngFake*>(picture.Graphic()) ? "png" : "jpg";
            // The first class has already read the stream to its end when the second is tried, so
            // equality with all the bytes requires the second to see them from the start again.
            EXPECT_EQ(static_cast<TFakeGraphic*>(picture.Graphic())->Content, c.Bytes);
        } catch (const std::exception& e) {
            // Catches the common base because bad_alloc must come out as itself, neither turned
            // into a format error nor hidden by a try with another class.
            outcome = e.what();
        }
        EXPECT_EQ(outcome, c.LoadsAs) << c.Name << " " << c.Bytes;
    }
}

} // namespace
