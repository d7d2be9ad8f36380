// A host that registers its window with libvesk.so (loaded with dlopen by the host program)
// receives the library's connection and subscription events as the window's messages, against a
// real data server in the client role fed by the upstream tool on a real nats-server.
#include <gtest/gtest.h>

#include <string>

#include "client/vesk/tests/host_process.h"
#include "client/vesk/tests/vesk_fixture.h"
#include "testing/carrow_recorder.h"
#include "testing/carrow_site.h"
#include "testing/ds_node.h"
#include "testing/upstream.h"

namespace vesk_testing {
namespace {

using namespace carrow_testing;

TEST(WindowHost, ConnectionAndSubscriptionEventsArriveAsWindowMessages) {
    Site site;
    Upstream upstream(site, {"--issues", "2", "--quotes", "3"});
    login_recording(site);
    ASSERT_TRUE(upstream.ready()) << upstream.log();
    DsNode ds(site, DsNodeSetup{});
    ds.start();
    ASSERT_TRUE(ds.wait_online()) << ds.log();
    CommServClose();

    const std::string ini = write_vesk_ini(site);

    Host host;
    ASSERT_EQ("ini 0", host.Run("ini " + ini + " 0"));
    ASSERT_EQ("identify 1", host.Run("identify A@FIRM pw-A@FIRM"));
    ASSERT_EQ("registerwnd 1", host.Run("registerwnd"));
    ASSERT_EQ("open 0", host.Run("open"));
    ASSERT_TRUE(host.Wait("wnd ev 16 0")) << "the data server connected\n" << host.Dump();
    const std::string h = host.Run("conn 0 Quote firm_name,qty firm_name - - 0").substr(5);
    ASSERT_NE("0", h);
    for (const std::string& line :
         {"wnd ev 21 " + h, "wnd ev 22 " + h + " 2 c7,d16.0", "wnd ev 26 " + h, "wnd ev 27 " + h}) {
        EXPECT_TRUE(host.Wait(line)) << line << "\n" << host.Dump();
    }
    size_t rows = 0;
    for (const std::string& l : host.Lines()) rows += l.rfind("wnd ev 23 " + h + " ", 0) == 0;
    EXPECT_EQ(3u, rows) << host.Dump();
    EXPECT_EQ("closeconn " + h, host.Run("closeconn " + h));
    EXPECT_TRUE(host.Wait("wnd ev 28 " + h)) << host.Dump();
    for (const std::string& l : host.Lines()) {
        EXPECT_NE(0u, l.rfind("ev ", 0)) << "an event that did not come by the window: " << l;
        EXPECT_NE("wnd event off the window's thread", l);
    }
    EXPECT_EQ("quit 1", host.Run("quit"));
}

}  // namespace
}  // namespace vesk_testing
