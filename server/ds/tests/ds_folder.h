// A work folder for runs of the data server program: its INI file "ds.ini" (the log "ds.log" in
// the folder, [repl] mode master, and the sections a test adds), runs of the program in the
// folder (so file switches may name files relative to it), and its log.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "testing/child.h"
#include "testing/poll.h"
#include "testing/temp_dir.h"

class DsFolder {
  public:
    // How long a run or a wait for a log line may take: a start on the database under the
    // sanitizers on a busy machine takes a while.
    static constexpr std::chrono::milliseconds kLimit = std::chrono::minutes(2);

    explicit DsFolder(const std::string& prefix) : dir_(prefix) {}

    const std::string& dir() const { return dir_.dir(); }
    std::string path(const std::string& name) const { return dir_.path(name); }
    std::string read(const std::string& name) const { return dir_.read(name); }
    std::string write(const std::string& name, const std::string& text) const {
        return dir_.write(name, text);
    }

    // Writes ds.ini: the log, [repl] with mode, then sections.
    void write_ini(const std::string& sections, const std::string& mode = "master") const {
        std::ofstream(path("ds.ini")) << "[options]\nconsole=-1\nlogfile=" << path("ds.log")
                                      << "\n[repl]\nmode=" << mode << "\nchildren=\n"
                                      << sections;
    }

    // Starts the program on ds.ini with args before it, with a fresh log.
    std::unique_ptr<carrow_testing::Child> start(std::vector<std::string> args) const {
        std::filesystem::remove(path("ds.log"));
        args.insert(args.begin(), MERIDEL);
        args.push_back("ds.ini");
        return std::make_unique<carrow_testing::Child>(args, dir());
    }
    // Runs it to its end; the exit code (-1 when it did not end in time).
    int run(const std::vector<std::string>& args) const {
        return start(args)->wait_exit(kLimit);
    }

    std::string log() const { return read("ds.log"); }
    bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }
    // Waits (bounded) until the log holds text.
    bool await_log(const std::string& text) const {
        return wait_until([&] { return logged(text); }, kLimit);
    }
    // Fails unless the log holds the texts in this order.
    void expect_in_order(const std::vector<std::string>& texts) const {
        const std::string l = log();
        size_t at = 0;
        for (const std::string& t : texts) {
            const size_t found = l.find(t, at);
            ASSERT_NE(found, std::string::npos) << "'" << t << "' missing or out of order in\n"
                                                << l;
            at = found + t.size();
        }
    }

  private:
    TempDir dir_;
};
