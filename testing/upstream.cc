/*
 * Starts the tool as a child process on an INI file derived from the site's, then observes it in
 * two ways. Questions go through command(): ready() checks that an answer comes, while
 * difference() and let_changes_flow() pick table values out of the "status" answer with
 * status_value(). What the tool writes by itself is read from its record and log files, anew on
 * each call, so a caller sees them as they are at that moment.
 */
#include "testing/upstream.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/text_file.h"

namespace carrow_testing {

namespace {

// The value of key ("next_rev", "crc") of table in the tool's "status" answer
// ("Issue next_id=21 next_rev=40 crc=0x0000ABCD; Quote ...").
std::string status_value(const std::string& status, const std::string& table,
                         const std::string& key) {
    // The first table has no "; " before it, so it is matched at the start; a later one is found
    // at its separator. The search for the closing ';' starts at at + 2 to pass that separator.
    size_t at = status.rfind(table + " next_id=", 0) == 0 ? 0 : status.find("; " + table + " ");
    if (at == std::string::npos) return "";
    const size_t end = status.find(';', at + 2);
    const std::string part = status.substr(at, end == std::string::npos ? end : end - at);
    const size_t value = part.find(" " + key + "=");
    if (value == std::string::npos) return "";
    // Skips the space, the key and the '=': 10 characters for " next_rev=", which leaves "40" in
    // the example above. For the last field no space follows, and the huge count makes substr take
    // the rest.
    const size_t from = value + key.size() + 2;
    return part.substr(from, part.find(' ', from) - from);
}

}  // namespace

const char* Upstream::program() {
    return UPSTREAM_PROGRAM;
}

Upstream::Upstream(Site& site, const std::vector<std::string>& args, const std::string& extra_repl,
                   const std::string& extra)
    : commands_(site, DsNode::kAdvancing * DsNode::kLimit) {
    const std::string dir = site.dir();
    ini_ = dir + "/upstream.ini";
    log_ = dir + "/upstream.log";
    record_ = dir + "/upstream.record";
    // Overwriting gives a fresh copy, so the sections appended below do not pile up when a site
    // gets a second Upstream.
    std::filesystem::copy_file(site.ini(), ini_, std::filesystem::copy_options::overwrite_existing);
    {
        // No console copy of the log: nobody reads the tool's standard output, and a full pipe
        // would stop the tool in its next log line.
        std::ofstream out(ini_, std::ios::app);
        // extra_repl continues the [repl] section that is open at this point, so its lines need no
        // header; extra must bring its own header to leave that section.
        out << "[APPLICATION]\nNAME=ROOT\nPASSWORD=" << Site::password("ROOT")
            << "\n[options]\nconsole=-1\nlogfile=" << log_ << "\n[repl]\nmode=master\nchildren=\n"
            << extra_repl << extra;
    }
    std::vector<std::string> argv{program()};
    bool has_record = false;
    for (const std::string& a : args) {
        argv.push_back(a);
        has_record = has_record || a == "--record";
    }
    if (!has_record) {
        argv.push_back("--record");
        argv.push_back(record_);
    }
    argv.push_back(ini_);
    // Started last: the stream above is closed by now, so the tool finds its INI file complete.
    child_ = std::make_unique<Child>(argv);
}

std::string Upstream::command(const std::string& text, std::chrono::milliseconds limit) {
    return commands_.command(kAddress, text, child_->pid(), limit, DsNode::kAdvancing);
}

bool Upstream::ready() {
    return command("status", DsNode::kLimit).rfind("FAILED", 0) != 0;
}

std::string Upstream::difference(const DsNode& node, const std::vector<std::string>& tables) {
    const std::string status = command("status");
    if (status.rfind("FAILED", 0) == 0) return "the upstream did not answer its status: " + status;
    std::string out;
    for (const std::string& t : tables) {
        const std::string crc = node.crc(t), rev = node.next_rev(t);
        // The tool's status leaves out the tables it holds nothing of.
        std::string up_crc = status_value(status, t, "crc"),
                    up_rev = status_value(status, t, "next_rev");
        if (up_rev.empty()) {
            up_crc = "0x00000000";
            up_rev = "1";
        }
        if (crc != up_crc || rev != up_rev) {
            out += " " + t + ": crc " + crc + " rev " + rev + " (upstream " + up_crc + " rev " +
                   up_rev + ")";
        }
    }
    return out.empty() ? "" : node.setup().login + out;
}

void Upstream::let_changes_flow(const std::string& table, int n, std::chrono::milliseconds limit) {
    // The leading "0" lets stoi read a missing value as 0 instead of throwing; "040" is still 40,
    // as stoi reads decimal.
    auto rev = [&] { return std::stoi("0" + status_value(command("status"), table, "next_rev")); };
    const int from = rev();
    EXPECT_TRUE(wait_until([&] { return rev() >= from + n; }, limit)) << log();
}

std::vector<std::string> Upstream::records() const {
    std::vector<std::string> lines;
    std::istringstream in(read_file(record_));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string Upstream::log() const {
    return read_file(log_);
}

// Returns the oldest matching line, so a record from before the call ends the wait at once.
std::string Upstream::wait_record(const std::string& prefix) const {
    std::string found;
    wait_until([&] {
        for (const std::string& line : records()) {
            if (line.rfind(prefix, 0) == 0) {
                found = line;
                return true;
            }
        }
        return false;
    });
    return found;
}

}  // namespace carrow_testing
