// Every PNG and GIF file of the regression folders through the readers (natively under ASan and
// UBSan): a bad file raises the reader's exception, a good one loads with a size.
#include "gif/GIFImage.h"
#include "png/pngimage.h"
#include "tests/regressions/RegressionFiles.h"
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>

namespace {

const regressions::TFolder& Folder()
{
    static const regressions::TFolder folder = [] {
        const char* source = std::getenv("DT2VIS_SOURCE_DIR");
        return regressions::ReadFolder(source ? source : "");
    }();
    return folder;
}

std::vector<regressions::TFile> ReaderFiles()
{
    std::vector<regressions::TFile> files;
    for (const regressions::TFile& file : Folder().Files)
        if (file.Extension == "png" || file.Extension == "gif")
            files.push_back(file);
    return files;
}

struct TReaders : testing::Environment {
    void SetUp() override
    {
        PNGModuleInitialize();
        GIFModuleInitialize();
    }
    void TearDown() override
    {
        GIFModuleFinalize();
        PNGModuleFinalize();
    }
};
const auto* const Readers = testing::AddGlobalTestEnvironment(new TReaders);

} // namespace

TEST(RegressionFolder, HoldsReaderFilesAllNamedByTheRule)
{
    EXPECT_FALSE(ReaderFiles().empty()) << "no PNG or GIF file in " << Folder().Root;
    for (const std::string& name : Folder().Misnamed)
        ADD_FAILURE() << name << ": name it NAME.good.EXT, NAME.bad.EXT, NAME.draw.bad.EXT or NAME.empty.EXT";
}

class RegressionLoad : public testing::TestWithParam<regressions::TFile> { };

TEST_P(RegressionLoad, BadRaisesGoodLoads)
{
    const regressions::TFile& file = GetParam();
    std::unique_ptr<TGraphic> graphic;
    if (file.Extension == "png")
        graphic = std::make_unique<TPNGObject>();
    else
        graphic = std::make_unique<TGIFImage>();
    bool raised = false;
    std::string error;
    try {
        graphic->LoadFromFile(file.Path.string());
    } catch (const Exception& e) {
        raised = true;
        error = e.what();
    }
    if (file.DrawsNothing) {
        EXPECT_FALSE(raised) << error;
    } else if (!file.Bad) {
        EXPECT_FALSE(raised) << error;
        EXPECT_FALSE(graphic->GetEmpty());
        EXPECT_GT(graphic->GetWidth(), 0);
        EXPECT_GT(graphic->GetHeight(), 0);
    } else if (!file.FailsOnlyWhenDrawn) {
        // Without GDI nothing draws here: a file whose load passes and whose first draw fails is
        // named NAME.draw.bad.EXT and checked by the paint test under Wine.
        EXPECT_TRUE(raised) << "loads, but must fail (if only its first draw fails, name it NAME.draw.bad.EXT)";
    }
}

INSTANTIATE_TEST_SUITE_P(Files, RegressionLoad, testing::ValuesIn(ReaderFiles()),
    [](const auto& info) { return regressions::TestName(info.param); });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(RegressionLoad);
