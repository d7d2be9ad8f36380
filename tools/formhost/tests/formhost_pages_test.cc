// The form host's `pages` step as a user runs it: an online control's property pages opened over
// the form, worked by the step's own steps, and the values they applied read back from the control.
#include <gtest/gtest.h>

#include "testing/com_registry.h"
#include "testing/png_image.h"
#include "testing/run_command.h"
#include "testing/temp_dir.h"

namespace {

// The form host run in dir on script, with a registry of its own holding the module.
CommandRun run_form(const TempDir& dir, const std::string& script) {
    CommandOptions options = in_folder(dir.dir());
    options.env = {"MERIDEL_COM_REGISTRY=" + registry_with_module(dir, OVELINK_MODULE)};
    options.input = script;
    return run_command({FORMHOST, "--offscreen"}, options);
}

TEST(FormHostPages, ThePagesOfAnOnlineControlApplyWhatWasTypedOnOk) {
    TempDir dir("formhost");
    const CommandRun run = run_form(
        dir,
        "form 300 120 \"Online form\"\n"
        "place onl Dabrix.OnlineDO 20 20 200 60\n"
        "put onl TableName Quotes\n"
        "put onl FieldNames id\n"
        "pages onl type:205:X \"select:203: 1 - VESK_STATIC\" type:201:,bid png:pages.png ok\n"
        "get onl TableName\n"
        "get onl FieldNames\n"
        "get onl ConnectionType\n"
        "pages onl type:201:,ask cancel\n"
        "get onl FieldNames\n"
        "pages onl clear:205 type:205:Trades clear:201 type:201:id,price ok\n"
        "get onl TableName\n"
        "get onl FieldNames\n");
    ASSERT_EQ(0, run.code) << run.out << run.err;
    const std::string& out = run.out;
    const size_t applied = out.find("onl.TableName = QuotesX\nonl.FieldNames = id,bid\nonl.ConnectionType = 1\n");
    EXPECT_NE(std::string::npos, applied) << out;
    EXPECT_NE(std::string::npos, out.find("onl property pages closed\n")) << out;
    EXPECT_NE(std::string::npos, out.find("onl.FieldNames = id,bid\n", applied + 1)) << "Cancel applies nothing\n"
                                                                                    << out;
    EXPECT_NE(std::string::npos,
              out.find("onl.TableName = Trades\nonl.FieldNames = id,price\n", applied + 1))
        << "clear empties a field before typing\n"
        << out;
    PngImage png(dir.path("pages.png"));
    ASSERT_TRUE(png.ok());
    EXPECT_GT(png.width(), 400) << "the frame with the online page";
    EXPECT_GT(png.dark(win_rect{0, 0, png.width(), png.height()}), 500);
}

TEST(FormHostPages, AStepThatFailsIsReportedAndTheFrameCancelled) {
    TempDir dir("formhost");
    const CommandRun run = run_form(dir,
        "place onl Dabrix.OnlineDO 20 20 200 60\n"
        "pages onl type:201:x type:999:y ok\n");
    EXPECT_EQ(1, run.code) << run.out << run.err;
    EXPECT_NE(std::string::npos, run.out.find("onl pages: type:999:y: the page has no control 999\n")) << run.out;
}

}  // namespace
