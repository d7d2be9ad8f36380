// CarrowRecord: the owning holder of one Carrow record. It is constructed empty (class 0xFF, as
// CommServConstructMsg leaves it) or as an independent copy of another record
// (CommServConstructMsgCopy), and destructed when the holder goes. Neither copied nor moved: the
// record stays where it was constructed. Same thread rule as the record.
#pragma once

#include "platform/carrow/carrow.h"

struct CarrowRecord {
    CarrowRecord() { CommServConstructMsg(&msg); }
    explicit CarrowRecord(const CommServMsg& source) { CommServConstructMsgCopy(&msg, &source); }
    ~CarrowRecord() { CommServDestructMsg(&msg); }
    CarrowRecord(const CarrowRecord&) = delete;
    CarrowRecord& operator=(const CarrowRecord&) = delete;

    // False when no memory was left to construct the record: every call on it then fails.
    bool made() const { return msg.priv != nullptr; }

    CommServMsg msg{};
};
