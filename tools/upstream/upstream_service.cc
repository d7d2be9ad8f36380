/*
 * Runs the upstream tool as a service: it fills its tables, publishes changes to a list of
 * addresses and steers how requests for replication are answered. Open prepares the tables, script
 * and addresses in a fixed order; afterwards idle calls drive the work, first answering held
 * requests and then publishing what is due. PreFilter sees incoming requests first, adds the
 * requester to the addresses and either answers, queues or passes the request on. Commands change
 * the same settings and address list while the service runs, so their effect shows at the next
 * request or idle call.
 */
#include "tools/upstream/upstream_service.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "common/ini.h"
#include "common/log.h"
#include "common/msg_holder.h"
#include "common/text.h"
#include "server/ds/table_list.h"
#include "server/repl/repl.h"
#include "server/repl/repl_own_outputs.h"
#include "server/repl/repl_proto.h"
#include "tools/upstream/upstream_gen.h"
#include "tools/upstream/upstream_publish.h"
#include "tools/upstream/upstream_record.h"

namespace {

// Idle calls while publishing at a rate or holding requests.
constexpr int kRatePingMs = 20;
// The longest a request is held for another one.
constexpr int64_t kHoldMaxMs = 30'000;

// A steady clock, so setting the system time neither releases held requests early nor disturbs the
// publishing rate. Only differences between two values mean anything.
int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The answer must outlive the local string it was built in, so a copy is returned.
char* reply(const std::string& text) {
    return text_dup(text.c_str());
}

// The first word of text and the rest after blanks.
std::pair<std::string, std::string> first_word(const char* text) {
    // "  rate  2.5" gives "rate" and "2.5". Blank text gives two empty strings, and blanks at the
    // end of the rest are kept.
    std::string t = text;
    const size_t start = t.find_first_not_of(" \t");
    if (start == std::string::npos) return {};
    const size_t end = t.find_first_of(" \t", start);
    if (end == std::string::npos) return {t.substr(start), ""};
    const size_t rest = t.find_first_not_of(" \t", end);
    return {t.substr(start, end - start), rest == std::string::npos ? "" : t.substr(rest)};
}

std::string hex32(uint32_t value) {
    char text[16];
    snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

// The inputs and next revisions of a REPLS_START (" Quote@1 Trade@1"), or what cannot be read.
std::string request_text(const CommServMsg* msg, uint32_t* retry) {
    // Parses a copy, so the reading leaves the received message as it is for the code that answers
    // it.
    CoreMsg request(msg->code, msg->priority);
    repl_start_head head{};
    *retry = 0;
    if (msg_set_body(request.get(), msg->body, msg->bodyLength) != CORE_OK ||
        repl_parse_start_head(request.get(), &head) != CORE_OK)
        return " (unreadable)";
    *retry = head.retry;
    std::string out;
    CoreMsg sub;
    // Runs until no further sub-message can be taken out. An input that cannot be read ends the
    // list, but those before it are still shown.
    while (msg_compound_get(request.get(), sub.get()) == CORE_OK) {
        repl_start_input input{};
        if (repl_parse_start_input(sub.get(), &input) != CORE_OK) return out + " (unreadable)";
        out += std::string(" ") + input.name + "@" + std::to_string(input.next_rev);
    }
    return out;
}

// The service whose "check" endpoint is open, for its callback.
UpstreamService* check_owner = nullptr;

}  // namespace

// The generator is seeded from the member, because the parameter has already been moved from. The
// same seed gives the same sequence of draws.
UpstreamService::UpstreamService(upstream_settings settings)
    : settings_(std::move(settings)), rng_(settings_.seed) {
    // Publishing at a rate and releasing held requests both happen on idle calls, so these
    // settings need them at a short interval.
    if (settings_.rate > 0 || settings_.hold > 0 || settings_.delay > 0) SetPing(kRatePingMs);
}

// Returns false in every case, so that a failing step can report and leave with one return
// statement.
bool UpstreamService::Fail(const std::string& text) {
    log_printf("upstream: %s\n", text.c_str());
    fprintf(stderr, "upstream: %s\n", text.c_str());
    return false;
}

bool UpstreamService::Open() {
    char mode[32] = "";
    (void)ini_get_string(mode, sizeof mode, "repl", "mode", "");
    // Checked before anything is opened or installed, so a wrong mode leaves nothing to undo.
    if (strcmp(mode, "master") != 0)
        return Fail(std::string("[repl] mode must be \"master\" (it is \"") + mode + "\")");
    // The engine's replication server answers from these tables: one output per table, named
    // like it, for every requester.
    repl_own_outputs_install({});
    if (!QService::Open()) return false;
    if (core_result rc = upstream_record_open(settings_.record); rc != CORE_OK) {
        char text[256];
        err_text(text, sizeof text, rc);
        return Fail("cannot open the record file '" + settings_.record + "': " + text);
    }
    if (!settings_.load.empty()) {
        (void)table_list_deinit();
        // The import runs in a transaction of its own, with the table list taken down before it
        // and built again after it whether or not it succeeded. A failure to rebuild the list
        // replaces the import's own result.
        repl_begintrans(REPL_TBL);
        core_result rc = repl_import(settings_.load.c_str(), nullptr, "");
        if (rc == CORE_OK)
            repl_commit(REPL_TBL);
        else
            repl_rollback(REPL_TBL);
        if (core_result init = table_list_init(); init != CORE_OK) rc = init;
        if (rc != CORE_OK) {
            char text[256];
            err_text(text, sizeof text, rc);
            return Fail("cannot load '" + settings_.load + "': " + text);
        }
        log_printf("upstream: loaded '%s'\n", settings_.load.c_str());
    }
    const upstream_counts counts{settings_.issues, settings_.quotes, settings_.trades,
                                 settings_.firms, settings_.assets};
    // Comes after the load, so generated rows are added to the loaded ones and take the ids that
    // follow.
    if (core_result rc = upstream_generate(counts, settings_.seed); rc != CORE_OK) {
        char text[256];
        err_text(text, sizeof text, rc);
        return Fail(std::string("cannot generate the rows: ") + text);
    }
    if (!settings_.script.empty()) {
        std::ifstream in(settings_.script);
        if (!in) return Fail("cannot read the script '" + settings_.script + "'");
        std::string line;
        // The whole script is parsed before anything is published, so a mistake in a late line
        // stops the start instead of a half-sent script. Blank lines and lines beginning with #
        // are skipped but still counted, which keeps the reported number that of the file.
        for (int number = 1; std::getline(in, line); ++number) {
            const size_t start = line.find_first_not_of(" \t\r");
            if (start == std::string::npos || line[start] == '#') continue;
            upstream_publication publication;
            std::string error;
            if (upstream_parse(line, &publication, &error) != CORE_OK) {
                return Fail("script '" + settings_.script + "' line " + std::to_string(number) +
                            ": " + error);
            }
            // The form setting can only turn grouping on; a line that asks for a group stays one
            // in either form.
            publication.group = publication.group || settings_.form == upstream_form::group;
            script_.push_back(std::move(publication));
        }
    }
    if (settings_.life != 0) repl_set_life(settings_.life);
    for (const std::string& address : settings_.to)
        AddTarget(address);
    if (!OpenCheck()) return false;
    log_printf("upstream: ready\n");
    return true;
}

bool UpstreamService::OpenCheck() {
    // Set before the callback is registered, because the callback is static and finds the object
    // only through this pointer.
    check_owner = this;
    // The steps depend on each other in this order, and the first one that fails skips the rest.
    if (!check_.open(IniPath()) ||
        !check_.identify(login_.NAME, login_.PASSWORD, login_.EXTRAPASSWORD) ||
        !check_.register_callback("check", &UpstreamService::CheckCallback)) {
        return Fail(std::string("cannot open the service \"check\": ") + CommServGetLastError());
    }
    log_printf("upstream: central node as '%s.%s' and '%s.check'\n", login_.NAME,
               GetServiceName(), login_.NAME);
    return true;
}

// Reports the message as handled even when it is skipped. A null msg is an idle call.
uint32_t UpstreamService::CheckCallback(CommServMsg* msg, CommServMsg* reply) {
    // Idle calls and the endpoint's own notifications are nobody's records.
    if (msg != nullptr && msg->msgClass != COMMSERV_CLASS_SYSTEM && check_owner != nullptr)
        check_owner->Central("check", msg, reply);
    return COMMSERV_HANDLED;
}

void UpstreamService::Central(const char* service, CommServMsg* msg, CommServMsg* reply) {
    const CentralRecord r = central_.Handle(service, *msg, reply);
    log_printf("upstream: central: %s 0x%04X %s from '%s': %s\n", r.to.c_str(), r.code,
               r.name.empty() ? "-" : r.name.c_str(), r.from.c_str(), r.verdict.c_str());
}

void UpstreamService::Close() {
    // The endpoint closes before its owner pointer is cleared, and the own outputs go last, after
    // the base service, the reverse of the order in which Open set them up.
    check_.close();
    check_owner = nullptr;
    upstream_record_close();
    QService::Close();
    repl_own_outputs_uninstall();
}

void UpstreamService::AddTarget(const std::string& address) {
    // known_ rejects duplicates while targets_ keeps the order of arrival. A requester that asks
    // again is therefore neither published to twice nor logged again.
    if (address.empty() || !known_.insert(address).second) return;
    targets_.push_back(address);
    log_printf("upstream: publishing to '%s'\n", address.c_str());
}

std::vector<std::string> UpstreamService::Targets() const {
    return targets_;
}

// True means the message is dealt with here; false leaves it to the normal handling. Messages for
// the central role are taken out first, then only ordinary REPLS_START messages are looked at.
bool UpstreamService::PreFilter(CommServMsg* msg, CommServMsg* reply) {
    if (CentralRole::Claims(*msg)) {
        Central(GetServiceName(), msg, reply);
        return true;
    }
    if (msg->code != REPLS_START || msg->msgClass != COMMSERV_CLASS_ORDINARY) return false;
    // The second address, when filled, names the real requester and wins over the plain one;
    // AnswerHere makes the same choice.
    const char* requester = msg->secondAddress != nullptr && msg->secondAddress[0] != '\0'
                                ? msg->secondAddress
                                : msg->address;
    if (requester == nullptr) return false;
    AddTarget(requester);
    uint32_t retry = 0;
    const std::string inputs = request_text(msg, &retry);
    log_printf("upstream: REPLS_START from '%s' retry %u:%s\n", requester, retry, inputs.c_str());
    if (AnswerHere(msg)) return true;
    // With no hold or delay set the request goes straight on, but only while the queue is empty;
    // otherwise it would overtake requests that came earlier.
    if (settings_.hold == 0 && settings_.delay == 0 && held_.empty()) return false;
    Hold(msg);
    // Called at once, since the new request may have released an older one or be due itself.
    AnswerHeld();
    return true;
}

void UpstreamService::Hold(const CommServMsg* msg) {
    const int64_t now = now_ms();
    // Runs before the new request is queued, so only earlier ones are released by it. With hold 1,
    // a request at 0 ms is due at 30000; another at 500 ms makes it due at 500, and with no delay
    // both are answered then, oldest first.
    for (HeldRequest& h : held_) {
        if (h.until_next) h.due_ms = std::min(h.due_ms, now);
    }
    HeldRequest h{CoreMsg(msg->code, msg->priority), now, now + settings_.delay, false};
    // Each held request uses up one of the count, and its limit replaces the delay.
    if (settings_.hold > 0) {
        --settings_.hold;
        h.until_next = true;
        h.due_ms = now + kHoldMaxMs;
    }
    // Address and origin are both copied, because the message is answered after the received one
    // is gone.
    core_result rc = h.request.set_address(msg->address);
    if (rc == CORE_OK) rc = msg_set_origin(h.request.get(), msg->secondAddress);
    if (rc == CORE_OK) rc = msg_set_body(h.request.get(), msg->body, msg->bodyLength);
    if (rc != CORE_OK) {
        log_printf("upstream: cannot hold a REPLS_START\n");
        return;
    }
    held_.push_back(std::move(h));
}

void UpstreamService::AnswerHeld() {
    const int64_t now = now_ms();
    // Only the front is tested: a request that is already due still waits behind an older one that
    // is not, which keeps the answers in order of arrival.
    while (!held_.empty() && held_.front().due_ms <= now) {
        // Taken off the queue before it is answered, so it cannot be answered a second time.
        HeldRequest h = std::move(held_.front());
        held_.pop_front();
        const char* origin = h.request->origin;
        log_printf("upstream: answering the REPLS_START from '%s' held %d ms\n",
                   origin != nullptr && origin[0] != '\0' ? origin : h.request->address,
                   static_cast<int>(now - h.arrived_ms));
        (void)repl_on_message(h.request.get());
    }
}

// True when the request was refused here. It expects the caller to have made sure that a requester
// address exists.
bool UpstreamService::AnswerHere(CommServMsg* msg) {
    const char* requester = msg->secondAddress != nullptr && msg->secondAddress[0] != '\0'
                                ? msg->secondAddress
                                : msg->address;
    // The first busy_after requests skip the busy answer, then the next busy ones get it. With 1
    // and 2, the first request passes, the second and third are refused and the fourth passes
    // again.
    if (settings_.busy_after > 0) {
        --settings_.busy_after;
    } else if (settings_.busy > 0) {
        --settings_.busy;
        Answer(requester, REPLC_SERVER_BUSY, nullptr);
        return true;
    }
    // 0 switches the version test off. A request whose head cannot be read, or that already has
    // the set version, is left to the normal path.
    if (settings_.version == 0) return false;
    CoreMsg request(msg->code, msg->priority);
    repl_start_head head{};
    if (msg_set_body(request.get(), msg->body, msg->bodyLength) != CORE_OK ||
        repl_parse_start_head(request.get(), &head) != CORE_OK || head.version == settings_.version)
        return false;
    Answer(requester, REPLC_WRONG_VERSION, &settings_.version);
    return true;
}

void UpstreamService::Answer(const char* to, uint16_t code, const uint32_t* value) {
    CoreMsg answer(code, REPL_ANSWER_PRIORITY);
    core_result rc = answer.set_address(to);
    // A null value sends the code with no body, as the busy answer does.
    if (rc == CORE_OK && value != nullptr) rc = repl_compose_value(answer.get(), *value);
    if (rc == CORE_OK) rc = repl_send_msg(answer.get());
    log_printf("upstream: answered REPLS_START from '%s' with %s%s\n", to,
               code == REPLC_SERVER_BUSY ? "REPLC_SERVER_BUSY" : "REPLC_WRONG_VERSION",
               rc == CORE_OK ? "" : " (not sent)");
}

void UpstreamService::OnCoreMsg(COREMSG* msg) {
    // What was recorded ends here; the base class sees only the other codes.
    if (upstream_record(msg) == 0) QService::OnCoreMsg(msg);
}

// Returns false only when there is nothing left to publish. A failed publication is logged and
// still returns true, so it counts as done and is not tried again.
bool UpstreamService::PublishNext() {
    uint32_t rev = 0;
    std::string error;
    core_result rc = CORE_OK;
    // The position moves on before the result is known, which is what lets the loop in PublishDue
    // end even if every line fails.
    if (script_next_ < script_.size()) {
        rc = upstream_publish(script_[script_next_++], targets_, &rev, &error);
    } else if (settings_.rate > 0 && settings_.script.empty()) {
        // Kept outside the lambda, because the reference it returns has to stay valid until the
        // next draw. Random changes need a rate and no script, so a finished script is not
        // followed by random ones.
        upstream_change drawn;
        rc = upstream_publish_drawn(
            settings_.changes, settings_.form == upstream_form::group,
            [&](size_t) -> const upstream_change& {
                drawn = upstream_random_change(settings_.seed, rng_);
                return drawn;
            },
            targets_, &rev, &error);
    } else {
        return false;
    }
    if (rc != CORE_OK) log_printf("upstream: publication not sent: %s\n", error.c_str());
    return true;
}

uint32_t UpstreamService::OnMessage(CommServMsg* msg, CommServMsg* reply) {
    const uint32_t result = QService::OnMessage(msg, reply);
    // A null message is an idle call, the only moment at which publications fall due.
    if (msg == nullptr) {
        AnswerHeld();
        PublishDue();
    }
    return result;
}

void UpstreamService::PublishDue() {
    // Without an address nothing is used up: the script keeps its place and the clock of the rate
    // does not start.
    if (targets_.empty()) return;
    if (settings_.rate <= 0) {
        // A script without rate goes out at once.
        while (PublishNext()) {
        }
        return;
    }
    const int64_t now = now_ms();
    if (rate_start_ms_ < 0) rate_start_ms_ = now;
    // The added 1 makes the first publication due at once. At rate 2, after 1200 ms, floor(2.4) +
    // 1 = 3 are due in total.
    const auto due = static_cast<uint64_t>(std::floor(static_cast<double>(now - rate_start_ms_) *
                                                      settings_.rate / 1000.0)) +
                     1;
    // Sends as many as are missing, so a late idle call catches up in one go. The end of the
    // script stops the loop without counting further.
    while (published_ < due && PublishNext())
        ++published_;
}

std::string UpstreamService::Status() {
    std::string out;
    for (uint32_t i = 0; i < repl_table_count(); ++i) {
        REPLTBL* t = repl_table_at(i);
        // A next revision of 1 or less means that the table has had no change yet, so it is left
        // out.
        if (repl_next_rev(t) <= 1) continue;
        uint32_t crc = 0;
        (void)upstream_table_crc(t, &crc);
        out += std::string(out.empty() ? "" : "; ") + repl_table_desc(t)->name +
               " next_id=" + std::to_string(repl_next_id(t)) +
               " next_rev=" + std::to_string(repl_next_rev(t)) + " crc=" + hex32(crc);
    }
    out += std::string(out.empty() ? "" : "; ") + "targets=" + std::to_string(targets_.size());
    return out;
}

char* UpstreamService::ExecCommand(const char* text, const char* sender) {
    auto [word, rest] = first_word(text);
    static const char* const kPublish[] = {"group", "add", "update", "delete", "remove", "skip"};
    bool publication = false;
    for (const char* w : kPublish)
        publication = publication || word == w;
    const bool setting = word == "life" || word == "version" || word == "busy" ||
                         word == "hold" || word == "delay";
    const bool mine = publication || setting || word == "status" || word == "crc" || word == "to" ||
                      word == "rate";
    // Other commands go to the base class before the permission test here, which covers only this
    // tool's own.
    if (!mine) return QService::ExecCommand(text, sender);
    // A command without a sender comes from the console and needs no group membership.
    const bool console = sender == nullptr || sender[0] == '\0';
    // Refused in the data server's words: the command exists, the sender may not give it.
    if (!console && !CommServGroupContainsUser(AdminGroup(), sender))
        return reply("'" + word + "' command is not allowed");

    if (word == "status") return reply(Status());
    if (word == "crc") {
        REPLTBL* t = upstream_table(rest.c_str());
        uint32_t crc = 0;
        if (t == nullptr) return reply("unknown table '" + rest + "'");
        if (upstream_table_crc(t, &crc) != CORE_OK) return reply("cannot read " + rest);
        return reply(hex32(crc));
    }
    if (word == "rate") {
        char* end = nullptr;
        const double rate = strtod(rest.c_str(), &end);
        // The range is written as a negated test so that NaN, which strtod accepts, is refused as
        // well. Anything after the number is refused too.
        if (rest.empty() || *end != '\0' || !(rate >= 0 && rate <= 1'000'000))
            return reply("rate: a number from 0 to 1000000 missing");
        // The count of due publications starts again from now.
        settings_.rate = rate;
        // The next idle call with an address sets the start anew; keeping the old start would make
        // the new rate apply to time already past.
        rate_start_ms_ = -1;
        published_ = 0;
        if (rate > 0) SetPing(kRatePingMs);
        return reply("*OK*");
    }
    if (setting) {
        char* end = nullptr;
        const unsigned long value = strtoul(rest.c_str(), &end, 10);
        // The minus sign is tested separately because strtoul accepts it and wraps the value
        // round. Text after the digits is refused.
        if (rest.empty() || *end != '\0' || rest[0] == '-' || value > 0xFFFFFFFFul)
            return reply(word + ": a whole number from 0 to 4294967295 missing");
        const auto number = static_cast<uint32_t>(value);
        if (word == "life") {
            // 0 keeps the life the engine has.
            if (number != 0) repl_set_life(number);
            settings_.life = number;
        } else if (word == "version") {
            settings_.version = number;
        } else if (word == "hold" || word == "delay") {
            (word == "hold" ? settings_.hold : settings_.delay) = number;
            // The held requests are looked at on idle calls.
            if (number > 0) (void)CommServSetPing(kRatePingMs);
        } else {
            settings_.busy = number;
        }
        return reply("*OK*");
    }
    if (word == "to") {
        if (rest.empty()) return reply("to: address missing");
        AddTarget(rest);
        return reply("*OK*");
    }
    upstream_publication p;
    std::string error;
    uint32_t rev = 0;
    // The whole text is parsed again, not just the rest, since the first word says which kind of
    // change it is. The syntax is that of a script line.
    if (upstream_parse(text, &p, &error) == CORE_OK) {
        p.group = p.group || settings_.form == upstream_form::group;
        if (upstream_publish(p, targets_, &rev, &error) == CORE_OK)
            return reply("*OK* rev " + std::to_string(rev));
    }
    // Reached by a text that does not parse as well as by a publication that failed; error holds
    // the reason in both cases.
    log_printf("upstream: publication refused: %s\n", error.c_str());
    return reply("ERROR " + error);
}
