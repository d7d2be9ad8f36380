// Replication across real processes on a nats-server, against the plain network in the same run
// (bench/raw_nats.h). The upstream tool (tools/upstream) holds 100,000, 300,000 or 1,000,000
// generated Quote rows (one site per size, the largest last); data servers (meridel) replicate
// them with the flat-file table cache (cache mode 3).
//
// - Initial replication: rows per second from the data server's first request (seen by a plain
//   subscriber of the upstream's login on the request's subject) until it reports itself online
//   with every input complete ("repl info"). The upstream answers with the default settings
//   ([repl] msg_mode and max_records_to_post unset), and at 300,000 rows also with a record a
//   message (msg_mode 0) and with an input's records packed into one composite message
//   (msg_mode 1) at several budgets (a site each). The baseline sends the very same messages (the
//   messaging layer's bundles of rows among them): a second data server replicates while a plain
//   subscriber copies every message the upstream sends it; those copies then go back to back
//   from one plain publisher to a subscriber that only counts their rows. Ratio: the data
//   server's rate over that rate (1.0: replication as fast as the network carries its messages).
//   row_messages_ratio: over the rate of the same records sent a message each, as a network
//   without bundles or composites carries them. bytes_vs_one_copy: the bytes the upstream sent
//   the second data server over those of its records sent a message each (1.0: every row once,
//   with no framing beyond its record; a request answered twice shows here). Also against the
//   SQLite anchor
//   (bench/load_anchors.h: as many rows into SQLite in memory with the table's seven indexes, in
//   this process), with us_per_row and growth (microseconds per row over those at 100,000 rows: 1.0
//   is flat). The CPU time that the data server and the upstream spent in the window, per row,
//   shows where the time goes.
// - Live-change latency (on the site of 1,000,000 rows): this process, logged in as ROOT (a
//   source in the group InfoSrc, as the upstream tool), posts a REPLC_ONLINE adding one Quote row
//   to the online data server and at once asks it "repl shortinfo". Both travel on one subject,
//   so they arrive in order, and the data server takes its messages one at a time on one thread:
//   its answer proves the change has been applied. The figure runs from the post until the
//   answer, so it holds the way back as well (an upper bound of publish -> applied); p50 and p99
//   against the network's one-hop latency for a message of the same size.
// - Tree: an intermediate node (GATE, a trusted forwarder) replicates from the upstream; then two
//   clients under it (A@FIRM, B@FIRM) replicate at the same time: their requests go up through
//   the node, the answers come to them from the upstream. Rows per second reaching both clients
//   together from the first request until both are online, against the single-hop rate of the
//   first benchmark (measured in this run).
// - Replication into a database store (SQLite at 100,000 and 1,000,000 rows, PostgreSQL at
//   100,000 and 1,000,000 on a cluster that the program starts with testing/pgsql-cluster): a
//   data server with the sample's sections (config/sqlite.ini, config/pgsql.ini) as shipped
//   replicates the rows in client_trans_mode A (a transaction per composite answer) and in B (one
//   transaction over the whole replication); rows per second from its first request until it is
//   online. The anchor is the database loading the same rows itself (bench/store_anchors.h): the
//   data server's table and indexes copied into a fresh SQLite file in WAL mode and loaded by the
//   SQLite library with one INSERT a row in one transaction, or into a fresh PostgreSQL schema
//   with INSERTs of 1,000 rows a statement. ratio: the data server's rate over the anchor's;
//   rate_vs_100k: its rate over its rate at 100,000 rows (1.0: flat per row);
//   anchor_rate_vs_100k: the same for the anchor (how flat the database alone loads the rows).
//   SQLite also with the upstream answering 128,000 rows a request instead of its default: a
//   client in mode A commits each composite answer, and each commit writes every page it changed,
//   which at 1,000,000 rows is most pages of the table's indexes; fewer, larger answers make
//   fewer such commits (and leave less of the work to overlap at 100,000 rows).
// - Rows sent per row held (on a site of 300,000 rows): a client replicates from an upstream that
//   answers each request 3 or 10 s late, and an intermediate node starts together with its
//   client; the Quote rows the upstream sent the client, counted from the requests in its log,
//   over the rows the client holds (1.0: the replication travelled once).
// Per-row trace lines are switched off in every process, as on a production site. Every wait is
// bounded; a benchmark that cannot finish is reported as an error.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "bench/load_anchors.h"
#include "bench/raw_nats.h"
#include "bench/store_anchors.h"
#include "common/msg_holder.h"
#include "platform/carrow/carrow.h"
#include "platform/carrow/record_holder.h"
#include "platform/carrow/wire_format.h"
#include "server/repl/repl_proto.h"
#include "server/repl/repls.h"
#include "testing/carrow_recorder.h"
#include "testing/carrow_site.h"
#include "testing/ds_node.h"
#include "testing/store_env.h"
#include "testing/temp_dir.h"
#include "testing/upstream.h"

