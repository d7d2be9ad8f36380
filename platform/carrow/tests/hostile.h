// The fixture of the tests of Carrow against hostile clients: attackers, and peers written from
// the wire form alone, are raw NATS clients (the carrow_peer program in its --raw mode, no Carrow
// code) with a site login's rights; the test process is A@FIRM.main on a real nats-server, with a
// callback that records what it receives, can be held, and posts a burst on request, and a copy
// of what Carrow logs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/carrow/carrow.h"
#include "testing/carrow_recorder.h"
#include "testing/carrow_site.h"

namespace {

using namespace carrow_testing;

// Lines Carrow printed (its log).
class Log {
  public:
    static Log& get() {
        static Log log;
        return log;
    }
    static void print(const char* text) { get().add(text); }
    void add(const std::string& text) {
        std::lock_guard lock(mu_);
        text_ += text;
    }
    void reset() {
        std::lock_guard lock(mu_);
        text_.clear();
    }
    std::string text() {
        std::lock_guard lock(mu_);
        return text_;
    }
    bool wait_for(const std::string& part) {
        return wait_until([&] { return text().find(part) != std::string::npos; });
    }

  private:
    std::mutex mu_;
    std::string text_;
};

// The callback blocks on a record "hold" until released, so that records pile up behind it.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = true;
    unsigned releases = 0;  // a release lets through whoever waits, even if the gate closes at once
    std::atomic<bool> held{false};

    void close() {
        std::lock_guard lock(mu);
        open = false;
        held = false;
    }
    void release() {
        std::lock_guard lock(mu);
        open = true;
        ++releases;
        cv.notify_all();
    }
    void pass() {
        std::unique_lock lock(mu);
        held = true;
        const unsigned at = releases;
        cv.wait(lock, [this, at] { return open || releases != at; });
    }
} gate;

// A record "burst-to ADDRESS" makes the callback post kPeerBurst records "r<i>" to ADDRESS.
constexpr int kPeerBurst = 1000;

std::atomic<int> big_records{0};
std::atomic<long long> big_bytes{0};  // their bodies

inline uint32_t on_message(CommServMsg* msg, CommServMsg* reply) {
    if (msg == nullptr) return COMMSERV_HANDLED;
    if (msg->bodyLength > 1024 * 1024) {
        big_bytes += msg->bodyLength;
        ++big_records;  // not recorded: too large to keep
        return COMMSERV_HANDLED;
    }
    Seen seen = describe(msg, reply);
    Recorder::get().add(seen);
    if (seen.text == "hold") gate.pass();
    // "post-then-hold ADDRESS": posts "early" to ADDRESS, then waits at the gate;
    // "post-send-then-hold ADDRESS" sends the post before it waits.
    for (const std::string how : {"post-then-hold ", "post-send-then-hold "}) {
        if (!seen.text.starts_with(how)) continue;
        CarrowRecord r;
        CommServSetMsgToAddress(&r.msg, seen.text.substr(how.size()).c_str());
        CommServMsgCompose(&r.msg, "c", "early");
        CommServPostMsg(&r.msg);
        if (how == "post-send-then-hold ") CommServSendPosted();
        gate.pass();
    }
    if (seen.text.rfind("burst-to ", 0) == 0) {
        for (int i = 0; i < kPeerBurst; ++i) {
            CarrowRecord r;
            CommServSetMsgToAddress(&r.msg, seen.text.substr(9).c_str());
            CommServMsgCompose(&r.msg, "c", ("r" + std::to_string(i)).c_str());
            CommServPostMsg(&r.msg);
        }
    }
    if (reply != nullptr) CommServMsgCompose(reply, "c", ("ok:" + seen.text).c_str());
    return COMMSERV_HANDLED;
}

inline std::string hex(const std::string& bytes) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
    return out;
}

// A record payload written by hand: version, flags, class, priority, code, send id, then the
// optional fields as given in extra, then the text with its final 0 byte (a "c" body).
inline std::string payload(uint8_t cls, uint16_t code, uint32_t send_id, const std::string& text,
                           uint8_t flags = 0, const std::string& extra = "", uint8_t version = 1) {
    std::string p;
    p += static_cast<char>(version);
    p += static_cast<char>(flags);
    p += static_cast<char>(cls);
    p += '\0';
    p += static_cast<char>(code & 0xFF);
    p += static_cast<char>(code >> 8);
    for (int i = 0; i < 4; ++i)
        p += static_cast<char>((send_id >> (8 * i)) & 0xFF);
    p += extra;
    p += text;
    p += '\0';
    return p;
}

