// Test helper: records built with Carrow's own API.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/carrow/carrow.h"
#include "platform/carrow/record_holder.h"

// A record of the class and code whose body is one "c" text per name.
struct Record : CarrowRecord {
    Record() { EXPECT_TRUE(made()); }
    Record(uint8_t msg_class, uint16_t code, const std::vector<const char*>& names) : Record() {
        msg.msgClass = msg_class;
        msg.code = code;
        for (const char* name : names)
            EXPECT_NE(0, CommServMsgCompose(&msg, "c", name));
    }
};