namespace {

using carrow_testing::DsNode;
using carrow_testing::DsNodeSetup;
using carrow_testing::DsStore;
using carrow_testing::Site;
using carrow_testing::Upstream;
using Clock = raw_nats::Clock;

constexpr int kChanges = 2000;  // live changes measured
constexpr int kWarmUp = 50;     // live changes sent before the measured ones
// The longest a replication or a start may take.
constexpr std::chrono::milliseconds kLimit = std::chrono::minutes(10);

// The trace lines written per row or per message, off in every process.
constexpr const char* kQuietTraces =
    "[trace]\n"
    "CommServCallback: 0x%02X (%d) from '%s', %d:'%.*Z'=0\n"
    "queue_put: 0x%02X (%d) to '%s', %d:'%.*Z'=0\n"
    "qs: core_msg 0x%04x=0\n"
    "repl: begintrans(%s,%s) >>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>=0\n"
    "repl: commit(%s,%s) <<<<<<<<<<=0\n"
    "repl: commit(%s,%s) <<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<=0\n"
    "repl: rollback(%s,%s) &&&&&&&&&&=0\n"
    "repl: rollback(%s,%s) &&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&=0\n"
    "repl: add_rec(%s,%d) successfull=0\n"
    "ds: dx_input_on_add(%s)=0\n"
    "REPLC_ROW: input:%s; id:%d; rev:%d=0\n"
    "REPLC_DELETE_ROW: input:%s; id:%d; rev:%d=0\n"
    "REPLC_END_BLOCK: input:%s=0\n"
    "REPLC_COMPOSITE_MSG: server:%s/%s; size:%d=0\n"
    "REPLC_CONTINUE_REPL=0\n"
    "REPLC_ONLINE=0\n"
    "REPLC_ONLINE_ADD: input:%s; id:%d; rev:%d=0\n"
    "replc: crc for input %s after %s is 0x%08X=0\n"
    "repls(%s/%s): posting REPLC_ROW(%s,id %d,rev %d)=0\n"
    "repls(%s/%s): posting REPLC_END_BLOCK(%s)=0\n"
    "repls(%s/%s): posting REPLC_COMPOSITE(size %d)=0\n"
    "XDB: executing '%s'=0\n"
    "nttbl: add_rec(%s)=0\n"
    "nttbl: update_rec(%s, %s)=0\n"
    "nttbl: delete_rec(%s, %s)=0\n"
    "nttbl: get_rec(%s, %s)=0\n"
    "nttbl: get_rec(%s, %s) - record not found=0\n"
    "nttbl: get_max(%s, %s)=0\n"
    "nttbl: get_min(%s, %s)=0\n"
    "nttbl: enum_recs(%s, %s)=0\n";

// A data server replicating from server in mode (a client in client_trans_mode trans_mode), with
// the flat-file cache (or the store given) and quiet traces, on fresh files (what a node of the
// same login left is removed first); started.
std::unique_ptr<DsNode> start_node(Site& site, const std::string& login, const std::string& mode,
                                   const std::string& server, DsStore store = DsStore::flat_file,
                                   const std::string& database = "",
                                   const std::string& children = "",
                                   const std::string& trans_mode = "A") {
    std::filesystem::remove_all(site.dir() + "/" + login);
    DsNodeSetup setup;
    setup.login = login;
    setup.mode = mode;
    setup.server = server;
    setup.children = children;
    setup.trans_mode = trans_mode;
    setup.store = store;
    setup.database = database;
    setup.extra = kQuietTraces;
    auto node = std::make_unique<DsNode>(site, setup);
    node->start();
    return node;
}

uint32_t on_message(CommServMsg*, CommServMsg*) {
    return COMMSERV_HANDLED;
}

// The CPU seconds (user and system) process pid has used so far; 0 when unread.
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t end = stat.rfind(')');  // the program's name may hold spaces
    unsigned long utime = 0, stime = 0;
    if (end == std::string::npos ||
        std::sscanf(stat.c_str() + end + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu",
                    &utime, &stime) != 2) {
        return 0;
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU seconds of the first node and of the upstream within a replication's window.
struct WindowCpu {
    double node = 0, upstream = 0;
};

// The upstream's [repl] lines: msg_mode and max_records_to_post when given (-1: the defaults).
std::string answer_settings(int msg_mode, int budget) {
    std::string out;
    if (msg_mode >= 0) out += "msg_mode=" + std::to_string(msg_mode) + "\n";
    if (budget >= 0) out += "max_records_to_post=" + std::to_string(budget) + "\n";
    return out;
}

// The site, the upstream tool with its rows and answer settings, and this process logged in as
// ROOT.bench.
class Net {
  public:
    Net(uint32_t rows, int msg_mode, int budget)
        : rows_(rows),
          msg_mode_(msg_mode),
          budget_(budget),
          upstream_(site_, {"--quotes", std::to_string(rows)}, answer_settings(msg_mode, budget),
                    kQuietTraces),
          root_(site_, "ROOT") {
        ok_ = root_.ok() && CommServOpenPath(site_.ini().c_str()) &&
              CommServIdentify("ROOT", Site::password("ROOT").c_str(), "") &&
              CommServRegisterCallback("bench", on_message);
        // Generating the rows takes a while: wait for the tool's answer (each try is bounded).
        bool ready = false;
        for (int i = 0; ok_ && i < 30 && !ready; ++i)
            ready = upstream_.ready();
        ok_ = ok_ && ready;
    }
    ~Net() { CommServClose(); }
    bool ok() const { return ok_; }
    uint32_t rows() const { return rows_; }
    int msg_mode() const { return msg_mode_; }
    int budget() const { return budget_; }
    Site& site() { return site_; }
    raw_nats::Connection& root() { return root_; }
    Upstream& upstream() { return upstream_; }

  private:
    uint32_t rows_;
    int msg_mode_;
    int budget_;
    Site site_;
    Upstream upstream_;
    raw_nats::Connection root_;
    bool ok_ = false;

  public:
    // The single-hop run (once per program): its rate and the data server it left online, which
    // ends before the site does.
    double single_rows_per_s = -1;
    WindowCpu single_cpu;
    std::unique_ptr<DsNode> single_node;
};

// The site of rows Quote rows answered with msg_mode and budget (-1: the default); another site
// ends first (no arguments: the current).
Net& net(uint32_t rows = 0, int msg_mode = -1, int budget = -1) {
    static std::unique_ptr<Net> n;
    if (!n || (rows != 0 &&
               (n->rows() != rows || n->msg_mode() != msg_mode || n->budget() != budget))) {
        n.reset();
        n = std::make_unique<Net>(rows ? rows : kQuotes, msg_mode, budget);
    }
    return *n;
}

// The records of messages a message each: bundles split, and each composite answer split into
// its sub-messages, each sent as the record it packs.
std::vector<std::string> row_messages(const std::vector<std::string>& messages) {
    std::vector<std::string> out;
    for (std::string& m : raw_nats::unbundled(messages)) {
        carrow::Envelope e;
        const auto* data = reinterpret_cast<const uint8_t*>(m.data());
        if (carrow::wire_decode(data, m.size(), &e) != nullptr || e.code != REPLC_COMPOSITE_MSG) {
            out.push_back(std::move(m));
            continue;
        }
        CoreMsg composite(REPLC_COMPOSITE_MSG, 0), sub;
        if (msg_set_body(composite.get(), e.body, e.body_length) != CORE_OK) return {};
        while (msg_compound_get(composite.get(), sub.get()) == CORE_OK) {
            e.code = sub->code;
            std::string record;
            carrow::wire_encode_prefix(e, &record);
            record.append(reinterpret_cast<const char*>(sub->body), sub->length);
            out.push_back(std::move(record));
        }
    }
    return out;
}

// Seconds from the first message on the subject (seen by watcher) until every node is online;
// negative when something did not happen in time. *cpu (when given): CPU in that window.
double replicate(raw_nats::Connection& watcher, const std::string& requests,
                 const std::vector<std::string>& logins, const std::string& mode,
                 const std::string& server, std::vector<std::unique_ptr<DsNode>>* nodes,
                 WindowCpu* cpu = nullptr, DsStore store = DsStore::flat_file,
                 const std::string& database = "", const std::string& trans_mode = "A") {
    raw_nats::Capture first(watcher, requests);
    for (const std::string& login : logins)
        nodes->push_back(
            start_node(net().site(), login, mode, server, store, database, "", trans_mode));
    std::optional<Clock::time_point> start;
    const pid_t node = nodes->front()->child().pid(), upstream = net().upstream().child().pid();
    WindowCpu before;
    if (!carrow_testing::wait_until(
            [&] {
                if (first.count() > 0) start = Clock::now();
                return start.has_value();
            },
            kLimit)) {
        return -1;
    }
    before = {cpu_seconds(node), cpu_seconds(upstream)};
    for (const auto& n : *nodes) {
        if (!n->wait_online(kLimit)) return -1;
    }
    const double s = std::chrono::duration<double>(Clock::now() - *start).count();
    if (cpu) *cpu = {cpu_seconds(node) - before.node, cpu_seconds(upstream) - before.upstream};
    return s;
}

// The rows per second of one data server replicating straight from the upstream (once per run);
// the node stays online for the live changes.
double single_hop_rate() {
    if (net().single_rows_per_s > 0) return net().single_rows_per_s;
    std::vector<std::unique_ptr<DsNode>> nodes;
    const double s = replicate(net().root(), "cw.ROOT.master.A@FIRM.ds", {"A@FIRM"}, "client",
                               Upstream::kAddress, &nodes, &net().single_cpu);
    if (s <= 0) return -1;
    net().single_node = std::move(nodes.front());
    net().single_rows_per_s = net().rows() / s;
    return net().single_rows_per_s;
}

double g_us_per_row_100k = 0;

void BM_InitialReplicationVsRawRate(benchmark::State& state) {
    const auto rows = static_cast<uint32_t>(state.range(0));
    const auto msg_mode = static_cast<int>(state.range(1));
    const auto budget = static_cast<int>(state.range(2));
    if (!net(rows, msg_mode, budget).ok()) {
        state.SkipWithError("no site, no upstream or no login");
        return;
    }
    double rate = -1, raw_rate = -1, row_rate = -1;
    size_t messages = 0, bytes = 0, row_bytes = 0;
    for (auto _ : state) {
        rate = single_hop_rate();
        // The same replication once more into another data server, copying what it receives.
        raw_nats::Connection b(net().site(), "B@FIRM");
        std::vector<std::string> copies;
        {
            raw_nats::Capture capture(b, "cw.B@FIRM.ds.ROOT.master");
            std::vector<std::unique_ptr<DsNode>> nodes;
            if (replicate(net().root(), "cw.ROOT.master.B@FIRM.ds", {"B@FIRM"}, "client",
                          Upstream::kAddress, &nodes) <= 0) {
                break;
            }
            bytes = capture.bytes();
            copies = capture.take();
        }
        messages = copies.size();
        raw_nats::Connection c(net().site(), "C@FIRM");
        raw_nats::Sink sink(c, "raw");
        const double s = raw_nats::publish_all(net().root(), sink, copies);
        if (s > 0) raw_rate = rows / s;
        const std::vector<std::string> singles = row_messages(copies);
        row_bytes = 0;
        for (const std::string& m : singles)
            row_bytes += m.size();
        const double row_s = raw_nats::publish_all(net().root(), sink, singles);
        if (row_s > 0) row_rate = rows / row_s;
    }
    if (rate <= 0 || raw_rate <= 0 || row_rate <= 0) {
        state.SkipWithError("a replication or the plain run did not finish in time");
        return;
    }
    const double sqlite_rate = rows / load_anchors::sqlite_load(load_anchors::make_rows(rows));
    const double us_per_row = 1e6 / rate;
    const bool defaults = msg_mode < 0 && budget < 0;
    if (rows == 100'000 && defaults) g_us_per_row_100k = us_per_row;
    const double growth = g_us_per_row_100k > 0 && defaults ? us_per_row / g_us_per_row_100k : 0;
    state.counters["rows_per_s"] = rate;
    state.counters["raw_rows_per_s"] = raw_rate;
    state.counters["ratio"] = rate / raw_rate;
    state.counters["row_messages_ratio"] = rate / row_rate;
    state.counters["vs_sqlite"] = rate / sqlite_rate;
    state.counters["us_per_row"] = us_per_row;
    state.counters["growth"] = growth;
    state.counters["messages"] = static_cast<double>(messages);
    // What the upstream sent for the replication against one copy of its records, a message each
    // (1.0: every row once, with no more framing than its own record).
    state.counters["bytes_per_row"] = static_cast<double>(bytes) / rows;
    state.counters["bytes_vs_one_copy"] =
        row_bytes > 0 ? static_cast<double>(bytes) / static_cast<double>(row_bytes) : 0;
    const double node_cpu = net().single_cpu.node * 1e6 / rows;
    const double upstream_cpu = net().single_cpu.upstream * 1e6 / rows;
    state.counters["ds_cpu_us_per_row"] = node_cpu;
    state.counters["upstream_cpu_us_per_row"] = upstream_cpu;
    std::printf(
        "initial replication of %u Quote rows, msg_mode %d, budget %d (-1: default): %.0f rows/s "
        "(%.1f us/row, growth %.2f); the same %zu messages (%zu bytes) on the plain network: %.0f "
        "rows/s, ratio %.2f; a row a message there: %.0f rows/s, ratio %.2f; SQLite anchor %.0f "
        "rows/s, ratio %.2f\n",
        rows, msg_mode, budget, rate, us_per_row, growth, messages, bytes, raw_rate, rate / raw_rate,
        row_rate, rate / row_rate, sqlite_rate, rate / sqlite_rate);
    std::printf("  CPU per row in that window: data server %.1f us, upstream %.1f us\n", node_cpu,
                upstream_cpu);
    std::printf("  bytes sent by the upstream: %.1f a row, %.2f of one copy a message each\n",
                static_cast<double>(bytes) / rows,
                row_bytes > 0 ? static_cast<double>(bytes) / static_cast<double>(row_bytes) : 0);
}
// The default answer settings (-1), and at 300,000 rows composite answers with budgets of
// 1,000 to 64,000 rows and single messages with 1,000 and 4,000. The largest last: the benchmarks after it
// use its site.
BENCHMARK(BM_InitialReplicationVsRawRate)
    ->ArgNames({"rows", "msg_mode", "budget"})
    ->Args({100'000, -1, -1})
    ->Args({300'000, -1, -1})
    ->Args({300'000, 0, 1000})
    ->Args({300'000, 0, 4000})
    ->Args({300'000, 1, 1000})
    ->Args({300'000, 1, 4000})
    ->Args({300'000, 1, 16000})
    ->Args({300'000, 1, 64000})
    ->Args({1'000'000, -1, -1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// The Quote table's next revision in the data server ("repl info"); false when unread.
bool next_quote_rev(const DsNode& node, uint32_t* rev) {
    const std::string info = node.command("repl info");
    const size_t at = info.find("table:Quote;");
    return at != std::string::npos &&
           std::sscanf(info.c_str() + at, "table:Quote; record_size:%*d; nextID=%*d; nextRev=%u",
                       rev) == 1;
}

void BM_LiveChangeLatencyVsRawHop(benchmark::State& state) {
    if (!net().ok() || single_hop_rate() <= 0) {
        state.SkipWithError("no online data server");
        return;
    }
    const std::string address = net().single_node->address();
    // New rows after the upstream's: ids and revisions it has not used.
    uint32_t id = 0, rev = 0;
    const std::string status = net().upstream().command("status");
    const size_t at = status.find("Quote next_id=");
    if (at == std::string::npos ||
        std::sscanf(status.c_str() + at, "Quote next_id=%u next_rev=%u", &id, &rev) != 2) {
        state.SkipWithError("no Quote table in the upstream");
        return;
    }
    std::mt19937 rng(7);
    std::vector<double> samples;
    size_t size = 0;
    bool ok = true;
    const uint32_t first_rev = rev;
    for (auto _ : state) {
        for (int i = 0; i < kWarmUp + kChanges && ok; ++i) {
            Quote_rec q = make_quote(id++, rev++, rng);
            CoreMsg add(REPLC_ONLINE_ADD, 0), compound;
            ok = repl_compose_row(add.get(), "Quote", &Quote_desc, &q) == CORE_OK &&
                 msg_compound_add(compound.get(), add.get()) == CORE_OK;
            CarrowRecord post;
            post.msg.code = REPLC_ONLINE;
            CommServSetMsgToAddress(&post.msg, address.c_str());
            CommServMsgCompose(&post.msg, "%", static_cast<const void*>(compound->body),
                               compound->length);
            size = post.msg.bodyLength;
            const auto start = Clock::now();
            ok = ok && CommServPostMsg(&post.msg) == 1;
            const std::string answer = carrow_testing::send_text(
                COMMSERV_CLASS_COMMAND, COMMSERV_CODE_TEXT, address.c_str(), "repl shortinfo");
            const auto end = Clock::now();
            ok = ok && answer.find("client_state: online") != std::string::npos;
            if (i >= kWarmUp)
                samples.push_back(std::chrono::duration<double, std::micro>(end - start).count());
        }
    }
    // Every change must have been applied.
    uint32_t next_rev = 0;
    ok = ok && next_quote_rev(*net().single_node, &next_rev) && next_rev == rev;
    const raw_nats::Latency hop = raw_nats::one_hop(net().site(), "ROOT", "A@FIRM", kChanges, size);
    if (!ok || hop.p50_us <= 0) {
        state.SkipWithError("a live change was not applied or the plain run failed");
        return;
    }
    const raw_nats::Latency applied = raw_nats::percentiles(std::move(samples));
    state.counters["p50_us"] = applied.p50_us;
    state.counters["p99_us"] = applied.p99_us;
    state.counters["raw_p50_us"] = hop.p50_us;
    state.counters["raw_p99_us"] = hop.p99_us;
    state.counters["ratio_p50"] = applied.p50_us / hop.p50_us;
    state.counters["ratio_p99"] = applied.p99_us / hop.p99_us;
    std::printf(
        "live change (revisions %u to %u, %zu bytes) posted until applied and confirmed: p50 "
        "%.0f us, p99 %.0f us; plain one hop: p50 %.0f us, p99 %.0f us\n",
        first_rev, rev - 1, size, applied.p50_us, applied.p99_us, hop.p50_us, hop.p99_us);
}
BENCHMARK(BM_LiveChangeLatencyVsRawHop)->Iterations(1)->Unit(benchmark::kSecond);

void BM_TreeReplicationVsSingleHop(benchmark::State& state) {
    if (!net().ok()) {
        state.SkipWithError("no site, no upstream or no login");
        return;
    }
    double rate = -1;
    const double single_rate = single_hop_rate();
    net().single_node.reset();  // its login serves in the tree
    for (auto _ : state) {
        std::vector<std::unique_ptr<DsNode>> inter;
        if (single_rate <= 0 || replicate(net().root(), "cw.ROOT.master.GATE.ds", {"GATE"}, "inter",
                                          Upstream::kAddress, &inter) <= 0) {
            break;
        }
        raw_nats::Connection gate(net().site(), "GATE");
        std::vector<std::unique_ptr<DsNode>> clients;
        const double s = replicate(gate, "cw.GATE.ds.*.ds", {"A@FIRM", "B@FIRM"}, "client",
                                   inter.front()->address(), &clients);
        if (s > 0) rate = 2.0 * net().rows() / s;
    }
    if (rate <= 0) {
        state.SkipWithError("a replication did not finish in time");
        return;
    }
    state.counters["rows_per_s"] = rate;
    state.counters["single_hop_rows_per_s"] = single_rate;
    state.counters["ratio"] = rate / single_rate;
    std::printf(
        "tree: %.0f rows/s reach the two clients under the intermediate node together; single "
        "hop %.0f rows/s; ratio %.2f\n",
        rate, single_rate, rate / single_rate);
}
BENCHMARK(BM_TreeReplicationVsSingleHop)->Iterations(1)->Unit(benchmark::kSecond);

// The PostgreSQL cluster of the store case (testing/pgsql-cluster), started at its first use; its
// connection attributes, or "" when it did not start.
class PgCluster {
  public:
    PgCluster() : state_(dir_.path("state")) {
        ok_ = script("start") == 0;
        std::ifstream in(state_ + "/connect");
        if (ok_) std::getline(in, attributes_);
    }
    ~PgCluster() { (void)script("stop"); }
    const std::string& attributes() const { return attributes_; }

  private:
    int script(const std::string& command) {
        carrow_testing::Child run(
            {std::string(MERIDEL_SOURCE_PATH) + "/testing/pgsql-cluster", command, state_});
        return run.wait_exit(std::chrono::minutes(5));
    }
    TempDir dir_;
    std::string state_;
    bool ok_ = false;
    std::string attributes_;
};
const std::string& pg_attributes() {
    static PgCluster cluster;
    return cluster.attributes();
}

// The rates at 100,000 rows per store, upstream budget and transaction mode, which the
// 1,000,000-row cases divide by.
std::map<std::tuple<bool, int, bool>, std::pair<double, double>> g_store_and_anchor_rate_100k;

void BM_StoreReplicationVsDatabaseLoad(benchmark::State& state) {
    const bool pg = state.range(0) == 1;
    const auto rows = static_cast<uint32_t>(state.range(1));
    const auto budget = static_cast<int>(state.range(2));
    const bool mode_b = state.range(3) == 1;
    const std::string trans_mode = mode_b ? "B" : "A";
    if (!net(rows, -1, budget).ok()) {
        state.SkipWithError("no site, no upstream or no login");
        return;
    }
    const std::string schema = "node" + std::to_string(rows);
    std::string database;
    if (pg) {
        if (pg_attributes().empty()) {
            state.SkipWithError("no PostgreSQL cluster");
            return;
        }
        test_sql_run(pg_attributes(), {"drop schema if exists " + schema + " cascade",
                                       "create schema " + schema});
        database = test_pgsql_connect_to(pg_attributes(), "set search_path to " + schema);
    }
    double s = -1, anchor = -1;
    size_t anchor_rows = 0;
    WindowCpu cpu;
    for (auto _ : state) {
        std::vector<std::unique_ptr<DsNode>> nodes;
        s = replicate(net().root(), "cw.ROOT.master.D@FIRM.ds", {"D@FIRM"}, "client",
                      Upstream::kAddress, &nodes, &cpu, pg ? DsStore::pgsql : DsStore::sqlite,
                      database, trans_mode);
        if (s <= 0) break;
        (void)nodes.front()->stop();
        anchor = pg ? store_anchors::pgsql_inserts(test_pgsql_connect_to(pg_attributes(), ""),
                                                   schema, "Quote", "anchor", &anchor_rows)
                    : store_anchors::sqlite_file(nodes.front()->dir() + "/meridel.db", "Quote",
                                                 net().site().dir() + "/anchor.db", &anchor_rows);
    }
    if (s <= 0 || anchor <= 0 || anchor_rows != rows) {
        state.SkipWithError("the replication or the anchor did not finish, or rows are missing");
        return;
    }
    const double rate = rows / s, anchor_rate = rows / anchor;
    auto& [rate_100k, anchor_rate_100k] = g_store_and_anchor_rate_100k[{pg, budget, mode_b}];
    if (rows == 100'000) {
        rate_100k = rate;
        anchor_rate_100k = anchor_rate;
    }
    const double flat = rate_100k > 0 ? rate / rate_100k : 0;
    const double anchor_flat = anchor_rate_100k > 0 ? anchor_rate / anchor_rate_100k : 0;
    state.counters["rows_per_s"] = rate;
    state.counters["anchor_rows_per_s"] = anchor_rate;
    state.counters["ratio"] = rate / anchor_rate;
    state.counters["rate_vs_100k"] = flat;
    state.counters["anchor_rate_vs_100k"] = anchor_flat;
    state.counters["ds_cpu_us_per_row"] = cpu.node * 1e6 / rows;
    std::printf(
        "replication of %u Quote rows into %s (client_trans_mode %s, the sample's settings, upstream "
        "budget %d (-1: default)): %.0f rows/s (%.0f s), %.2f of the rate at 100,000 rows, data "
        "server CPU %.1f us/row; %s: %.0f rows/s, %.2f of its rate at 100,000 rows; ratio %.2f\n",
        rows, pg ? "PostgreSQL" : "SQLite", trans_mode.c_str(), budget, rate, s, flat, cpu.node * 1e6 / rows,
        pg ? "INSERTs of 1,000 rows in one transaction" : "SQLite, one INSERT a row in one WAL transaction",
        anchor_rate, anchor_flat, rate / anchor_rate);
}
// Per store (0 SQLite, 1 PostgreSQL) 100,000 rows, then 1,000,000 rows, with the upstream's default
// budget, in client_trans_mode A (mode_b 0) and B (1); then SQLite again in mode A with an
// upstream answering 128,000 rows a request.
BENCHMARK(BM_StoreReplicationVsDatabaseLoad)
    ->ArgNames({"pgsql", "rows", "budget", "mode_b"})
    ->Args({0, 100'000, -1, 0})
    ->Args({0, 100'000, -1, 1})
    ->Args({1, 100'000, -1, 0})
    ->Args({1, 100'000, -1, 1})
    ->Args({0, 1'000'000, -1, 0})
    ->Args({0, 1'000'000, -1, 1})
    ->Args({1, 1'000'000, -1, 0})
    ->Args({1, 1'000'000, -1, 1})
    ->Args({0, 100'000, 128'000, 0})
    ->Args({0, 1'000'000, 128'000, 0})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// The Quote rows the upstream sent to address by its log: every REPLS_START from it that asks for
// Quote from revision r is answered with the rows from r on, at most budget of them (the rows'
// revisions are 1 to rows). *requests and *repeated: its requests, and those asking for what an
// earlier one asked for.
double quote_rows_sent(const std::string& log, const std::string& address, uint32_t rows,
                       uint32_t budget, size_t* requests, size_t* repeated) {
    const std::string mark = "upstream: REPLS_START from '" + address + "' retry ";
    std::vector<std::string> seen;
    double sent = 0;
    *requests = *repeated = 0;
    for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
        const std::string line = log.substr(at, log.find('\n', at) - at);
        const std::string asks = line.substr(line.find(':'));
        ++*requests;
        if (std::find(seen.begin(), seen.end(), asks) != seen.end()) ++*repeated;
        seen.push_back(asks);
        const size_t quote = line.find(" Quote@");
        uint32_t rev = 0;
        if (quote == std::string::npos ||
            std::sscanf(line.c_str() + quote, " Quote@%u", &rev) != 1 || rev == 0 || rev > rows) {
            continue;
        }
        sent += std::min<uint32_t>(budget, rows - rev + 1);
    }
    return sent;
}

// A replication of the 300,000 Quote rows that travels once: the upstream answers every request
// delay_ms late (3,000 and 10,000 ms; the data server used to ask again after 1, 2, 4 s and the
// upstream answered every copy in full), or an intermediate node and its client start together
// (the client's retry after the node's busy answer and the start the node orders once online
// both went upstream). Counter rows_sent_per_held: the Quote rows the upstream sent the client
// by its log over the rows the client holds (the baseline: one copy; aim at most 1.01);
// requests and repeated (requests asking for what an earlier one asked for).
void BM_RowsSentPerRowHeld(benchmark::State& state) {
    const auto delay_ms = static_cast<int>(state.range(0));
    const bool through_node = state.range(1) != 0;
    constexpr uint32_t kRows = 300'000;
    if (!net(kRows).ok()) {
        state.SkipWithError("no site, no upstream or no login");
        return;
    }
    net().single_node.reset();  // the logins below may serve elsewhere in the run
    double sent = -1;
    size_t requests = 0, repeated = 0;
    for (auto _ : state) {
        const size_t log_before = net().upstream().log().size();
        if (net().upstream().command("delay " + std::to_string(delay_ms)) != "*OK*") break;
        std::vector<std::unique_ptr<DsNode>> nodes;
        if (through_node)
            nodes.push_back(
                start_node(net().site(), "GATE", "inter", Upstream::kAddress, DsStore::flat_file,
                           "", "E@FIRM.ds"));
        nodes.push_back(start_node(net().site(), "E@FIRM", "client",
                                   through_node ? nodes.front()->address() : Upstream::kAddress));
        bool online = true;
        for (const auto& n : nodes)
            online = online && n->wait_online(kLimit);
        (void)net().upstream().command("delay 0");
        if (!online) break;
        sent = quote_rows_sent(net().upstream().log().substr(log_before), nodes.back()->address(),
                               kRows, kReplsBudget, &requests, &repeated);
    }
    if (sent <= 0) {
        state.SkipWithError("a replication did not finish in time");
        return;
    }
    state.counters["rows_sent_per_held"] = sent / kRows;
    state.counters["requests"] = static_cast<double>(requests);
    state.counters["repeated"] = static_cast<double>(repeated);
    std::printf(
        "%s, upstream %d ms late: %.0f Quote rows sent for %u held (%.3f), %zu requests, %zu "
        "repeated\n",
        through_node ? "intermediate node and client started together" : "client", delay_ms, sent,
        kRows, sent / kRows, requests, repeated);
}
BENCHMARK(BM_RowsSentPerRowHeld)
    ->ArgNames({"delay_ms", "through_node"})
    ->Args({3000, 0})
    ->Args({10000, 0})
    ->Args({0, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