// A bundle of record payloads.
inline std::string bundle(const std::vector<std::string>& records) {
    std::string b(1, '\x80');
    b += static_cast<char>(records.size() & 0xFF);
    b += static_cast<char>(records.size() >> 8);
    for (const std::string& r : records) {
        b += static_cast<char>(r.size() & 0xFF);
        b += static_cast<char>(r.size() >> 8);
        b += r;
    }
    return b;
}

inline std::string unhex(const std::string& text) {
    std::string out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::string field(const std::string& text) {
    std::string f;
    f += static_cast<char>(text.size() & 0xFF);
    f += static_cast<char>(text.size() >> 8);
    return f + text;
}

// A thread of this process that posts records "p<n>" to B@FIRM.x every half millisecond, never
// pausing, while its connection is cut (cut) and comes back, and what B, a raw client subscribed
// to cwp.A@FIRM.main and cw.B@FIRM.x.A@FIRM.main, received meanwhile.
class CutPoster {
  public:
    explicit CutPoster(Child& b) : b_(b), thread_([this] { post(); }) {}
    ~CutPoster() { stop(); }
    CutPoster(const CutPoster&) = delete;
    CutPoster& operator=(const CutPoster&) = delete;

    // Takes B's lines until a record posted from now on (20 on) has come; false when none came.
    bool flowing() { return until_record(next_ + 20); }
    // A cut was made: the records numbered from now on were posted after it.
    void cut() { cut_at_.push_back(next_); }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // B saw each cut's goodbye before every record posted after the cut, the records in posting
    // order, and no heartbeat that A sent while away: at most one, sent just before the cut, comes
    // after B's last record before the goodbye (records and heartbeats in flight at a cut may be
    // lost, as on any lost connection: the goodbye tells B so).
    void check() const {
        int goodbyes = 0, last = -1, heartbeats = 0;
        for (int item : seen_) {
            if (item == kGoodbye) {
                EXPECT_LE(heartbeats, 1)
                    << "heartbeats sent while away came before goodbye " << goodbyes;
                ++goodbyes;
            } else if (item == kHeartbeat) {
                ++heartbeats;
            } else {
                EXPECT_GT(item, last) << "out of posting order";
                if (goodbyes < static_cast<int>(cut_at_.size())) {
                    EXPECT_LT(item, cut_at_[static_cast<size_t>(goodbyes)])
                        << "a record posted after cut " << goodbyes << " came before its goodbye";
                }
                last = item;
                heartbeats = 0;
            }
        }
        EXPECT_EQ(goodbyes, static_cast<int>(cut_at_.size()));
    }

  private:
    void post() {
        while (!stop_) {
            CarrowRecord r;
            CommServSetMsgToAddress(&r.msg, "B@FIRM.x");
            const std::string body = "p" + std::to_string(next_++);
            CommServSetMsgBody(&r.msg, body.data(), static_cast<uint32_t>(body.size()));
            EXPECT_EQ(CommServPostMsg(&r.msg), 1) << CommServGetLastError();
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    }
    // Takes B's lines until a record numbered at least from has come.
    bool until_record(int from) {
        const std::string records = "MSG cw.B@FIRM.x.A@FIRM.main - ";
        const std::string presence = "MSG cwp.A@FIRM.main - ";
        for (std::string line = b_.line(); !line.empty(); line = b_.line()) {
            const std::string bytes = unhex(line.substr(line.rfind(' ') + 1));
            if (line.starts_with(presence)) {
                if (bytes.starts_with("B ")) seen_.push_back(kGoodbye);
                if (bytes.starts_with("H ")) seen_.push_back(kHeartbeat);
            } else if (line.starts_with(records) && bytes.size() > 11) {
                seen_.push_back(std::stoi(bytes.substr(11)));
                if (seen_.back() >= from) return true;
            }
        }
        return false;
    }

    // What B received, in order: a record's number, or kGoodbye, or kHeartbeat.
    static constexpr int kGoodbye = -1, kHeartbeat = -2;
    Child& b_;
    std::atomic<int> next_{0};  // the number of the next record posted
    std::atomic<bool> stop_{false};
    std::vector<int> seen_;
    std::vector<int> cut_at_;  // the first record numbered after each cut
    std::thread thread_;
};

const std::string kToA = "cw.A@FIRM.main.B@FIRM.x";
const std::string kToken(32, 'a');
const std::string kInstance(16, 'b');

class CarrowHostile : public ::testing::Test {
  protected:
    void SetUp() override {
        Recorder::get().reset();
        Log::get().reset();
        gate.release();
        big_records = 0;
        big_bytes = 0;
        CommServRegisterPrintCallback(Log::print);
    }
    void TearDown() override {
        gate.release();
        CommServClose();
        CommServRegisterPrintCallback(nullptr);
    }

    void login(Site& site) {
        ASSERT_EQ(CommServOpenPath(site.ini().c_str()), 1) << CommServGetLastError();
        ASSERT_EQ(CommServIdentify("A@FIRM", Site::password("A@FIRM").c_str(), ""), 1)
            << CommServGetLastError();
        ASSERT_EQ(CommServRegisterCallback("main", on_message), 1) << CommServGetLastError();
    }

    // The attacker B@FIRM, taking commands.
    static std::unique_ptr<Child> attacker(Site& site) {
        auto b = site.raw("B@FIRM", {"cmd"});
        EXPECT_EQ(b->expect("READY"), "READY");
        return b;
    }

    static void command(Child& b, const std::string& line,
                        std::chrono::milliseconds limit = kWait) {
        b.send(line);
        ASSERT_EQ(b.expect("DONE", limit), "DONE") << line;
    }

    static bool seen_text(const std::string& text) {
        for (const Seen& s : Recorder::get().seen()) {
            if (s.text == text) return true;
        }
        return false;
    }

    // Posts a marker from B and waits for it: whatever B sent before it has been handled.
    static void marker(Child& b, const std::string& text) {
        command(b, "pub " + kToA + " - " + hex(payload(0xFF, 0, 0, text)));
        ASSERT_TRUE(Recorder::get().wait_for([&](const Seen& s) { return s.text == text; }))
            << text;
    }
    // Runs a command whose outcome B may see before the command's DONE (what A sends in answer
    // can overtake the flush that ends the command): gives each other line to seen, until DONE
    // came and seen returned true. False when a line did not come in time.
    static bool command_until(Child& b, const std::string& line,
                              const std::function<bool(const std::string&)>& seen) {
        b.send(line);
        bool done = false, outcome = false;
        while (!done || !outcome) {
            const std::string l = b.line();
            if (l.empty()) return false;
            if (l == "DONE") {
                done = true;
            } else if (!outcome) {
                outcome = seen(l);
            }
        }
        return true;
    }
    // Has A (on a record on subject to_a) post its burst of kPeerBurst records to address, to which
    // B subscribed, and takes it: the records in order, the messages that carried them and how many
    // of those were bundles. The burst may begin before the command's DONE. False when it did not
    // arrive whole.
    static bool burst(Child& b, const std::string& to_a, const std::string& address,
               std::vector<std::string>* records, int* messages, int* bundles) {
        records->clear();
        *messages = *bundles = 0;
        const std::string prefix = "MSG cw." + address + ".A@FIRM.main - ";
        return command_until(
            b, "pub " + to_a + " - " + hex(payload(0xFF, 0, 0, "burst-to " + address)),
            [&](const std::string& line) {
                if (!line.starts_with(prefix)) return false;
                const std::string bytes = unhex(line.substr(line.rfind(' ') + 1));
                ++*messages;
                if (bytes.empty() || bytes[0] != '\x80') {
                    records->push_back(bytes);
                } else {
                    // marker 0x80, u16 count, then each record after its u16 length
                    ++*bundles;
                    auto u16 = [&](size_t at) {
                        return static_cast<size_t>(static_cast<uint8_t>(bytes.at(at)) |
                                                   static_cast<uint8_t>(bytes.at(at + 1)) << 8);
                    };
                    size_t at = 3;
                    for (size_t n = u16(1); n > 0; --n) {
                        const size_t length = u16(at);
                        records->push_back(bytes.substr(at + 2, length));
                        at += 2 + length;
                    }
                    EXPECT_EQ(at, bytes.size());
                }
                return records->size() >= static_cast<size_t>(kPeerBurst);
            });
    }
    // B's first record to A, which follows B from then on: returns once B (subscribed to
    // cwq.B@FIRM) has A's presence query, which comes after A's subscription to B's presence.
    static void first_record(Child& b, const std::string& text) {
        ASSERT_TRUE(command_until(b, "pub " + kToA + " - " + hex(payload(0xFF, 0, 0, text)),
                                  [](const std::string& l) {
                                      return l.starts_with("MSG cwq.B@FIRM");
                                  }))
            << "no presence query after " << text;
        ASSERT_TRUE(Recorder::get().wait_for([&](const Seen& s) { return s.text == text; }))
            << text;
    }
};

}  // namespace
