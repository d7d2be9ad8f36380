/*
 * Forwards the start and end of a partial parse to the Carrow library.
 */
#include "common/channel/partial_parser.h"

void PartialParser::Begin(CommServMsg* msg, uint32_t* state) {
    CommServMsgBeginPartialParse(msg, state);
}

void PartialParser::End(CommServMsg* msg, uint32_t* state) {
    CommServMsgEndPartialParse(msg, state);
}
