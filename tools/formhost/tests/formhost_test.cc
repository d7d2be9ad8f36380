// The form host as a user runs it: a script against a real site that places two connection
// controls, opens the shared connection through one, takes that one away while the other keeps
// firing, saves and loads the form and writes its picture; and its refusals.
#include <gtest/gtest.h>

#include "testing/carrow_site.h"
#include "testing/chain_site.h"
#include "testing/com_registry.h"
#include "testing/png_image.h"
#include "testing/run_command.h"
#include "testing/temp_dir.h"
#include "testing/xvfb.h"

namespace {

size_t position(const std::string& text, const std::string& line) {
    const size_t at = text.find(line);
    EXPECT_NE(std::string::npos, at) << "no line " << line << " in\n" << text;
    return at;
}

TEST(FormHost, RunsAConnectionFormOnASite) {
    carrow_testing::Site site;
    TempDir dir("formhost");
    const std::string registry = registry_with_module(dir, OVELINK_MODULE);
    const std::string ini = carrow_testing::client_ini(site, "A@FIRM", "A@FIRM");
    const std::string script =
        "form 300 170 \"Connection form\"\n"
        "place conn Dabrix.ConnectionDO 20 20 200 60\n"
        "place spare Dabrix.ConnectionDO 20 100 200 40\n"
        "put conn IniFile " + ini + "\n"
        "put conn Password " + carrow_testing::Site::password("A@FIRM") + "\n"
        "get spare IniFile\n"
        "call conn Open\n"
        "wait-for conn LoginOk\n"
        "wait-for spare Ping\n"
        "save form.txt\n"
        "png form.png\n"
        "remove conn\n"
        "wait 600\n"
        "wait-for spare Ping\n"
        "call spare Close\n"
        "load form.txt\n"
        "get spare IniFile\n";
    CommandOptions options = in_folder(dir.dir());
    options.input = script;
    options.env = {"MERIDEL_COM_REGISTRY=" + registry};
    const CommandRun run = run_command({FORMHOST, "--offscreen"}, options);
    ASSERT_EQ(0, run.code) << run.out << run.err;

    const std::string& out = run.out;
    position(out, "placed conn (Dabrix.ConnectionDO)\n");
    position(out, "conn changed IniFile\n");
    position(out, "spare.IniFile = " + ini + "\n");
    position(out, "conn.Open -> True\n");
    position(out, "conn.LoginOk(0)\n");
    position(out, "spare.LoginOk(0)\n");
    // The spare control still fires after the other went, and closes the open connection.
    const size_t removed = position(out, "removed conn\n");
    EXPECT_NE(std::string::npos, out.find("spare.Ping(", removed)) << out;
    position(out, "spare.Close -> True\n");
    position(out, "loaded form.txt\n");
    EXPECT_NE(std::string::npos, out.find("spare.IniFile = " + ini + "\n", position(out, "loaded form.txt")));

    // The form file keeps each control's stored data; the password is stored empty.
    const std::string form = dir.read("form.txt");
    EXPECT_EQ(0u, form.find("form 300 170\ncontrol conn Dabrix.ConnectionDO 20 20 200 60 00090000")) << form;
    EXPECT_NE(std::string::npos, form.find("\ncontrol spare Dabrix.ConnectionDO 20 100 200 40 ")) << form;
    EXPECT_NE(std::string::npos, form.find("0800020000000000\n")) << "an empty password entry";
    EXPECT_EQ(std::string::npos, form.find("700077002D00")) << "no password text";

    PngImage png(dir.path("form.png"));
    ASSERT_TRUE(png.ok());
    EXPECT_EQ(300, png.width());
    // Each control a white box with a black outline and its caption at the top.
    const win_rect client = {3, 21, 294, 146};
    for (const win_rect box : {win_rect{20, 20, 200, 60}, win_rect{20, 100, 200, 40}}) {
        const int x = client.x + box.x, y = client.y + box.y;
        EXPECT_EQ(WIN_COLOR_TEXT, png.at(x, y));
        EXPECT_EQ(WIN_COLOR_TEXT, png.at(x + box.width - 1, y + box.height - 1));
        EXPECT_GT(png.dark(win_rect{x + 50, y + 2, 100, 14}), 20) << "the caption";
        EXPECT_EQ(0, png.dark(win_rect{x + 2, y + 20, box.width - 4, box.height - 22}));
    }
}

// With an X display the form is a real window there, and the controls draw in it.
TEST(FormHost, ShowsTheFormOnTheXDisplay) {
    XvfbServer xvfb;
    ASSERT_FALSE(xvfb.name().empty()) << "no Xvfb could be started";
    TempDir dir("formhost");
    const std::string registry = registry_with_module(dir, OVELINK_MODULE);
    setenv("MERIDEL_COM_REGISTRY", registry.c_str(), 1);
    setenv("DISPLAY", xvfb.name().c_str(), 1);
    carrow_testing::Child host({FORMHOST}, dir.dir());
    unsetenv("DISPLAY");
    unsetenv("MERIDEL_COM_REGISTRY");
    host.send("form 300 120 \"On the display\"");
    host.send("place conn Dabrix.ConnectionDO 20 20 200 60");
    host.send("wait 3000");
    ASSERT_EQ("placed conn (Dabrix.ConnectionDO)", host.line());
    // The control's box at its place in the form's client area (inside the frame and caption bar).
    const std::string shot = dir.path("screen.png");
    const int x = 3 + 20, y = 21 + 20;
    EXPECT_TRUE(wait_until([&] {
        if (!xvfb.screenshot(shot)) return false;
        PngImage screen(shot);
        return screen.at(x, y) == WIN_COLOR_TEXT && screen.at(x + 199, y + 59) == WIN_COLOR_TEXT &&
               screen.at(x + 10, y + 40) == WIN_COLOR_WINDOW && screen.dark(win_rect{x + 50, y + 2, 100, 14}) > 20;
    })) << "the control's box and caption on the screen";
    host.close_input();
    EXPECT_EQ(0, host.wait_exit());
}

TEST(FormHost, RefusesBadSteps) {
    TempDir dir("formhost");
    const std::string registry = registry_with_module(dir, OVELINK_MODULE);
    struct Case {
        const char* script;
        const char* error;
    } cases[] = {
        {"place c Dabrix.Nothing 0 0 10 10\n", "cannot place Dabrix.Nothing: 0x800401F3"},
        {"get c IniFile\n", "no control named c"},
        {"place c Dabrix.ConnectionDO 0 0 10 10\nget c Nothing\n", "c.Nothing failed: 0x80020006"},
        {"place c Dabrix.ConnectionDO 0 0 10 10\ncall c Open\n", "c.Open failed: 0x80004005 (Property Value is Empty)"},
        {"place c Dabrix.ConnectionDO x 0 10 10\n", "bad number in"},
        {"load missing.txt\n", "cannot read missing.txt"},
        {"frobnicate\n", "unknown step: frobnicate"},
        {"wait-for c Ping 10\n", "no control named c"},
        {"place c Dabrix.ConnectionDO 0 0 10 10\nwait-for c Ping 10\n", "no c.Ping within 10 ms"},
    };
    for (const Case& c : cases) {
        CommandOptions options = in_folder(dir.dir());
        options.input = c.script;
        options.env = {"MERIDEL_COM_REGISTRY=" + registry};
        const CommandRun run = run_command({FORMHOST, "--offscreen"}, options);
        EXPECT_EQ(1, run.code) << c.script;
        EXPECT_NE(std::string::npos, run.err.find(c.error)) << c.script << run.err;
    }
    EXPECT_EQ(2, run_command({FORMHOST, "--bogus"}).code);
}

}  // namespace
