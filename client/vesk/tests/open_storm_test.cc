// A hundred subscriptions (ten subscriber processes on the client library, ten each) open a
// 5,000-row table of a real data server at once. The data server serves the open requests one
// after the other, a whole snapshot each, so most requests wait in its queue longer than the
// requesters wait for an answer (1 s here: what a larger site meets with its 30 s). The library
// must neither give those subscriptions up nor bury the data server under the same requests
// again (each one a whole snapshot more, faster than it can send them): every subscription ends
// open and equal to the data server's table after one snapshot, with no command of an operator,
// and follows a live change. The test prints the time this took.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/vesk/tests/copy_digest.h"
#include "testing/chain_site.h"
#include "testing/child.h"
#include "testing/text_file.h"

namespace vesk_testing {
namespace {

using namespace carrow_testing;

constexpr int kProcesses = 10;
constexpr int kPerProcess = 10;
constexpr int kRows = 5000;
// How long the subscriptions may take to come equal to the table: a hundred snapshots take some
// 15 s under the sanitizers, and two minutes or more when several such tests share two cores. A
// storm of repeated requests shows in the count of snapshots, not in the time.
constexpr auto kConverge = 15 * kTestWait;
// How many times kConverge a wait for subscriptions that keep coming may take in all.
constexpr int kConvergeRounds = 4;

// What the test knows of one subscription from its process's lines.
struct Seen {
    bool opened = false;
    bool synchronized = false;
    std::string digest;
    int snapshots = 0;
    int losses = 0;
};

// A subscriber process (vesk_copies) and what its lines said so far.
class Copies {
  public:
    // first: the subscriptions take the single rows first, first+1, ... (vesk_copies); 0 the
    // whole table. The process waits for its login until go.
    Copies(const std::string& ini, const std::string& login, int count, int first = 0)
        : child_(arguments(ini, login, count, first)), login_(login), seen_(count) {}
    void go() { child_.send(Site::password(login_)); }

    // Takes the lines that have come, without waiting for more.
    void read() {
        for (std::string l; !(l = child_.line(std::chrono::milliseconds(5))).empty();) {
            if (l.rfind("UNREACHABLE ", 0) == 0) {
                ++unreachable_;
                last_unreachable_ = l;
                continue;
            }
            if (l.rfind("library ", 0) == 0) {
                unanswered_ += l.find("OnOpened: table=Firm - error") != std::string::npos;
                last_library_ = l;
                continue;
            }
            const size_t blank = l.find(' ');
            const size_t k = std::strtoul(l.c_str(), nullptr, 10);
            if (blank == std::string::npos || k >= seen_.size()) continue;
            Seen& s = seen_[k];
            const std::string what = l.substr(blank + 1);
            const std::string word = what.substr(0, what.find(' '));
            const std::string rest = what.substr(word.size() + (word.size() < what.size()));
            if (word == "opened") s.opened = true;
            if (word == "lost") {
                s.opened = false;
                ++s.losses;
            }
            if (word == "begin") {
                s.synchronized = false;
                ++s.snapshots;
            }
            if (word == "synchronized") s.synchronized = true;
            if (word == "synchronized" || word == "changed") s.digest = rest;
        }
    }
    // How many subscriptions are open and hold a complete copy whose digest is digest.
    int equal(const std::string& digest) const {
        int n = 0;
        for (const Seen& s : seen_)
            n += s.opened && s.synchronized && s.digest == digest;
        return n;
    }
    // "opened O, synchronized S, snapshots N, losses L, ...", the library's last line, the login
    // tries that reached no server and whether the process still runs: for a failure's message.
    std::string counts() {
        int opened = 0, synchronized = 0, losses = 0;
        for (const Seen& s : seen_) {
            opened += s.opened;
            synchronized += s.synchronized;
            losses += s.losses;
        }
        return "opened " + std::to_string(opened) + ", synchronized " +
               std::to_string(synchronized) + ", snapshots " + std::to_string(snapshots()) +
               ", losses " + std::to_string(losses) + ", first digest " + seen_[0].digest +
               ", last line of the library: " + last_library_ + ", login tries unreachable " +
               std::to_string(unreachable_) + " (" + last_unreachable_ + "), " + state();
    }
    // Whether a complete copy has come to differ from the one whose digest is digest.
    bool changed_from(const std::string& digest) const {
        for (const Seen& s : seen_)
            if (s.synchronized && s.digest != digest) return true;
        return false;
    }
    int snapshots() const {
        int n = 0;
        for (const Seen& s : seen_)
            n += s.snapshots;
        return n;
    }
    int unanswered() const { return unanswered_; }
    // Whether subscription k is open and holds a complete copy whose digest is digest.
    bool holds(size_t k, const std::string& digest) const {
        return seen_[k].opened && seen_[k].synchronized && seen_[k].digest == digest;
    }
    // Stops it as a user would; its exit code, or -1 when it did not end: on busy cores an ending
    // process may take long over its goodbye and the sanitizer's checks, so it is waited for while
    // it works.
    int stop() {
        if (ended()) return exit_code();
        ::kill(child_.pid(), SIGTERM);
        status_ = child_.wait_status_while_working();
        return exit_code();
    }

