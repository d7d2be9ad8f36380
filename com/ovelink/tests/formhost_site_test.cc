// The form host on the whole chain (nats-server, the upstream tool, a real data server): a
// ConnectionDO and an OnlineDO on the Quote table, every event of both printed, and a consumer
// bound to the OnlineDO that prints the rows it reads through the row set, which equal the data
// server's table after the snapshot and after live changes. The form runs in real windows on a
// display of its own and is written as a PNG.
#include <cstdio>
#include <cstring>

#include "com/ovelink/tests/connection_fixture.h"
#include "testing/child.h"
#include "testing/convergence.h"
#include "testing/png_image.h"
#include "testing/xvfb.h"

namespace {

using namespace carrow_testing;

class FormHostSite : public ApartmentModuleTest, protected ChainSite {
  protected:
    void TearDown() override {
        CommServClose();
        ApartmentModuleTest::TearDown();
    }
    // The data server's Quote rows as the consumer prints them with the fields
    // rev,issue_name,firm_name: "id|rev|issue|firm", sorted.
    std::vector<std::string> ds_quotes() {
        std::vector<std::string> rows;
        for (const Quote_rec& r : online_testing::quote_table(*ds_, site_.dir()))
            rows.push_back(std::to_string(r.id) + "|" + std::to_string(r.rev) + "|" + r.issue_name + "|" + r.firm_name);
        std::sort(rows.begin(), rows.end());
        return rows;
    }
    // Reads the host's output up to the end of the next block of rows that follows a line
    // beginning with after (any line when empty); the block's rows, sorted. Every line read is kept.
    std::vector<std::string> next_rows(Child& host, const std::string& after) {
        bool armed = after.empty();
        for (std::string line; !(line = host.line()).empty();) {
            seen_.push_back(line);
            if (!armed) {
                armed = line.rfind(after, 0) == 0;
                continue;
            }
            if (line.rfind("ONL rows(", 0) != 0) continue;
            const size_t count = std::stoul(line.substr(9));
            EXPECT_EQ("ONL rows(" + std::to_string(count) + "): _id_|rev|issue_name|firm_name", line);
            std::vector<std::string> rows;
            while (rows.size() < count) {
                const std::string row = host.line();
                seen_.push_back(row);
                if (row.rfind("ONL row: ", 0) != 0) break;
                rows.push_back(row.substr(9));
            }
            std::sort(rows.begin(), rows.end());
            return rows;
        }
        return {"(no rows printed)"};
    }
    bool printed(const std::string& prefix) const {
        return std::any_of(seen_.begin(), seen_.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    }

    std::vector<std::string> seen_;
};

TEST_F(FormHostSite, BoundConsumerPrintsTheQuoteTableAsItChanges) {
    XvfbServer display;
    ASSERT_FALSE(display.name().empty());
    ASSERT_NO_FATAL_FAILURE(start_upstream(3, {"--issues", "6", "--quotes", "12"}));
    ASSERT_NO_FATAL_FAILURE(start_ds(DsStore::flat_file));
    ASSERT_EQ(S_OK, register_());
    const std::string ini = client_ini(site_, "A@FIRM", "A@FIRM");
    const std::string png = site_.dir() + "/form.png";

    setenv("DISPLAY", display.name().c_str(), 1);
    Child host({build_dir_ + "/../../tools/formhost/formhost"});
    unsetenv("DISPLAY");
    for (const std::string& step : {
             std::string("form 420 120 Quotes"),
             std::string("place CONN Dabrix.ConnectionDO 10 10 190 60"),
             std::string("place ONL Dabrix.OnlineDO 220 10 190 60"),
             std::string("put ONL Caption Quotes"),
             std::string("bind ONL rows"),
             "call CONN Open " + ini,
             std::string("wait-for CONN DSConnected 30000"),
             std::string("call ONL Open 0 Quote rev,issue_name,firm_name id"),
             std::string("wait-for ONL Synchronized 30000"),
         })
        host.send(step);
    EXPECT_EQ(ds_quotes(), next_rows(host, "ONL.Synchronized("));

    // Live changes: each is printed as an event and the rows are read again.
    const std::vector<std::string> before = ds_quotes();
    ASSERT_FALSE(before.empty());
    const std::string first = before.front().substr(0, before.front().find('|'));
    const std::string last = before.back().substr(0, before.back().find('|'));
    ASSERT_EQ("*OK*", publish("update Quote " + first + " firm_name=CHANGED").substr(0, 4));
    ASSERT_EQ("*OK*", publish("delete Quote " + last).substr(0, 4));
    host.send("wait-for ONL DeleteRow 30000");
    EXPECT_EQ(ds_quotes(), next_rows(host, "ONL.DeleteRow("));
    EXPECT_NE(before, ds_quotes());

    host.send("png " + png);
    host.close_input();
    for (std::string line; !(line = host.line()).empty();) seen_.push_back(line);
    EXPECT_EQ(0, host.wait_exit());
    for (const char* event : {"bind ONL rows Online: waiting for the data", "CONN.DSConnected(", "ONL.PropertyChanged(",
                              "ONL.Clear(", "ONL.Format(", "ONL.DataMemberChanged(", "ONL.AddRow(", "ONL.Synchronized(",
                              "ONL.UpdateRow(", "ONL.DeleteRow(", "wrote " })
        EXPECT_TRUE(printed(event)) << event << "\n" << testing::PrintToString(seen_);

    // The two controls as boxes with their captions at the top.
    PngImage image(png);
    ASSERT_TRUE(image.ok()) << png;
    for (int left : {10, 220}) {
        // The box's top edge: the first black pixel down its middle (the caption bar is blue).
        int top = 0;
        while (top < image.height() && !near(image.at(left + 95, top), WIN_COLOR_TEXT)) ++top;
        ASSERT_LT(top + 60, image.height()) << left;
        // Its left edge: the first black pixel across its middle (the form's border comes first).
        int x = left;
        while (x < left + 20 && !near(image.at(x, top + 30), WIN_COLOR_TEXT)) ++x;
        EXPECT_EQ(60, image.count(win_rect{x, top, 1, 60}, WIN_COLOR_TEXT)) << left;  // its left side
        EXPECT_GT(image.dark(win_rect{x + 40, top + 2, 110, 14}), 20) << left;         // its caption
        EXPECT_EQ(0, image.dark(win_rect{x + 5, top + 25, 180, 30})) << left;          // its empty inside
    }
}

}  // namespace
