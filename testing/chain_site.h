// The whole chain for process tests of the client side: a Carrow site (nats-server), the
// upstream tool with Firm rows F1..Fn and generated tables, and a real data server in the client
// role that replicates them and serves them online. The test process logs in as ROOT to give the
// tool and the data server their text commands. Used by the tests of the client library, of the
// automation module and of its console clients.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/service/credentials.h"
#include "common/service/machine_key.h"
#include "testing/carrow_recorder.h"
#include "testing/carrow_site.h"
#include "testing/ds_node.h"
#include "testing/table_files.h"
#include "testing/upstream.h"

namespace carrow_testing {

// The INI file of an automation client on site: the site's [Carrow] section, [Online], and an
// [APPLICATION] section with the login name and, in the stored form, the password of
// login_of_password (the caller links the service frame's credentials).
inline std::string client_ini(const Site& site, const std::string& name, const std::string& login_of_password) {
    std::ifstream in(site.ini());
    std::stringstream text;
    text << in.rdbuf();
    char stored[STORED_FORM_SIZE];
    EXPECT_TRUE(EncodeStoredPassword(stored, Site::password(login_of_password).c_str(), 0x5EED, GetMachineKey()));
    text << "[Online]\nServiceName=online\n[APPLICATION]\nNAME=" << name << "\nPASSWORD=" << stored << "\n";
    const std::string path = site.dir() + "/client.ini";
    std::ofstream(path) << text.str();
    return path;
}

// The data server's rows of table as a host subscribed with the fields "rev" ("id rev"), or for
// Firm "rev,name" ("id rev|name"), prints them, sorted: from an export the data server writes
// into folder (its [ds] export_folder).
inline std::vector<std::string> exported_rows(const DsNode& ds,
                                              const std::string& folder, const std::string& table) {
    const std::string name = ds.setup().login + "-" + table + ".exp";
    EXPECT_EQ("DB exported to file '" + name + "'",
              ds.command("repl export " + name + " " + table));
    TableRows tables = TableFiles(folder).read(folder + "/" + name);
    std::vector<std::string> rows;
    for (std::string row : tables[table]) {
        // "id:rev" or "id:rev:name"
        const size_t a = row.find(':'), b = row.find(':', a + 1);
        if (b != std::string::npos) row[b] = '|';
        row[a] = ' ';
        rows.push_back(row);
    }
    std::sort(rows.begin(), rows.end());
    return rows;
}

class ChainSite {
  protected:
    // The upstream tool with firms F1..F<firms> (ids and revisions 1..firms) and bonds, and as
    // many generated rows as more asks for, so that the data server has several tables.
    void start_upstream(int firms, const std::vector<std::string>& more) {
        const std::string file = site_.dir() + "/tables.exp";
        TableFiles(site_.dir()).write(file, firms, 3);
        std::vector<std::string> args{"--load", file};
        args.insert(args.end(), more.begin(), more.end());
        up_ = std::make_unique<Upstream>(site_, args);
        login_recording(site_);
        ASSERT_TRUE(up_->ready()) << up_->log();
    }
    // The data server in the client role (login A@FIRM), fed by the tool, sending transaction
    // events; it is online with every input complete when this returns.
    void start_ds(DsStore store) {
        DsNodeSetup setup;
        setup.store = store;
        setup.online = "send_txn_events=1\n";
        setup.extra = "[ds]\nexport_folder=" + site_.dir() + "\n";
        ds_ = std::make_unique<DsNode>(site_, setup);
        ds_->start();
        ASSERT_TRUE(ds_online()) << ds_->log();
    }
    // Waits until the data server is online, while it or the tool it replicates from works.
    ::testing::AssertionResult ds_online() {
        return ds_->wait_online(DsNode::kLimit, &up_->child());
    }
    // Publishes a change through the tool; its answer.
    std::string publish(const std::string& change) { return up_->command(change); }

    // The data server's Firm rows as a host prints them ("id rev|name"), sorted.
    std::vector<std::string> ds_firms() { return exported_rows(*ds_, site_.dir(), "Firm"); }

    Site site_;
    std::unique_ptr<Upstream> up_;
    std::unique_ptr<DsNode> ds_;
};

}  // namespace carrow_testing
