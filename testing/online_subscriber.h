// Test subscribers of the online service: a subscriber process (testing/subscriber) that sends
// the bytes it is given and reports the records it receives as bytes, and the byte layouts of the
// online protocol written out by hand, so that tests check the data server's messages against
// the protocol rather than against the code that produces them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testing/carrow_site.h"
#include "testing/child.h"

namespace online_testing {

using Bytes = std::vector<uint8_t>;

// A message body built field by field: integers little-endian, texts with their 0 byte.
class Body {
  public:
    Body& u8(uint32_t v) { return raw({static_cast<uint8_t>(v)}); }
    Body& u16(uint32_t v) { return raw({static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}); }
    Body& u32(uint32_t v) {
        return raw({static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                    static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)});
    }
    Body& text(const std::string& t) {
        bytes_.insert(bytes_.end(), t.begin(), t.end());
        bytes_.push_back(0);
        return *this;
    }
    // A UTF-16 text as "o": the unit 0xFFFE, the units (ASCII here), a 0 unit.
    Body& utext(const std::string& t) {
        u16(0xFFFE);
        for (char ch : t)
            u16(static_cast<uint8_t>(ch));
        return u16(0);
    }
    // A date-time as "2111111".
    Body& datetime(int year, int month, int day, int hour, int minute, int second, int hundredths) {
        return u16(year).u8(month).u8(day).u8(hour).u8(minute).u8(second).u8(hundredths);
    }
    Body& raw(const Bytes& b) {
        bytes_.insert(bytes_.end(), b.begin(), b.end());
        return *this;
    }
    const Bytes& bytes() const { return bytes_; }
    operator Bytes() const { return bytes_; }

  private:
    Bytes bytes_;
};

// Message codes (the protocol's numbers, written here on their own).
enum Code : uint16_t {
    OPEN = 0x8601,
    CLOSE = 0x8602,
    SCHEME = 0x8603,
    BEGIN = 0x860A,
    ADDROW = 0x860B,
    UPDATEROW = 0x860C,
    DELETEROW = 0x860D,
    SYNCHRONIZED = 0x8615,
    ERROR = 0x8616,
    REPLBEGIN = 0x8617,
    REPLEND = 0x8618,
    BEGINTRANS = 0x861E,
    COMMIT = 0x861F,
    ROLLBACK = 0x8620,
    ALERT = 0x8340,
};

// The body of OPEN: "41ccccc4".
Bytes open_body(uint32_t id, uint8_t mode, const std::string& table, const std::string& fields,
                const std::string& index, const std::string& lower, const std::string& upper,
                uint32_t options);
// A body holding only the connection id: CLOSE, SYNCHRONIZED, REPLBEGIN, REPLEND.
Bytes id_body(uint32_t id);
// BEGIN: "44c".
Bytes begin_body(uint32_t id, uint32_t columns, const std::string& format);
// ERROR: "4c".
Bytes error_body(uint32_t id, const std::string& text);
// Start of a row message: "44" connection id and record id; the values follow.
Body row(uint32_t id, uint32_t rec_id);

std::string hex(const Bytes& bytes);
Bytes unhex(const std::string& text);
// A message as one comparable line: its code's name and its body in hexadecimal.
std::string show(uint16_t code, const Bytes& body = {});

struct Received {
    std::string sender;
    uint16_t code = 0;
    int priority = 0;
    Bytes body;
    int64_t at_ns = 0;  // the subscriber's steady clock when the record reached it
    std::string line() const { return show(code, body); }
};

// A subscriber process logged in as login with service (its address is "login.service").
class Subscriber {
  public:
    Subscriber(carrow_testing::Site& site, const std::string& login, const std::string& service);
    // No process: the reports are read from reports (the reading end of a pipe that the caller
    // writes), for tests of the reading itself.
    explicit Subscriber(int reports);
    ~Subscriber();
    Subscriber(const Subscriber&) = delete;
    Subscriber& operator=(const Subscriber&) = delete;

    const std::string& address() const { return address_; }
    // Waits (the first time) until the process has logged in; false when it did not in time (what
    // it said instead is in notes()).
    // Subscribers started one after the other log in side by side until asked.
    bool ready(std::chrono::milliseconds limit = carrow_testing::kWait);

    void post(const std::string& to, uint16_t code, const Bytes& body = {});
    // Sends without waiting; the answer arrives in answers() as "ANSWER <code> <hex>" or
    // "FAILED <reason>".
    void request(const std::string& to, uint16_t code, const Bytes& body = {});
    // The callback stops taking records (a subscriber that stops reading), or goes on.
    void stall();
    void resume();
    // Ends the process at once, as a crash would.
    void kill();

    // Takes the reports that have come so far, without waiting for more.
    void drain();
    // Reads reports until pred holds or limit passes; false then.
    bool wait(const std::function<bool()>& pred,
              std::chrono::milliseconds limit = carrow_testing::kWait);
    bool wait_records(size_t n) {
        return wait([&] { return records_.size() >= n; });
    }
    bool wait_answers(size_t n) {
        return wait([&] { return answers_.size() >= n; });
    }

    const std::vector<Received>& records() const { return records_; }
    // The records as lines (show), from the first-th on.
    std::vector<std::string> lines(size_t first = 0) const;
    const std::vector<std::string>& answers() const { return answers_; }
    // What else the process said (its notifications as "NOTICE <code>", the messaging layer's
    // lines), since its start: clear() keeps them.
    const std::vector<std::string>& notes() const { return notes_; }
    void clear() {
        records_.clear();
        answers_.clear();
    }

  private:
    void take(const std::string& line);

    std::string address_;
    std::unique_ptr<carrow_testing::Child> child_;
    int ready_ = -1;  // -1 not yet known
    std::vector<Received> records_;
    std::vector<std::string> answers_;
    std::vector<std::string> notes_;
    int posted_ = 0;
};

}  // namespace online_testing
