#include "testing/upstream.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/carrow_recorder.h"
#include "testing/text_file.h"

namespace carrow_testing {

const char* Upstream::program() {
    return UPSTREAM_PROGRAM;
}

Upstream::Upstream(Site& site, const std::vector<std::string>& args, const std::string& extra_repl,
                   const std::string& extra) {
    const std::string dir = site.dir();
    ini_ = dir + "/upstream.ini";
    log_ = dir + "/upstream.log";
    record_ = dir + "/upstream.record";
    std::filesystem::copy_file(site.ini(), ini_, std::filesystem::copy_options::overwrite_existing);
    {
        // No console copy of the log: nobody reads the tool's standard output, and a full pipe
        // would stop the tool in its next log line.
        std::ofstream out(ini_, std::ios::app);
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
    child_ = std::make_unique<Child>(argv);
}

std::string Upstream::command(const std::string& text) {
    std::string answer;
    wait_until([&] {
        answer = send_text(COMMSERV_CLASS_COMMAND, COMMSERV_CODE_TEXT, kAddress, text);
        return answer.rfind("FAILED", 0) != 0;
    });
    return answer;
}

bool Upstream::ready() {
    return command("status").rfind("FAILED", 0) != 0;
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
