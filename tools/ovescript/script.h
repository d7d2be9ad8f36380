// The steps of an automation script, read line by line before anything runs, so that a bad step is
// reported with its line number and nothing has been done. Plain data; no object is touched here.
//
//   script   = { line "\n" }
//   line     = [ step ] [ "#" comment ]            blank lines and comments are skipped
//   step     = "create"  NAME PROGID               create an object by ProgID, named NAME
//            | "advise"  NAME { EVENT }            print NAME's events (all, or only those named)
//            | "put"     NAME "." MEMBER VALUE     property put
//            | "get"     NAME "." MEMBER { ARG }   property get, printed: NAME.MEMBER = value
//            | "call"    NAME "." MEMBER { ARG }   method call, its result printed like a get
//            | "wait"    NAME "." EVENT [ SECONDS ] dispatch until the event arrives (default 30 s)
//            | "release" NAME                      unadvise and release the object
//   VALUE    = INTEGER | REAL | TEXT | "True" | "False" | "Empty" | "Null" | NAME (an object)
//   ARG      = VALUE | "&" LABEL                   an out argument, printed after the call: LABEL = value
//   TEXT     = '"' { char | "\" ( '"' | "\" | "n" | "t" | "$" ) | "${" VARIABLE "}" } '"'
//   NAME     = letter { letter | digit | "_" }     words are separated by blanks
//
// LABEL has a NAME's form but names no object; it only labels the printed value.
// ${VARIABLE} in a text is the value of that environment variable (an error when it is not set).
// Each wait counts the events that arrived since the object was advised: two waits for one event
// need two of them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum class StepKind { create, advise, put, get, call, wait, release };

struct ScriptValue {
    enum Kind { integer, real, text, boolean, empty, null, object, out } kind = empty;
    int64_t integer_value = 0;
    double real_value = 0;
    bool boolean_value = false;
    std::string text_value;  // UTF-8 text, the object's name, or the out argument's label
};

struct ScriptStep {
    int line = 0;
    StepKind kind = StepKind::create;
    std::string object;   // NAME
    std::string member;   // PROGID, MEMBER or EVENT
    std::vector<std::string> events;  // advise's filter
    std::vector<ScriptValue> values;
    int seconds = 30;     // wait
};

struct ScriptError {
    int line = 0;
    std::string message;
};

// Reads every line of text into *steps. false with *error the first bad line (steps then holds
// the lines before it). ${VARIABLE} is read from the process environment.
[[nodiscard]] bool script_parse(std::string_view text, std::vector<ScriptStep>* steps, ScriptError* error);
