// Fixture of the replication client's tests: a client data server over the test engine
// environment, fed with the answers and live changes that an upstream server would send
// (bodies written here from the message layouts), with everything the client sends collected.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "common/msg_holder.h"
#include "server/repl/replc_detail.h"
#include "testing/repl_env.h"

class ReplcTest : public ReplEnv {
  protected:
    static constexpr const char* kServer = "ROOT.ds";

    // A client with Firm and Bond (inputs named like the tables), traces off.
    void client(const std::string& extra = "",
                std::vector<const table_desc*> descs = {&Firm_desc, &Bond_desc}) {
        start("client", descs, extra);
    }
    REPLTBL* firm_t() { return tables_[0]; }

    // A message from the server (or from `from`) with a body in layout.
    template <class... A>
    static CoreMsg msg(uint16_t code, const char* from, layout_compose_string<std::type_identity_t<A>...> layout,
                       A... args) {
        CoreMsg m(code, 4);
        EXPECT_RC_OK(m.set_address(from));
        EXPECT_RC_OK(msg_compose(m.get(), layout, args...));
        return m;
    }
    static CoreMsg bare(uint16_t code, const char* from = kServer) {
        CoreMsg m(code, 4);
        EXPECT_RC_OK(m.set_address(from));
        return m;
    }
    static CoreMsg row(const char* input, const Firm_rec& r, uint16_t code = REPLC_ROW,
                       const char* from = kServer) {
        CoreMsg m = msg(code, from, "c", input);
        EXPECT_RC_OK(Firm_desc.rec_compose(m.get(), &r));
        return m;
    }
    static CoreMsg begin(const char* input, uint32_t cut = 0x7FFFFFFF, const char* deps = "") {
        return msg(REPLC_BEGIN, kServer, "c4c", input, cut, deps);
    }
    static CoreMsg end(const char* input, uint32_t crc) {
        return msg(REPLC_END, kServer, "c4", input, crc);
    }
    // A compound of the given messages (code and body each), as REPLC_ONLINE or a composite.
    template <class... M>
    static CoreMsg compound(uint16_t code, const char* from, M... subs) {
        CoreMsg m = bare(code, from);
        auto add = [&](CoreMsg& sub) { EXPECT_RC_OK(msg_compound_add(m.get(), sub.get())); };
        (add(subs), ...);
        return m;
    }

    // Hands m to the engine's router; its answer.
    int feed(CoreMsg m) { return repl_on_message(m.get()); }
    template <class... M>
    void feed_all(M... ms) {
        (feed(std::move(ms)), ...);
    }

    // Everything sent since the last call, kept in sent_; the messages of one code among them.
    std::vector<SentMsg> take(uint16_t code) {
        for (SentMsg& s : queue_recorder_take())
            sent_.push_back(std::move(s));
        std::vector<SentMsg> out;
        std::vector<SentMsg> rest;
        for (SentMsg& s : sent_)
            (s.code == code ? out : rest).push_back(std::move(s));
        sent_ = std::move(rest);
        return out;
    }
    // The texts ("c" bodies) of the notifications of one code sent since the last call.
    std::vector<std::string> notes(uint16_t code) {
        std::vector<std::string> out;
        for (const SentMsg& s : take(code))
            out.emplace_back(reinterpret_cast<const char*>(s.body.data()));
        return out;
    }
    // The inputs and next revisions of the last REPLS_START sent ("Firm:1 Bond:7").
    std::string last_request() {
        std::vector<SentMsg> reqs = take(REPLS_START);
        if (reqs.empty()) return "(none)";
        CoreMsg m(REPLS_START, 4);
        EXPECT_RC_OK(msg_set_body(m.get(), reqs.back().body.data(),
                                  static_cast<uint32_t>(reqs.back().body.size())));
        uint32_t ver = 0, life = 0, retry = 0;
        EXPECT_RC_OK(msg_parse(m.get(), "444", &ver, &life, &retry));
        std::string out;
        CoreMsg sub;
        while (msg_compound_get(m.get(), sub.get()) == CORE_OK) {
            const char* name = nullptr;
            const char* deps = nullptr;
            uint32_t next = 0;
            EXPECT_RC_OK(msg_parse(sub.get(), "c4c", &name, &next, &deps));
            out += (out.empty() ? "" : " ") + std::string(name) + ":" + std::to_string(next);
        }
        return out;
    }

    // The registry item "repl"/"state".
    std::string stored_state() {
        char buf[64] = {};
        InCacheTrans trans;
        EXPECT_RC_OK(repli_get_item(buf, sizeof buf, "repl", "state", ""));
        return buf;
    }

    // Replicates Firm rows (as given) and an empty Bond so that the client is online.
    void replicate(const std::vector<Firm_rec>& rows) {
        replc_start_replication();
        uint32_t crc = 0;
        feed(begin("Firm"));
        for (const Firm_rec& r : rows) {
            feed(row("Firm", r));
            crc += Firm_desc.rec_hash(&r);
        }
        feed(end("Firm", crc));
        feed(begin("Bond"));
        feed(end("Bond", 0));
        ASSERT_EQ(REPL_ONLINE, repl_client_state());
        take(0);
        sent_.clear();
    }

    std::vector<SentMsg> sent_;
};
