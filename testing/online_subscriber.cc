/*
 * Builds the bytes of protocol messages and drives a child process by text lines: commands go to
 * its input, its reports come back one to a line. ready(), wait() and drain() pass the lines they
 * read to take(), which sorts them into records, answers, notes and a count of finished posts, so
 * waiting for one kind loses none of the others. post() and request() wait for the login first.
 * Bodies travel as hexadecimal both ways, with "-" for an empty one.
 */
#include "testing/online_subscriber.h"

#include <cstdio>
#include <sstream>

namespace online_testing {

Bytes open_body(uint32_t id, uint8_t mode, const std::string& table, const std::string& fields,
                const std::string& index, const std::string& lower, const std::string& upper,
                uint32_t options) {
    // The chain works on a temporary Body; the conversion to Bytes copies it out before it dies.
    // An empty text still takes its 0 byte, so the shortest body has 4 + 1 + 5 + 4 = 14 bytes.
    return Body().u32(id).u8(mode).text(table).text(fields).text(index).text(lower).text(upper).u32(
        options);
}

Bytes id_body(uint32_t id) {
    return Body().u32(id);
}

Bytes begin_body(uint32_t id, uint32_t columns, const std::string& format) {
    return Body().u32(id).u32(columns).text(format);
}

Bytes error_body(uint32_t id, const std::string& text) {
    return Body().u32(id).text(text);
}

// Returned as a Body, not as Bytes, so that the caller can go on appending the values.
Body row(uint32_t id, uint32_t rec_id) {
    Body b;
    b.u32(id).u32(rec_id);
    return b;
}

std::string hex(const Bytes& bytes) {
    std::string out;
    char two[3];
    for (uint8_t b : bytes) {
        snprintf(two, sizeof two, "%02x", b);
        out += two;
    }
    return out;
}

Bytes unhex(const std::string& text) {
    Bytes out;
    if (text == "-") return out;
    // Takes whole pairs only: "0a1" gives the one byte 0a. A pair that does not start with a
    // hexadecimal digit makes stoul throw.
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

// id_body(1) under SYNCHRONIZED gives "SYNCHRONIZED 01000000"; a code without a case, such as
// OPEN, shows as its digits, "8601".
std::string show(uint16_t code, const Bytes& body) {
    const char* name = nullptr;
    switch (code) {
        case BEGIN: name = "BEGIN"; break;
        case ADDROW: name = "ADDROW"; break;
        case UPDATEROW: name = "UPDATEROW"; break;
        case DELETEROW: name = "DELETEROW"; break;
        case SYNCHRONIZED: name = "SYNCHRONIZED"; break;
        case ERROR: name = "ERROR"; break;
        case REPLBEGIN: name = "REPLBEGIN"; break;
        case REPLEND: name = "REPLEND"; break;
        case BEGINTRANS: name = "BEGINTRANS"; break;
        case COMMIT: name = "COMMIT"; break;
        case ROLLBACK: name = "ROLLBACK"; break;
        case ALERT: name = "ALERT"; break;
        default: break;
    }
    char code_text[16];
    snprintf(code_text, sizeof code_text, "%04x", code);
    return std::string(name != nullptr ? name : code_text) + (body.empty() ? "" : " " + hex(body));
}

Subscriber::Subscriber(carrow_testing::Site& site, const std::string& login,
                       const std::string& service)
    : address_(login + "." + service) {
    child_ = std::make_unique<carrow_testing::Child>(std::vector<std::string>{
        ONLINE_SUBSCRIBER, site.ini(), login, carrow_testing::Site::password(login), service});
}

Subscriber::Subscriber(int reports) : child_(std::make_unique<carrow_testing::Child>(reports)) {}

bool Subscriber::ready(std::chrono::milliseconds limit) {
    // What comes instead (a refused login, the messaging layer's lines) is kept in notes().
    const auto end = std::chrono::steady_clock::now() + limit;
    // Only this function sets ready_, and take() drops a READY line, so call it before wait() or
    // drain() when the login matters.
    while (ready_ < 0 && std::chrono::steady_clock::now() < end) {
        const std::string l = child_->line(std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now()));
        if (l.empty()) break;
        if (l == "READY") ready_ = 1;
        take(l);
    }
    // A failure is final: later calls return false at once, even if READY comes afterwards.
    if (ready_ < 0) ready_ = 0;
    return ready_ == 1;
}

Subscriber::~Subscriber() {
    if (child_ != nullptr && child_->pid() > 0) {
        child_->send("quit");
        child_->close_input();
        (void)child_->wait_exit();
    }
}

void Subscriber::post(const std::string& to, uint16_t code, const Bytes& body) {
    (void)ready();
    char line[32];
    snprintf(line, sizeof line, " %04x ", code);
    // Closing connection 1 at A.ds sends "post A.ds 8602 01000000".
    child_->send("post " + to + line + (body.empty() ? "-" : hex(body)));
    // The report of the post comes before anything received after it.
    (void)wait([&] { return posted_ > 0; });
    // Uses up this post's report. After a wait that timed out the count is -1: the late report
    // brings it to 0, and only the next post's own report makes it 1.
    --posted_;
}

void Subscriber::request(const std::string& to, uint16_t code, const Bytes& body) {
    (void)ready();
    char line[32];
    snprintf(line, sizeof line, " %04x ", code);
    child_->send("request " + to + line + (body.empty() ? "-" : hex(body)));
}

void Subscriber::stall() {
    child_->send("stall");
}

void Subscriber::resume() {
    child_->send("resume");
}

void Subscriber::kill() {
    child_->kill_hard();
}

void Subscriber::take(const std::string& line) {
    std::istringstream in(line);
    std::string word;
    in >> word;
    if (word == "RECV") {
        Received r;
        std::string code, body;
        in >> r.sender >> code >> r.priority >> body >> r.at_ns;
        // The code comes as bare hexadecimal digits: "860b" becomes 0x860B, ADDROW.
        r.code = static_cast<uint16_t>(std::stoul(code, nullptr, 16));
        r.body = unhex(body);
        records_.push_back(std::move(r));
    } else if (word == "ANSWER" || word == "FAILED") {
        answers_.push_back(line);
    } else if (word == "POSTED") {
        ++posted_;
    } else if (word != "READY") {
        notes_.push_back(line);
    }
}

void Subscriber::drain() {
    // The first line may take a pause to come; after it only the lines already there are taken.
    // Waiting for a pause after each line held the reader as long as the lines kept coming, and
    // a reader shared by several subscribers left the others' pipes full: they stopped taking
    // records, and their arrivals came seconds late.
    constexpr std::chrono::milliseconds kPause(10);
    for (std::string l = child_->line(kPause); !l.empty();
         l = child_->line(std::chrono::milliseconds(0)))
        take(l);
}

bool Subscriber::wait(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the clock, so reports already taken satisfy it even with a
    // limit of 0.
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        // Reading in short slices lets the limit be checked while nothing comes; with 250 ms and a
        // silent process, false comes after about 300 ms.
        std::string l = child_->line(std::chrono::milliseconds(100));
        if (!l.empty()) take(l);
    }
    return true;
}

std::vector<std::string> Subscriber::lines(size_t first) const {
    std::vector<std::string> out;
    // Positions count from the last clear(); a first past the end gives no lines.
    for (size_t i = first; i < records_.size(); ++i)
        out.push_back(records_[i].line());
    return out;
}

}  // namespace online_testing
