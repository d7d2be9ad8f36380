// Test helper: a Carrow record that constructs and destructs itself, built with Carrow's own API.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/carrow/carrow.h"

struct Record {
    Record() { EXPECT_NE(0, CommServConstructMsg(&msg)); }
    // A record of the class and code whose body is one "c" text per name.
    Record(uint8_t msg_class, uint16_t code, const std::vector<const char*>& names) : Record() {
        msg.msgClass = msg_class;
        msg.code = code;
        for (const char* name : names)
            EXPECT_NE(0, CommServMsgCompose(&msg, "c", name));
    }
    ~Record() { CommServDestructMsg(&msg); }
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;

    CommServMsg msg{};
};