  private:
    // Whether the process has ended (its wait status is then in status_).
    bool ended() {
        if (status_ == -1 && child_.pid() > 0)
            status_ = child_.wait_status(std::chrono::milliseconds(0));
        return status_ != -1;
    }
    int exit_code() const {
        return status_ != -1 && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    }
    std::string state() {
        if (!ended()) return "running";
        return WIFEXITED(status_) ? "exited with " + std::to_string(WEXITSTATUS(status_))
                                  : "ended by signal " + std::to_string(WTERMSIG(status_));
    }
    static std::vector<std::string> arguments(const std::string& ini, const std::string& login,
                                              int count, int first) {
        std::vector<std::string> args{VESK_COPIES, ini, login, std::to_string(count), "Firm",
                                      "rev,name"};
        if (first != 0) args.push_back(std::to_string(first));
        return args;
    }

    Child child_;
    std::string login_;
    std::vector<Seen> seen_;
    int unanswered_ = 0;
    std::string last_library_;
    int unreachable_ = 0;
    std::string last_unreachable_;
    int status_ = -1;
};

class OpenStorm : public ::testing::Test, protected ChainSite {
  protected:
    void TearDown() override {
        processes_.clear();
        ds_.reset();
        up_.reset();
        CommServClose();
    }
    // Waits (bounded) until every subscription is open and equal to the rows; how many are.
    int all_equal(const std::vector<std::string>& rows, std::chrono::milliseconds limit) {
        const std::string digest = copy_digest(copy_of(rows));
        int equal = 0;
        wait_until(
            [&] {
                equal = 0;
                for (auto& p : processes_) {
                    p->read();
                    equal += p->equal(digest);
                }
                return equal == kProcesses * kPerProcess;
            },
            limit);
        if (equal != kProcesses * kPerProcess) {
            ADD_FAILURE() << equal << " subscriptions open and equal to the table (" << digest
                          << ")";
            for (const auto& p : processes_)
                ADD_FAILURE() << p->counts();
        }
        return equal;
    }

    // The site's [Carrow] section for the subscriber processes. Dozens of processes logging in
    // at once, beside other tests on the same cores, find the network server seconds late: they
    // wait for it as long as any wait of the tests, not the site's 2 s, before their login fails,
    // and a process tries its login again when the server gave up on it for coming late (its
    // UNREACHABLE lines), within the wait for the subscriptions.
    std::string carrow_section() {
        std::string text = read_file(site_.ini());
        const std::string connect_wait = "connect_timeout = 2000";
        const size_t at = text.find(connect_wait);
        EXPECT_NE(std::string::npos, at);
        if (at != std::string::npos) {
            text.replace(at, connect_wait.size(),
                         "connect_timeout = " + std::to_string(kTestWait.count()));
        }
        return text;
    }

