// ovescript as a user runs it, with the automation module registered in a registry file of the
// test's own: its exit codes and error lines, and the README's script on a site with a client data
// server and the upstream tool as the central node: the Connection with its placeholder signing,
// an order sent in the four forms, and the data server's table scheme through Scheme.
#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <regex>
#include <sstream>

#include "schema/tables.h"
#include "schema/schema.h"
#include "testing/chain_site.h"
#include "testing/readme_block.h"
#include "testing/run_command.h"
#include "testing/temp_dir.h"

namespace {

using namespace carrow_testing;

// Registers the module in the registry file named by MERIDEL_COM_REGISTRY (set before).
void register_module() {
    void* module = dlopen(OVELINK, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, module) << dlerror();
    auto do_register = reinterpret_cast<int32_t (*)()>(dlsym(module, "DllRegisterServer"));
    ASSERT_NE(nullptr, do_register);
    ASSERT_EQ(0, do_register());
}

CommandRun ovescript(const std::string& script, const std::vector<std::string>& args = {},
                     std::vector<std::string> env = {}) {
    CommandOptions options;
    options.input = script;
    options.env = std::move(env);
    std::vector<std::string> argv{OVESCRIPT};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_command(argv, options);
}

class OvescriptTool : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("MERIDEL_COM_REGISTRY", dir_.path("com-registry").c_str(), 1);
        ASSERT_NO_FATAL_FAILURE(register_module());
    }
    void TearDown() override { unsetenv("MERIDEL_COM_REGISTRY"); }
    TempDir dir_{"ovescript"};
};

TEST_F(OvescriptTool, ResultsEventsAndTheFirstFailingStep) {
    struct Case {
        const char* what;
        std::string script;
        int code;
        const char* out;
        const char* err;
    } cases[] = {
        {"gets, calls and a failing one; the steps after it do not run",
         "create o Dabrix.Objects\n"
         "get o.Count\n"
         "get o.Item 1\n"
         "# the index counts from 1\n"
         "get o.Item 0\n"
         "get o.Count\n",
         1, "o.Count = 59\no.Item = \"MessageAction [ENUM]\"\n",
         "ovescript: stdin:5: o.Item failed: 0x80070057 (An argument is invalid)\n"},
        {"Scheme without a connection: its Error event and false",
         "create s Dabrix.Scheme\nadvise s\ncall s.GetScheme\ncall s.Close\n", 1,
         "ERROR! DSOnline: OpenScheme cannot get scheme - 'not logged in: call CommServIdentify first'\n"
         "event s.Error(0)\n"
         "s.GetScheme = False\n",
         "ovescript: stdin:4: s.Close failed: 0x80004001 (Not implemented)\n"},
        {"an event filter prints only the events named",
         "create s Dabrix.Scheme\nadvise s SchemeCompleted\ncall s.GetScheme\n", 0,
         "ERROR! DSOnline: OpenScheme cannot get scheme - 'not logged in: call CommServIdentify first'\n"
         "s.GetScheme = False\n",
         ""},
        {"out arguments, printed after the result in the script's order",
         "create o Dabrix.MsgOrder\ncall o.SendExt 0 1 &why &severity\n", 0,
         "o.SendExt = False\nwhy = \"Connection isn't open\"\nseverity = 0\n", ""},
        {"a ProgID nobody registered", "create x Dabrix.Nothing\n", 1, "",
         "ovescript: stdin:1: no class has the ProgID Dabrix.Nothing: 0x800401F3 (Unknown class name)\n"},
        {"a member the object lacks", "create o Dabrix.Objects\ncall o.Frob 1\n", 1, "",
         "ovescript: stdin:2: o has no member Frob: 0x80020006 (Unknown name)\n"},
        {"an argument of the wrong type", "create o Dabrix.Objects\nget o.Item \"one\"\n", 1, "",
         "ovescript: stdin:2: o.Item failed: 0x80020005 (Type mismatch)\n"},
        {"an object without events", "create o Dabrix.Objects\nadvise o\n", 1, "",
         "ovescript: stdin:2: o has no events\n"},
        {"an event the interface lacks", "create s Dabrix.Scheme\nadvise s Found\n", 1, "",
         "ovescript: stdin:2: s has no event Found\n"},
        {"a wait that runs out", "create s Dabrix.Scheme\nadvise s\nwait s.SchemeCompleted 1\n", 1, "",
         "ovescript: stdin:3: no s.SchemeCompleted within 1 s\n"},
        {"a bad line: nothing runs", "create o Dabrix.Objects\nget o.Count\nget o.Count 1 \"x\n", 2, "",
         "ovescript: stdin:3: a text without its closing quote\n"},
    };
    for (const Case& c : cases) {
        const CommandRun run = ovescript(c.script);
        EXPECT_EQ(c.code, run.code) << c.what << "\n" << run.err;
        EXPECT_EQ(c.out, run.out) << c.what;
        EXPECT_EQ(c.err, run.err) << c.what;
    }
}

