// The client library's tests answer the central node's requests in their own way: a small
// scheme of their own and a reply that names the request's code (testing/central_node.h).
#pragma once

#include "platform/carrow/carrow.h"

namespace vesk_testing {

// The scheme of the tests: the reply (type id 0xFF00), an order (22), a message of type 24, the
// two quote messages and a text command.
inline void compose_central_scheme(CommServMsg* m) {
    CommServMsgCompose(m, "44", 7, 6);
    CommServMsgCompose(m, "c24", "MsgReply", 0xFF00, 3);
    CommServMsgCompose(m, "cc", "severity", "u1");
    CommServMsgCompose(m, "cc", "number", "i4");
    CommServMsgCompose(m, "cc", "text", "c255");
    CommServMsgCompose(m, "c24", "MsgOrder", 22, 3);
    CommServMsgCompose(m, "cc", "price", "d12.2");
    CommServMsgCompose(m, "cc", "qty", "u4");
    CommServMsgCompose(m, "cc", "max_qty", "u4");
    CommServMsgCompose(m, "c24", "MsgLimit", 24, 1);
    CommServMsgCompose(m, "cc", "amount", "s15.2");
    CommServMsgCompose(m, "c24", "MsgQuote", 30, 0);
    CommServMsgCompose(m, "c24", "MsgQuoteHdr", 31, 0);
    CommServMsgCompose(m, "c24", "MsgCommand", 0x8001, 1);
    CommServMsgCompose(m, "cc", "text", "c80");
}

// The reply of the tests' scheme: severity 0, number 1000 + the request's code, "accepted".
inline void compose_central_reply(const CommServMsg* request, CommServMsg* reply) {
    reply->code = 0xFF00;
    CommServMsgCompose(reply, "14c", 0, 1000 + request->code, "accepted");
}

}  // namespace vesk_testing