    std::vector<std::unique_ptr<Copies>> processes_;
};

TEST_F(OpenStorm, AHundredSubscriptionsOpeningAtOnceEndOpenAndEqualToTheTable) {
    // Heartbeats far apart: a dozen processes busy on a loaded machine must not look gone (a
    // lost data server is another test's subject).
    site_.write_ini("heartbeat = 2000\npresence_misses = 10\n");
    ASSERT_NO_FATAL_FAILURE(start_upstream(kRows, {}));
    ASSERT_NO_FATAL_FAILURE(start_ds(DsStore::memory));
    const std::vector<std::string> table = ds_firms();
    ASSERT_EQ(static_cast<size_t>(kRows), table.size());
    // Each process has an address of its own (the login's service s0, s1, ...), and waits 1 s
    // for the answer to a request.
    const std::string carrow = carrow_section();
    const std::string answer_wait = "timeout = 3000";
    ASSERT_NE(std::string::npos, carrow.find(answer_wait));

    const auto started = std::chrono::steady_clock::now();
    for (int p = 0; p < kProcesses; ++p) {
        std::string text = carrow;
        text.replace(text.find(answer_wait), answer_wait.size(), "timeout = 1000");
        text += "[Online]\nServiceName=s" + std::to_string(p) + "\n";
        const std::string path = site_.dir() + "/s" + std::to_string(p) + ".ini";
        std::ofstream(path) << text;
        processes_.push_back(std::make_unique<Copies>(path, "A@FIRM", kPerProcess));
        processes_.back()->go();
    }
    const int equal = all_equal(table, kConverge);
    ASSERT_EQ(kProcesses * kPerProcess, equal);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    int snapshots = 0, unanswered = 0;
    for (const auto& p : processes_) {
        snapshots += p->snapshots();
        unanswered += p->unanswered();
    }
    printf(
        "%d subscriptions open and equal to the %d-row table after %.1f s: %d snapshots sent "
        "them, %d open requests not answered in time\n",
        kProcesses * kPerProcess, kRows, seconds, snapshots, unanswered);
    EXPECT_EQ(kProcesses * kPerProcess, snapshots)
        << "a request not answered in time was sent again while the data server had it";

    // A live change reaches every copy.
    ASSERT_EQ(0u, publish("update Firm 7 name=changed").rfind("*OK* rev ", 0));
    // Once a copy has it, the data server's table has it (reading the table is slow: once).
    const std::string before = copy_digest(copy_of(table));
    ASSERT_TRUE(wait_until(
        [&] {
            for (auto& p : processes_) {
                p->read();
                if (p->changed_from(before)) return true;
            }
            return false;
        },
        std::chrono::seconds(60)));
    const std::vector<std::string> changed = ds_firms();
    ASSERT_NE(table, changed);
    EXPECT_EQ(kProcesses * kPerProcess, all_equal(changed, std::chrono::seconds(60)));
    for (auto& p : processes_)
        EXPECT_EQ(0, p->stop()) << p->counts();
    EXPECT_EQ(0, ds_->stop()) << ds_->log();
}

// Forty subscriber processes of one login share one address, and the data server tells their
// subscriptions apart by connection id alone. Started together, each with two subscriptions of
// its own rows (one under an id the library chooses, one under its handle's value), every process
// gets exactly its rows, the data server counts every subscription, and once half of the
// processes have stopped the others still get every change.
TEST_F(OpenStorm, ProcessesOfOneAddressKeepTheirOwnSubscriptions) {
    constexpr int kSharing = 40;
    constexpr int kEach = 2;
    site_.write_ini("heartbeat = 2000\npresence_misses = 10\n");
    ASSERT_NO_FATAL_FAILURE(start_upstream(kSharing * kEach, {}));
    ASSERT_NO_FATAL_FAILURE(start_ds(DsStore::memory));
    const std::string path = site_.dir() + "/shared.ini";
    std::ofstream(path) << carrow_section() << "[Online]\nServiceName=online\n";
    for (int p = 0; p < kSharing; ++p)
        processes_.push_back(std::make_unique<Copies>(path, "A@FIRM", kEach, 1 + p * kEach));
    // All log in and open at once.
    for (auto& p : processes_)
        p->go();

    // Each process's subscriptions hold just their own row (ids 1 + p * kEach + k).
    auto own_rows = [&](int from, const std::vector<std::string>& rows, const std::string& phase) {
        std::map<std::string, std::string> digest;  // id -> digest of its row alone
        for (const std::string& row : rows)
            digest[row.substr(0, row.find(' '))] = copy_digest(copy_of({row}));
        const int want = (kSharing - from) * kEach;
        int held = -1;
        const auto ds_time = ds_->cpu_time();
        // Forty processes on two busy cores share the data server's sliver of a processor, so
        // their subscriptions come one by one, minutes apart in all: the wait goes on while they
        // come (or are lost and opened again), and fails once none changed for kConverge.
        auto changed = std::chrono::steady_clock::now();
        wait_until(
            [&] {
                int now_held = 0;
                for (int p = from; p < kSharing; ++p) {
                    processes_[p]->read();
                    for (int k = 0; k < kEach; ++k)
                        now_held +=
                            processes_[p]->holds(k, digest[std::to_string(1 + p * kEach + k)]);
                }
                const auto now = std::chrono::steady_clock::now();
                if (now_held != held) changed = now;
                held = now_held;
                return held == want || now - changed > kConverge;
            },
            kConvergeRounds * kConverge);
        const bool all = held == want;
        EXPECT_TRUE(all) << phase << ": " << held << " subscriptions hold their own row";
        // A data server starved of the processor, or one that lost a subscription it was asked
        // for: its processor time during the wait and its list tell which.
        if (!all) {
            ADD_FAILURE() << "the data server used " << (ds_->cpu_time() - ds_time).count()
                          << " ms of processor time during the wait; "
                          << ds_->command("conn list", std::chrono::milliseconds(0));
        }
        for (int p = from; !all && p < kSharing; ++p)
            ADD_FAILURE() << "process " << p << ": " << processes_[p]->counts();
        return all;
    };
    ASSERT_TRUE(own_rows(0, ds_firms(), "opened"));
    // Should the data server count fewer, its list, what it logged of dropping subscriptions and
    // each process's lines tell whose subscriptions it dropped, when, and whether that process
    // lost its connection meanwhile.
    const std::string counted = ds_->command("conn");
    EXPECT_EQ(counted, "ds: online connections: " + std::to_string(kSharing * kEach));
    if (counted != "ds: online connections: " + std::to_string(kSharing * kEach)) {
        ADD_FAILURE() << ds_->command("conn list");
        const std::string log = ds_->log();
        ADD_FAILURE() << lines_with(log, "removing") << lines_with(log, "CommServCallback: 0xFF");
        for (int p = 0; p < kSharing; ++p)
            ADD_FAILURE() << "process " << p << ": " << processes_[p]->counts();
    }

    // Half of them stop; the others' subscriptions stay, and every change of their rows reaches
    // them. The data server, with its sliver of a processor, drops the stopped ones' subscriptions
    // one by one.
    for (int p = 0; p < kSharing / 2; ++p)
        EXPECT_EQ(0, processes_[p]->stop()) << processes_[p]->counts();
    EXPECT_TRUE(wait_until(
        [&] {
            return ds_->command("conn") ==
                   "ds: online connections: " + std::to_string(kSharing / 2 * kEach);
        },
        kConverge))
        << ds_->command("conn");
    for (int id = kSharing / 2 * kEach + 1; id <= kSharing * kEach; ++id) {
        const std::string answer =
            publish("update Firm " + std::to_string(id) + " name=N" + std::to_string(id));
        ASSERT_EQ(0u, answer.rfind("*OK* rev ", 0)) << answer;
    }
    // The data server's rows once it has every change (reading them is slow: a few times).
    std::vector<std::string> changed;
    ASSERT_TRUE(wait_until(
        [&] {
            changed = ds_firms();
            return std::count_if(changed.begin(), changed.end(), [](const std::string& row) {
                       return row.find("|N") != std::string::npos;
                   }) == kSharing / 2 * kEach;
        },
        std::chrono::seconds(60)));
    ASSERT_TRUE(own_rows(kSharing / 2, changed, "changed"));
    for (int p = kSharing / 2; p < kSharing; ++p)
        EXPECT_EQ(0, processes_[p]->stop()) << processes_[p]->counts();
    EXPECT_EQ(0, ds_->stop()) << ds_->log();
}

}  // namespace
}  // namespace vesk_testing