TEST_F(OvescriptTool, CommandLineAndScriptFile) {
    dir_.write("script.txt", "create o Dabrix.Objects\nget o.Count\nrelease o\nget o.Count\n");
    const CommandRun bad = ovescript("", {dir_.path("script.txt")});
    EXPECT_EQ(2, bad.code);
    EXPECT_EQ("", bad.out);
    EXPECT_EQ("ovescript: " + dir_.path("script.txt") + ":4: no object named o\n", bad.err);

    dir_.write("script.txt", "create o Dabrix.Objects\nget o.Count\n");
    const CommandRun good = ovescript("", {dir_.path("script.txt")});
    EXPECT_EQ(0, good.code) << good.err;
    EXPECT_EQ("o.Count = 59\n", good.out);

    const CommandRun dash = ovescript("create o Dabrix.Objects\nget o.Count\n", {"-"});
    EXPECT_EQ(0, dash.code) << dash.err;
    EXPECT_EQ("o.Count = 59\n", dash.out);

    const CommandRun missing = ovescript("", {dir_.path("nothing.txt")});
    EXPECT_EQ(2, missing.code);
    EXPECT_EQ("ovescript: cannot read " + dir_.path("nothing.txt") + "\n", missing.err);

    for (std::vector<std::string> args : {std::vector<std::string>{"a", "b"}, {"--bogus"}}) {
        const CommandRun usage = ovescript("", args);
        EXPECT_EQ(2, usage.code);
        EXPECT_NE(usage.err.find("usage: ovescript [SCRIPT]   (standard input when SCRIPT is - or "
                                 "not given)\n"),
                  std::string::npos)
            << usage.err;
    }
}

// The type text of a column as the data server's scheme carries it.
std::string type_text(const field_desc& f) {
    const char letter = static_cast<char>(f.type);
    if (f.type == FIELD_A || f.type == FIELD_T) return std::string(1, letter);
    if (f.type == FIELD_D || f.type == FIELD_S)
        return letter + std::to_string(f.len) + "." + std::to_string(f.scale);
    return letter + std::to_string(f.len);
}

class OvescriptSite : public OvescriptTool, protected ChainSite {
  protected:
    void TearDown() override {
        CommServClose();
        OvescriptTool::TearDown();
    }
};

// The script of the script tool's page (docs/automation.md), between its ovescript-script markers.
std::string readme_script() {
    const char* source = getenv("MERIDEL_SOURCE_DIR");
    EXPECT_NE(nullptr, source) << "MERIDEL_SOURCE_DIR names the source tree";
    return readme_block(std::string(source ? source : ".") + "/docs/automation.md",
                        "ovescript-script");
}

// The page's script: the Connection opens on the site with its placeholder signing, which
// the central node's check accepts; the order goes in the four forms, each accepted with a reply
// of this moment; Scheme prints the client data server's tables, each followed by its columns,
// then the end of the scheme.
TEST_F(OvescriptSite, ReadmeScriptSignsSendsAndPrintsTheScheme) {
    ASSERT_NO_FATAL_FAILURE(start_upstream(3, {}));
    ASSERT_NO_FATAL_FAILURE(start_ds(DsStore::memory));
    const std::string ini = client_ini(site_, "A@FIRM", "A@FIRM");
    const std::string script = readme_script();
    ASSERT_NE(std::string::npos, script.find("call s.GetScheme\n")) << script;
    const CommandRun run = ovescript(script, {}, {"DABRIX_INI=" + ini});
    ASSERT_EQ(0, run.code) << run.err << run.out;

    // The replies' times are the central node's clock: each line with its time as TIME.
    static const std::regex time(R"("\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
    std::vector<std::string> lines;
    std::istringstream in(run.out);
    for (std::string l; std::getline(in, l);) lines.push_back(std::regex_replace(l, time, "\"TIME "));
    const std::vector<std::string> head{
        "c.Open = True",
        "event c.DSConnected(0)",
        "c.OpenCryptoSystem = True",
        "crypto_res = 0",
        "c.TestCryptoSystem = True",
        "test = \"Test OK\"",
        "o.Send = True",
        "packed = \"TIME 0 accepted\"",
        "o.SendXML = True",
        "xml = \"TIME 0 accepted\"",
        "o.SendExt = True",
        "signed = \"TIME 0 accepted\"",
        "o.SendSignedXML = True",
        "signed_xml = \"TIME 0 accepted\"",
    };
    ASSERT_GE(lines.size(), head.size() + 3) << run.out;
    EXPECT_EQ(head, std::vector<std::string>(lines.begin(), lines.begin() + head.size())) << run.out;
    EXPECT_EQ("c.Close = True", lines.back());
    // The scheme's lines: from the first FoundTable to the completion, then GetScheme's result.
    const auto first = lines.begin() + head.size();
    const auto completed = std::find(first, lines.end(), "event s.SchemeCompleted(0)");
    ASSERT_NE(lines.end(), completed) << run.out;
    ASSERT_NE(lines.end(), completed + 1);
    EXPECT_EQ("s.GetScheme = True", *(completed + 1));
    EXPECT_EQ(lines.end(), completed + 3) << run.out;

    // Every table of the schema, each once and in name order, each followed by exactly its
    // columns in the record's order with their type texts.
    std::map<std::string, const table_desc*> tables;
    for (const table_list_entry* e = table_list; e->desc != nullptr; ++e) tables[e->desc->name] = e->desc;
    std::vector<std::string> expected;
    for (const auto& [name, t] : tables) {
        expected.push_back("event s.FoundTable(0, \"" + name + "\")");
        for (const field_desc* f = t->fields; f->name != nullptr; ++f)
            expected.push_back("event s.FoundColumn(0, \"" + name + "\", \"" + f->name + "\", \"" + type_text(*f) +
                               "\")");
    }
    const std::vector<std::string> scheme(first, completed);
    EXPECT_EQ(expected, scheme);
}

}  // namespace
