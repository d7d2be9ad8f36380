// The generator refuses a description whose structures disagree with their binding layout, their
// target table or their text form, naming the structure and what is wrong.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

// Runs the table generator as a separate process on small descriptions and looks at its exit
// status and output. generate() writes the description into a fresh folder, calls the script
// together with the tree's own tables, collects what it prints and removes the folder. It needs
// python3 and the variable MERIDEL_SOURCE_DIR naming the root of the tree.
struct GeneratorRun {
    int status;
    std::string output;
};

// Runs the generator on a description (with the tree's tables) into a temporary folder.
GeneratorRun generate(const std::string& description) {
    const char* source = getenv("MERIDEL_SOURCE_DIR");
    EXPECT_NE(nullptr, source);
    // mkdtemp puts the folder's name over the X characters, so this has to be a writable array.
    char dir[] = "/tmp/txmsg_gen_XXXXXX";
    EXPECT_NE(nullptr, mkdtemp(dir));
    const std::string folder = dir;
    // The unnamed stream closes at the end of this statement, so the text is on disk before the
    // script starts.
    std::ofstream(folder + "/messages.def") << description;
    const std::string command = "python3 " + std::string(source) + "/schema/gen_tables.py --messages " +
                                source + "/schema/tables.def " + folder + "/messages.def " +
                                folder + "/m.h " + folder + "/c.cc " + folder + "/x.cc 2>&1";
    // A status of -1 remains if the process cannot be started; it also counts as a failure, which
    // is why the refusal test looks at the output too.
    GeneratorRun run{-1, ""};
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[512];
        while (fgets(buf, sizeof buf, p) != nullptr)
            run.output += buf;
        run.status = pclose(p);
    }
    EXPECT_EQ(0, system(("rm -rf " + folder).c_str()));
    return run;
}

// Layout 41 is four bytes at 0 and one at 4; the 5 bytes are padded to 8 for the alignment of 4.
TEST(Generator, AcceptsAStructureThatMatchesItsLayout) {
    const GeneratorRun run = generate("message MsgX 8 4 41 to Bond\n  id u 4 @0\n  f1 u 1 @4\n");
    EXPECT_EQ(0, run.status) << run.output;
}

// Each description breaks one rule, and the expected words are a part of the message, so the rest
// of its wording may change.
TEST(Generator, RefusesStructuresThatDisagree) {
    const struct {
        const char* what;
        const char* description;
        const char* error;
    } cases[] = {
        {"offset", "message MsgX 8 4 41\n f0 u 4 @0\n f1 u 1 @5\n", "MsgX: f1 lies at 4"},
        {"size", "message MsgX 12 4 41\n f0 u 4\n f1 u 1\n", "8 bytes aligned 4, not 12 aligned 4"},
        {"alignment", "message MsgX 8 2 41\n f0 u 4\n f1 u 1\n", "8 bytes aligned 4, not 8 aligned 2"},
        {"layout", "message MsgX 8 4 44\n f0 u 4\n f1 u 1\n", "fields give layout 41, not 44"},
        {"column type", "message MsgX 8 4 41 to Bond\n id u 4\n issueID u 1\n",
         "MsgX: issueID differs from Bond's"},
        {"table", "message MsgX 4 4 4 to Nothing\n f0 u 4\n", "MsgX: no table Nothing"},
        {"text form", "message MsgX 4 2 o xml\n f0 o 1\n", "f0 of type o has no text"},
        {"field twice", "message MsgX 2 1 11\n f0 a\n f0 a\n", "field f0 twice"},
        {"structure twice", "message MsgX 1 1 1\n f0 a\nmessage MsgX 1 1 1\n f0 a\n",
         "message MsgX twice"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const GeneratorRun run = generate(c.description);
        EXPECT_NE(0, run.status);
        EXPECT_NE(std::string::npos, run.output.find(c.error)) << run.output;
    }
}

}  // namespace
