// The upstream tool (tools/upstream) as a child process on a test's Carrow site: logged in as ROOT
// with the service "master" (so that it also receives the alerts sent to "ROOT.master"), the
// replication engine as master, its log and record file in the site's folder. Tests talk to it
// with text commands (see upstream --help), which it takes from a login of ROOT of its own.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "testing/carrow_site.h"
#include "testing/child.h"
#include "testing/command_login.h"
#include "testing/ds_node.h"

namespace carrow_testing {

class Upstream {
  public:
    static constexpr const char* kAddress = "ROOT.master";
    // The tool's program file.
    static const char* program();

    // Writes the tool's INI file (the site's [Carrow], the login, [options] logfile, [repl]
    // mode=master with extra_repl's lines, then extra) and starts the tool with args (its options,
    // the INI file is added). The record file is passed unless args name one.
    Upstream(Site& site, const std::vector<std::string>& args, const std::string& extra_repl = "",
             const std::string& extra = "");

    // Waits until the tool answers text commands, as long as a node's start may take.
    bool ready();
    // Sends a text command and returns the answer, sending it again only while the tool's address
    // is not there yet. The tool takes commands in turn with its other work (a whole replication
    // answered twice to a data server that asked again takes minutes on two busy cores): the
    // answer is waited for while the tool works (Child::wait_while_working, each wait limit, up
    // to DsNode::kAdvancing of them). "FAILED ..." when no answer came.
    std::string command(const std::string& text, std::chrono::milliseconds limit = kTestWait);
    // How node's tables differ from the tool's: "" when each of tables has the tool's checksum
    // and next revision (from "status"; a table the tool holds nothing of: 0x00000000 and 1),
    // else the node's login and the differences.
    std::string difference(const DsNode& node, const std::vector<std::string>& tables);
    // Waits (bounded by limit) until the tool has used at least n more revisions of table.
    void let_changes_flow(const std::string& table, int n,
                          std::chrono::milliseconds limit = DsNode::kLimit);

    // The lines of the record file and the log file ("" when missing).
    std::vector<std::string> records() const;
    std::string log() const;
    // Waits for a record line that begins with prefix; "" when none came in time.
    std::string wait_record(const std::string& prefix) const;

    const std::string& ini() const { return ini_; }
    const std::string& record_path() const { return record_; }
    Child& child() { return *child_; }

  private:

    std::string ini_, log_, record_;
    std::unique_ptr<Child> child_;
    CommandLogin commands_;
};

}  // namespace carrow_testing
