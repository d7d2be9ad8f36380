// PartialParser: reads the body of a Carrow record piece by piece through the library's partial
// parse calls. The caller holds the parse state (the read position) between the calls, so several
// readers may walk one record at once. Static functions; a record is read by one thread at a time.
#pragma once

#include <cstdint>
#include <type_traits>

#include "platform/carrow/carrow.h"

class PartialParser {
  public:
    PartialParser() = delete;

    // Sets *state to the start of msg's body. REQUIRES: msg is constructed.
    static void Begin(CommServMsg* msg, uint32_t* state);

    // Reads the next fields by the layout codes (common/layout.h) into the output pointers and
    // moves *state past them. True when every field was read; otherwise the fields before the
    // first one missing are delivered and *state stays at that field's start. A literal layout is
    // checked against the outputs at compile time.
    template <class... A>
    static bool Parse(CommServMsg* msg, uint32_t* state,
                      layout_parse_string<std::type_identity_t<A>...> layout, A... outputs) {
        return CommServMsgPartialParse(msg, state, layout, outputs...) != 0;
    }

    // Ends the reading begun with Begin.
    static void End(CommServMsg* msg, uint32_t* state);
};

// One partial parse of msg for a scope: begun at construction, ended at destruction.
struct PartialParseScope {
    explicit PartialParseScope(CommServMsg* m) : msg(m) { PartialParser::Begin(msg, &state); }
    ~PartialParseScope() { PartialParser::End(msg, &state); }
    PartialParseScope(const PartialParseScope&) = delete;
    PartialParseScope& operator=(const PartialParseScope&) = delete;

    CommServMsg* msg;
    uint32_t state = 0;
};
