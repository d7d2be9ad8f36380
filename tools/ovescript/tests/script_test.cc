// The script tool's syntax: what each kind of line becomes, and the first bad line of a script
// with its number and message. The printed form of values comes last.
#include "tools/ovescript/script.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/com/safearray.h"
#include "tools/ovescript/value_text.h"

namespace {

// Feeds script_parse script texts held in memory and compares the steps or the error it fills in;
// no step is run, so a ProgID such as X need not exist. One long script must parse to the end,
// then a table of short ones must each fail, every one with its own step list and error. Texts
// expand environment variables during the parse, so the cases set or unset the ones they rely on.
// The last case leaves the parser out: it builds variants by hand and checks value_text alone.
TEST(ScriptParse, StepsValuesCommentsAndTexts) {
    setenv("OVESCRIPT_TEST_WORD", "from env", 1);
    const char* text =
        "# a comment line\n"
        "\n"
        "create c Dabrix.Connection   # trailing comment\n"
        "advise c DSConnected LoginOk\n"
        "put c.IniFile \"dir/a b.ini\"\n"
        "call c.Open \"x # y\" -12 2.5 True False Empty Null c\n"
        "get c.Username 2 &out_1\n"
        "\twait c.DSConnected 5\r\n"
        "put c.Password \"${OVESCRIPT_TEST_WORD}\\t\\\"q\\\" \\\\ \\${NOT}\"\n"
        "release c\n"
        "create c Dabrix.Scheme\n";
    std::vector<ScriptStep> steps;
    ScriptError error;
    ASSERT_TRUE(script_parse(text, &steps, &error)) << error.line << ": " << error.message;
    // The text has eleven lines; the comment line and the blank one give no step, which leaves
    // nine. This is an ASSERT because the checks below index steps without testing its size.
    ASSERT_EQ(9u, steps.size());
    EXPECT_EQ(StepKind::create, steps[0].kind);
    EXPECT_EQ(3, steps[0].line);
    EXPECT_EQ("c", steps[0].object);
    EXPECT_EQ("Dabrix.Connection", steps[0].member);
    EXPECT_EQ((std::vector<std::string>{"DSConnected", "LoginOk"}), steps[1].events);
    EXPECT_EQ("IniFile", steps[2].member);
    EXPECT_EQ("dir/a b.ini", steps[2].values.at(0).text_value);

    const std::vector<ScriptValue>& v = steps[3].values;
    ASSERT_EQ(8u, v.size());
    EXPECT_EQ(ScriptValue::text, v[0].kind);
    EXPECT_EQ("x # y", v[0].text_value) << "a # inside a text is no comment";
    EXPECT_EQ(ScriptValue::integer, v[1].kind);
    // The minus sign belongs to the number; -12 is one value, not an operator and 12.
    EXPECT_EQ(-12, v[1].integer_value);
    EXPECT_EQ(ScriptValue::real, v[2].kind);
    EXPECT_EQ(2.5, v[2].real_value);
    EXPECT_TRUE(v[3].kind == ScriptValue::boolean && v[3].boolean_value);
    EXPECT_TRUE(v[4].kind == ScriptValue::boolean && !v[4].boolean_value);
    EXPECT_EQ(ScriptValue::empty, v[5].kind);
    EXPECT_EQ(ScriptValue::null, v[6].kind);
    EXPECT_EQ(ScriptValue::object, v[7].kind);
    // An object argument is kept as its name, not as a reference. The parser still checks the name
    // against the objects created so far, as the case with "other" in the next test shows.
    EXPECT_EQ("c", v[7].text_value);

    EXPECT_EQ(StepKind::get, steps[4].kind);
    ASSERT_EQ(2u, steps[4].values.size());
    // The out argument keeps its place among the values, here second after the 2, and its label is
    // stored without the &.
    EXPECT_EQ(ScriptValue::out, steps[4].values[1].kind);
    EXPECT_EQ("out_1", steps[4].values[1].text_value);
    EXPECT_EQ(StepKind::wait, steps[5].kind);
    // The wait line begins with a tab and ends in \r\n. Both count as blanks: the step is still
    // recognized, and its 5 is read without the carriage return.
    EXPECT_EQ(8, steps[5].line);
    EXPECT_EQ(5, steps[5].seconds);
    EXPECT_EQ("from env\t\"q\" \\ ${NOT}", steps[6].values.at(0).text_value);
    EXPECT_EQ(StepKind::release, steps[7].kind);
    EXPECT_EQ(StepKind::create, steps[8].kind) << "a released name may be created again";

    std::vector<ScriptStep> wait_default;
    ASSERT_TRUE(script_parse("create s X\nadvise s\nwait s.Done", &wait_default, &error));
    // A wait without SECONDS gets 30. The bare "advise s" also shows that an advise naming no
    // events is enough to allow a wait on s.Done.
    EXPECT_EQ(30, wait_default.at(2).seconds);
    unsetenv("OVESCRIPT_TEST_WORD");
}

TEST(ScriptParse, TheFirstBadLineWithItsNumber) {
    // Removes the variable in case the environment that started the test defines it; otherwise the
    // "is not set" case would parse.
    unsetenv("OVESCRIPT_TEST_UNSET");
    struct Case {
        const char* script;
        int line;
        // Compared in full, not as a part, so any change to the wording in the parser must be made
        // here too.
        const char* message;
    } cases[] = {
        {"create c X\nfrobnicate c\n", 2, "unknown step frobnicate (create, advise, put, get, call, wait or release)"},
        {"create c\n", 1, "usage: create NAME PROGID"},
        {"create c X Y\n", 1, "usage: create NAME PROGID"},
        {"create 1c X\n", 1, "expected a NAME, not 1c"},
        {"create c \"X\"\n", 1, "a ProgID is a word, not a text"},
        {"create c X\ncreate c Y\n", 2, "an object named c exists already"},
        {"get c.Name\n", 1, "no object named c"},
        {"create c X\nrelease c\nget c.Name\n", 3, "no object named c"},
        {"create c X\nget c\n", 2, "expected NAME.MEMBER, not c"},
        {"create c X\nget c.\n", 2, "expected NAME.MEMBER, not c."},
        {"create c X\nput c.Name\n", 2, "usage: put NAME.MEMBER VALUE"},
        {"create c X\nput c.Name \"a\" \"b\"\n", 2, "usage: put NAME.MEMBER VALUE"},
        {"create c X\nput c.Name \"open\n", 2, "a text without its closing quote"},
        {"create c X\nput c.Name \"a\\\"\n", 2, "a text without its closing quote"},
        {"create c X\nput c.Name \"a\\q\"\n", 2, "unknown escape \\q in a text"},
        {"create c X\nput c.Name \"a\"b\n", 2, "a blank must follow a text"},
        {"create c X\nput c.Name \"${OVESCRIPT_TEST_UNSET}\"\n", 2,
         "the environment variable ${OVESCRIPT_TEST_UNSET} is not set"},
        {"create c X\nput c.Name \"${OPEN\"\n", 2, "${ without its } in a text"},
        {"create c X\ncall c.Do 12x\n", 2,
         "not a value: 12x (a number, a \"text\", True, False, Empty, Null or an object's name)"},
        {"create c X\ncall c.Do 99999999999\n", 2,
         "not a value: 99999999999 (a number, a \"text\", True, False, Empty, Null or an object's name)"},
        {"create c X\ncall c.Do other\n", 2, "no object named other"},
        {"create c X\ncall c.Do &\n", 2, "expected &LABEL, not &"},
        {"create c X\ncall c.Do &1x\n", 2, "expected &LABEL, not &1x"},
        {"create c X\nput c.Name &label\n", 2, "a put takes no out argument"},
        {"create c X\nwait c.Done\n", 2, "wait needs advise c first"},
        {"create c X\nadvise c\nwait c.Done 0\n", 3, "SECONDS must be a whole number from 1 to 3600, not 0"},
        {"create c X\nadvise c\nwait c.Done 1.5\n", 3, "SECONDS must be a whole number from 1 to 3600, not 1.5"},
        {"create c X\nadvise c\nwait c.Done 1 2\n", 3, "usage: wait NAME.EVENT [SECONDS]"},
        {"create c X\nadvise c\nadvise c\n", 3, "c is advised already"},
        {"create c X\nadvise c \"Done\"\n", 2, "expected an EVENT name, not a text"},
        {"release\n", 1, "usage: release NAME"},
        {"\"create\" c X\n", 1, "unknown step \"create\" (create, advise, put, get, call, wait or release)"},
    };
    // The script is printed with each failed check, since the table's entries have no names of
    // their own.
    for (const Case& c : cases) {
        std::vector<ScriptStep> steps;
        ScriptError error;
        EXPECT_FALSE(script_parse(c.script, &steps, &error)) << c.script;
        EXPECT_EQ(c.line, error.line) << c.script;
        EXPECT_EQ(c.message, error.message) << c.script;
    }
}

TEST(ValueText, EachKindPrintsAsTheScriptWritesIt) {
    Variant boolean;
    boolean.vt = VT_BOOL;
    boolean.boolVal = VARIANT_TRUE;
    Variant null;
    null.vt = VT_NULL;
    Variant error;
    error.vt = VT_ERROR;
    error.scode = DISP_E_PARAMNOTFOUND;
    Variant nothing;
    nothing.vt = VT_DISPATCH;
    nothing.pdispVal = nullptr;
    Variant big;
    big.vt = VT_UI4;
    // Above the largest int32_t, 2147483647: read through the signed member, the same bits would
    // print as -294967296.
    big.ulVal = 4000000000u;
    // The last two bytes are one UTF-8 letter and must pass unchanged, while the byte 0x01 before
    // them becomes the four characters \x01.
    EXPECT_EQ("\"a \\\"b\\\" \\\\ \\n\\t\\x01 \xD0\xAF\"", value_text(Variant(std::string_view("a \"b\" \\ \n\t\x01 \xD0\xAF"))));
    EXPECT_EQ("-7", value_text(Variant(int32_t(-7))));
    EXPECT_EQ("4000000000", value_text(big));
    EXPECT_EQ("0.1", value_text(Variant(0.1)));
    EXPECT_EQ("True", value_text(boolean));
    EXPECT_EQ("Empty", value_text(Variant()));
    EXPECT_EQ("Null", value_text(null));
    EXPECT_EQ("Error 0x80020004", value_text(error));
    EXPECT_EQ("Nothing", value_text(nothing));

    Variant array;
    array.vt = VT_ARRAY | VT_VARIANT;
    // One dimension with lower bound 0 and two elements, so the valid indexes are 0 and 1; i is
    // passed by address as the index of each put.
    array.parray = SafeArrayCreateVector(VT_VARIANT, 0, 2);
    int32_t i = 0;
    Variant first(int32_t(1)), second(std::string_view("x"));
    ASSERT_EQ(S_OK, SafeArrayPutElement(array.parray, &i, static_cast<VARIANT*>(&first)));
    i = 1;
    ASSERT_EQ(S_OK, SafeArrayPutElement(array.parray, &i, static_cast<VARIANT*>(&second)));
    EXPECT_EQ("[1, \"x\"]", value_text(array));

    Variant target(int32_t(5));
    Variant by_ref;
    // by_ref only points at target, which is declared first and therefore outlives it.
    by_ref.vt = VT_BYREF | VT_VARIANT;
    by_ref.pvarVal = &target;
    EXPECT_EQ("5", value_text(by_ref));
}

}  // namespace
