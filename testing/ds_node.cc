#include "testing/ds_node.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "testing/store_env.h"
#include "testing/text_file.h"

namespace carrow_testing {

namespace {

// The sample configuration's sections with its connection string replaced by connect.
std::string with_connect(const std::string& sample, const std::string& connect) {
    std::string sections = test_config_text(sample);
    const ValueSpan value = ini_value_span(sections, "connect");
    sections.replace(value.at, value.end - value.at, connect);
    return sections;
}

// The store's sections for a node whose store files live in dir.
std::string store_sections(const DsNodeSetup& setup, const std::string& dir) {
    switch (setup.store) {
        case DsStore::memory:
            return "";
        case DsStore::flat_file:
            return "[cache]\nflat_file=1\narchive_name=" + dir + "/archive.dat\n";
        case DsStore::sqlite: {
            std::string sections = test_config_text("sqlite.ini");
            const std::string sample = "Database=meridel.db";
            const size_t at = sections.find(sample);
            if (at != std::string::npos)
                sections.replace(at, sample.size(), "Database=" + dir + "/meridel.db");
            return sections;
        }
        case DsStore::pgsql:
            return with_connect("pgsql.ini", setup.database);
    }
    return "";
}

// Where a node's replication stands, from its "repl info" answer: online (the client state online
// and every input complete), and in a line the client state with the next revision, checksum
// and state of every input not complete yet (live changes of complete inputs do not count).
struct ReplStage {
    bool answered = false;
    bool online = false;
    std::string text;
};

ReplStage repl_stage(const std::string& info) {
    const std::string key = "client_state: ";
    const size_t state_at = info.find(key);
    if (info.rfind("repl configuration:", 0) != 0 || state_at == std::string::npos)
        return {false, false, "no answer: " + info};
    const size_t from = state_at + key.size();
    const std::string state = info.substr(from, info.find('\n', from) - from);
    ReplStage stage{true, state == "online", state};
    const std::string table = "\n  table:", input = "\n  - input:";
    for (size_t at = info.find(table); at != std::string::npos;) {
        const size_t next = info.find(table, at + 1);
        const std::string lines = info.substr(at, next == std::string::npos ? next : next - at);
        const size_t in = lines.find(input);
        if (in != std::string::npos && !lines.ends_with("; state:3")) {
            stage.online = false;
            const size_t rev = lines.find("; nextRev=");
            stage.text += "; " + lines.substr(table.size(), lines.find(';') - table.size()) +
                          lines.substr(rev, in - rev) + lines.substr(lines.find(';', in));
        }
        at = next;
    }
    return stage;
}

}  // namespace

const char* DsNode::program() {
    return MERIDEL_PROGRAM;
}

DsNode::DsNode(Site& site, DsNodeSetup setup)
    : setup_(std::move(setup)),
      commands_(std::make_unique<CommandLogin>(site, kAdvancing * kLimit)) {
    dir_ = site.dir() + "/" + setup_.login;
    if (setup_.store_dir.empty()) setup_.store_dir = dir_;
    std::filesystem::create_directories(dir_);
    write_ini(site);
}

DsNode::~DsNode() {
    kill();
}

void DsNode::write_ini(Site& site) const {
    // The site's [Carrow] section with the directory file by its full path (a relative one is
    // taken from the INI file's folder) and the node's own lines first, so that they win.
    std::string carrow = read_file(site.ini());
    const std::string header = "[Carrow]\n", directory = "directory = site.dir";
    if (const size_t at = carrow.find(directory); at != std::string::npos)
        carrow.replace(at, directory.size(), "directory = " + site.dir() + "/site.dir");
    if (carrow.rfind(header, 0) == 0) carrow.insert(header.size(), setup_.carrow);

    // No console copy of the log: nobody reads the node's standard output, and a full pipe would
    // stop the node in its next log line.
    std::ofstream out(ini());
    out << carrow << "[APPLICATION]\nNAME=" << setup_.login
        << "\nPASSWORD=" << Site::password(setup_.login) << "\nPINGVALUE=50\n"
        << "[options]\nconsole=-1\nlogfile=" << log_path() << "\n"
        << "[repl]\nmode=" << setup_.mode << "\nchildren=" << setup_.children << "\n";
    if (setup_.mode != "master")
        out << "server=" << setup_.server << "\nclient_trans_mode=" << setup_.trans_mode << "\n";
    out << setup_.repl;
    if (setup_.mode != "master") out << "[inputs]\n" << setup_.inputs;
    if (!setup_.online.empty()) out << "[online]\n" << setup_.online;
    out << store_sections(setup_, setup_.store_dir) << setup_.extra;
}

void DsNode::start() {
    // A new SQLite file or PostgreSQL schema gets its tables from a batch run first. The INI
    // file goes by a relative path: an argument beginning with '/' is a switch.
    const bool made = setup_.store == DsStore::sqlite
                          ? std::filesystem::exists(setup_.store_dir + "/meridel.db")
                          : setup_.store != DsStore::pgsql || created_;
    if (!made) {
        Child create({program(), "/createdb", "ds.ini"}, dir_);
        EXPECT_EQ(create.wait_exit(kLimit), 0) << "/createdb failed:\n" << log();
        created_ = true;
    }
    child_ = std::make_unique<Child>(std::vector<std::string>{program(), "ds.ini"}, dir_);
}

void DsNode::kill() {
    if (child_ != nullptr) child_->kill_hard();
}

void DsNode::restart() {
    kill();
    start();
}

int DsNode::stop() {
    // The node's own interpreter does not know the word in capitals, and its answer replaces the
    // frame's "*OK*"; the frame then stops the node.
    const std::string answer = command("EXIT");
    EXPECT_EQ(answer, "ds: unknown command 'EXIT'") << setup_.login;
    return wait_exit();
}

int DsNode::wait_exit(std::chrono::milliseconds limit) {
    return child_ != nullptr ? child_->wait_exit(limit) : -1;
}

std::string DsNode::log() const {
    return read_file(log_path());
}

size_t DsNode::log_count(const std::string& text) const {
    return count_of(log(), text);
}

bool DsNode::wait_log(const std::string& text, std::chrono::milliseconds limit) const {
    return wait_log_count(text, 1, limit);
}

bool DsNode::wait_log_count(const std::string& text, size_t n,
                            std::chrono::milliseconds limit) const {
    // A node handling one long message logs nothing meanwhile (see wait_online): it is waited
    // for while it works.
    const auto logged = [&] { return log_count(text) >= n; };
    return wait_until_while_working(logged, child_ != nullptr ? child_->pid() : -1, limit,
                                    kAdvancing, kWorking);
}

std::string DsNode::command(const std::string& text, std::chrono::milliseconds limit) const {
    const pid_t pid = child_ != nullptr ? child_->pid() : -1;
    if (limit.count() == 0) return commands_->send(address(), text, pid, kTestWait, 1);
    // Repeated commands would queue behind each other in a node among hundreds of busy
    // processes, which answers minutes late.
    return commands_->command(address(), text, pid, limit, kAdvancing);
}

bool DsNode::ready() const {
    return command("repl shortinfo").rfind("FAILED", 0) != 0;
}

std::string DsNode::client_state() const {
    const std::string info = command("repl shortinfo");
    const std::string key = "client_state: ";
    const size_t at = info.find(key);
    if (at == std::string::npos) return "";
    const size_t from = at + key.size();
    return info.substr(from, info.find_first_of("\n;", from) - from);
}

::testing::AssertionResult DsNode::wait_online(std::chrono::milliseconds limit,
                                               const Child* server) const {
    using Clock = std::chrono::steady_clock;
    using std::chrono::duration_cast, std::chrono::milliseconds;
    const Clock::time_point begun = Clock::now(), end = begun + kAdvancing * limit;
    Clock::time_point moved = begun;
    const auto server_cpu = [&] {
        return server != nullptr ? server->cpu_time() : milliseconds(0);
    };
    milliseconds cpu_moved = cpu_time(), server_moved = server_cpu();
    std::string stage;
    std::vector<std::string> seen;  // the last stages, each with its time from the beginning
    for (;;) {
        // One try each time: the wait itself decides how long a node may not answer.
        const ReplStage now = repl_stage(command("repl info", milliseconds(0)));
        if (now.online) return ::testing::AssertionSuccess();
        const Clock::time_point at = Clock::now();
        const milliseconds cpu = cpu_time(), server_now = server_cpu();
        // A node answers no command while it handles a message, such as the commit of a whole
        // replication in client_trans_mode B, which takes minutes on two busy cores under the
        // sanitizers: it moves on while it works (a node that takes live changes and answers
        // commands uses a few hundredths of a processor). A node waiting for its server's answer
        // moves on while the server works on it: a whole replication that the upstream tool
        // answers takes over a minute there.
        const auto worked = [&](milliseconds used) {
            return at - moved >= std::chrono::seconds(2) && used * kWorking >= at - moved;
        };
        const bool working =
            (!now.answered && worked(cpu - cpu_moved)) || worked(server_now - server_moved);
        if (now.text != stage || working) {
            if (now.text != stage)
                seen.push_back(std::to_string(duration_cast<milliseconds>(at - begun).count()) +
                               " ms: " + now.text);
            if (seen.size() > 20) seen.erase(seen.begin());
            stage = now.text;
            moved = at;
            cpu_moved = cpu;
            server_moved = server_now;
        }
        if (at - moved > limit || at > end) break;
        // Every answer goes to the node's log: a node that stands still is asked less often.
        std::this_thread::sleep_for(
            std::clamp(duration_cast<milliseconds>(at - moved) / 10, milliseconds(20),
                       milliseconds(500)));
    }
    const auto s = [](Clock::duration d) {
        const long long ms = duration_cast<milliseconds>(d).count();
        return std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100) + " s";
    };
    const Clock::time_point at = Clock::now();
    ::testing::AssertionResult failure = ::testing::AssertionFailure();
    failure << setup_.login << " not online after " << s(at - begun) << ", ";
    if (at - moved > limit) {
        failure << "standing still for " << s(at - moved) << " (" << s(cpu_time() - cpu_moved)
                << " of processor time";
        if (server != nullptr) failure << ", its server's " << s(server_cpu() - server_moved);
        failure << ")";
    } else {
        failure << "still moving after " << kAdvancing << " times " << s(limit);
    }
    failure << "; its last stages:";
    for (const std::string& line : seen)
        failure << "\n  " << line;
    return failure;
}

std::chrono::milliseconds DsNode::cpu_time() const {
    return child_ != nullptr ? child_->cpu_time() : std::chrono::milliseconds(0);
}

std::string DsNode::crc(const std::string& table) const {
    const std::string info = command("repl info");
    const size_t at = info.find("\n  table:" + table + ";");
    if (at == std::string::npos) return "";
    const size_t next = info.find("\n  table:", at + 1);
    const size_t input = info.find("\n  - input:", at);
    if (input == std::string::npos || input > next) return "";
    const std::string key = "; crc:";
    const size_t crc = info.find(key, input);
    return crc == std::string::npos ? "" : info.substr(crc + key.size(), 10);
}

std::string DsNode::next_rev(const std::string& table) const {
    const std::string info = command("repl info");
    const size_t at = info.find("\n  table:" + table + ";");
    if (at == std::string::npos) return "";
    const std::string key = "; nextRev=";
    const size_t rev = info.find(key, at);
    if (rev == std::string::npos) return "";
    const size_t from = rev + key.size();
    return info.substr(from, info.find_first_of("\n;", from) - from);
}

}  // namespace carrow_testing
