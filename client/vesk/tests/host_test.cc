// libvesk.so as a host meets it: loaded with dlopen by a separate program (tests/host) on a real
// nats-server, against the fake data server's answers in this process.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "client/vesk/msg_scheme.h"
#include "client/vesk/tests/central_scheme.h"
#include "testing/fake_ds.h"
#include "client/vesk/tests/host_process.h"
#include "common/bcd.h"
#include "platform/carrow/endpoint.h"
#include "testing/carrow_site.h"
#include "testing/central_node.h"
#include "testing/temp_dir.h"
#include "testing/test_keys.h"

namespace vesk_testing {
namespace {

using carrow_testing::Site;

// Checks the library from outside, first by looking its names up in this process and then by
// driving child hosts and comparing their output lines. The signing test needs only an INI file
// with a kit folder and starts a new host for each exit code. The HostProcess tests share a
// fixture that writes one INI file for the site, the fake data server and the host, and that has
// the server answering before the host opens. Each test then changes what the servers answer,
// sends commands and waits for lines, because events arrive on their own time.
TEST(LibraryExports, OnlyTheInterfaceIsExported) {
    void* library = dlopen(LIBVESK, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, library) << dlerror();
    for (const char* name :
         {"veskSetIniPathEx", "veskSetIniPath", "veskIdentify", "veskOpen", "veskClose",
          "veskCloseAsynch", "veskRegisterCallback", "veskManualRegisterCallback",
          "veskRegisterWnd", "veskManualRegisterWnd",
          "veskManualProcessMsg", "veskPrintf", "veskStringToDateTime", "veskGetReplyError",
          "veskOpenScheme", "veskOpenSchemeAsynch", "veskCloseScheme", "veskGetTable",
          "veskTableGetColumn", "veskGetNextConnectionID", "veskOpenConnection",
          "veskOpenConnectionWithOrderBy", "veskOpenConnectionEx",
          "veskOpenConnectionExWithOrderBy", "veskCloseConnection", "veskOpenMsgScheme",
          "veskOpenMsgSchemeAsynch", "veskCloseMsgScheme", "veskGetMsg", "veskFindMsg",
          "veskGetMsgField", "veskFindMsgField", "veskInitCryptoSign", "veskCloseCryptoSign",
          "veskSendMsg", "veskPostMsg", "veskGetReplyName", "veskGetReplyValue"}) {
        EXPECT_NE(nullptr, dlsym(library, name)) << name;
    }
    // The library's own modules and the messaging library stay inside.
    for (const char* name : {"_Z13vesk_dispatchP11CommServMsgm", "_Z13vesk_registryv",
                             "_Z16CommServOpenPathPKc"}) {
        // A mangled name includes the parameter types, so if one of these functions changes its
        // signature the name here must change too, or the lookup gives null without testing
        // anything.
        EXPECT_EQ(nullptr, dlsym(library, name)) << name;
    }
    dlclose(library);
}

// A host that opens signing and ends without closing it (the library keeps its signing object for
// the process) ends with its own exit code, every time.
TEST(HostSigning, EndingWithSigningOpenKeepsTheHostsCode) {
    const std::string& keys = test_keys_folder(TESTKEYS);
    ASSERT_FALSE(keys.empty()) << "crypto-testkeys failed";
    TempDir dir("vesk-host-signing");
    // Signing is opened without the open command, so the file needs no server settings.
    const std::string ini = dir.write("vesk.ini", "[Crypto]\nKitFolder=" KITS_DIR "/full\n");
    // 20 runs, each with its own exit code (none is 1, a sanitizer report's).
    for (int code = 41; code <= 60; ++code) {
        // A new process for each round, since the exit command ends the previous one. The
        // constructor returns once the library is loaded and "ready" has been read.
        Host host;
        ASSERT_EQ("ini 0", host.Run("ini " + ini + " 0"));
        ASSERT_EQ("initsign 1", host.Run("initsign " + keys + "/kit/participant 200001 A@FIRM"));
        // A host killed by a signal while ending gives -1 here, which matches none of the codes 41
        // to 60.
        ASSERT_EQ(code, host.Exit(code)) << host.Dump();
    }
}

// A row with its id and a function that writes its two fields, in the order of the "u4,c10" type
// text. The lambda keeps the pointer and not the text, so name must outlive the row; the callers
// pass literals.
FakeRow quote(uint32_t id, uint32_t number, const char* name) {
    return {id, [=](CommServMsg* m) { CommServMsgCompose(m, "4c", number, name); }};
}

// Members are destroyed in reverse order, so the host goes first, then the data server, then the
// site they both use. The host process is already running when SetUp starts, but reads no settings
// until Start.
class HostProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        std::ifstream in(site_.ini());
        std::stringstream text;
        text << in.rdbuf() << "[Online]\nServiceName=online\n";
        ini_ = site_.dir() + "/vesk.ini";
        std::ofstream(ini_) << text.str();
        // The server and its table must be in place before Start, which waits for the data
        // server's answer to the probe.
        ds_ = std::make_unique<FakeDs>(ini_);
        ASSERT_TRUE(ds_->ok());
        ds_->SetTable(2, "u4,c10", {quote(1, 7, "IBM"), quote(2, 8, "ACME")});
        host_.Start(ini_);
    }

    Site site_;
    std::string ini_;
    std::unique_ptr<FakeDs> ds_;
    Host host_;
};

TEST_F(HostProcess, SubscriptionSchemeAndForgedAnswers) {
    // Cuts off "conn ", five characters, and leaves the handle; 0 would mean that no connection
    // was opened.
    const std::string h = host_.Run("conn 0 Quote number,name id - - 0").substr(5);
    ASSERT_NE("0", h);
    ASSERT_TRUE(host_.Wait("ev 26 " + h)) << host_.Dump();
    EXPECT_TRUE(host_.Wait("ev 22 " + h + " 2 u4,c10"));
    EXPECT_TRUE(host_.Wait("ev 23 " + h + " 1 7|IBM"));
    EXPECT_TRUE(host_.Wait("ev 23 " + h + " 2 8|ACME"));
    // The id under which the data server knows the subscription, as opposed to the host's handle
    // h. Rows and the closing request carry this one.
    const uint32_t id = ds_->opens().back().id;

    // Another login forges a row for the connection; then the data server sends one.
    carrow::Endpoint forger;
    ASSERT_TRUE(forger.open(ini_));
    ASSERT_TRUE(forger.identify("B@FIRM", Site::password("B@FIRM").c_str(), ""));
    ASSERT_TRUE(forger.register_callback("ds", [](CommServMsg*, CommServMsg*) { return COMMSERV_HANDLED; }));
    CommServMsg m;
    CommServConstructMsg(&m);
    m.code = LIBMSG_ONLINESRV_ADDROW;
    CommServSetMsgToAddress(&m, "A@FIRM.online");
    // The forged row uses the right subscription id, so nothing but its sender is wrong. If it
    // were accepted, the host would print row 66 as "66|FORGED".
    CommServMsgCompose(&m, "444c", id, 66, 66, "FORGED");
    ASSERT_TRUE(forger.post(&m));
    CommServDestructMsg(&m);
    forger.close();
    ds_->PostRow("A@FIRM.online", LIBMSG_ONLINESRV_UPDATEROW, id, quote(2, 9, "ACME"));
    // Waiting for the genuine update, posted after the forged row, gives the forged one time to
    // arrive; counting at once could pass too early.
    ASSERT_TRUE(host_.Wait("ev 24 " + h + " 2 9|ACME")) << host_.Dump();
    EXPECT_EQ(0u, host_.Count("ev 23 " + h + " 66 66|FORGED"));

    ds_->SetScheme([](CommServMsg* r) {
        CommServMsgCompose(r, "44", 80, 1);
        CommServMsgCompose(r, "c4", "Quote", 2);
        CommServMsgCompose(r, "cc", "number", "u4");
        CommServMsgCompose(r, "cc", "name", "c10");
    });
    EXPECT_EQ("scheme 80 Quote(number:u4,name:c10)", host_.Run("scheme"));
    // The input reads day, month, year, then time: 14 12 2026 10 30 05.
    EXPECT_EQ("datetime 2026-12-14 10:30:05", host_.Run("datetime 14122026103005"));

    EXPECT_EQ("closeconn " + h, host_.Run("closeconn " + h));
    EXPECT_TRUE(host_.Wait("ev 28 " + h));
    // Polled, because the closing request may reach the server after the host has printed its
    // event.
    ASSERT_TRUE(wait_until([&] { return ds_->closes() == std::vector<uint32_t>{id}; }));
    EXPECT_EQ("quit 1", host_.Run("quit"));
}

TEST_F(HostProcess, MessageSchemeAndSends) {
    carrow_testing::CentralNode central(ini_);
    // Scheme and reply are set before the host's first request, which is the msgscheme command
    // below.
    central.role().SetScheme(compose_central_scheme);
    central.role().SetReply(compose_central_reply);
    ASSERT_TRUE(central.ok());
    EXPECT_EQ(
        "msgscheme 7 MsgReply/65280(severity:u1,number:i4,text:c255) "
        "MsgOrder/22(price:d12.2,qty:u4,max_qty:u4) MsgLimit/24(amount:s15.2) MsgQuote/30() "
        "MsgQuoteHdr/31() MsgCommand/32769(text:c80)",
        host_.Run("msgscheme"));
    EXPECT_EQ("msgschemeasync 1", host_.Run("msgschemeasync"));
    // The call only starts the request, and the scheme comes later as an event. report closes that
    // copy, while the one from msgscheme stays in use for the sends.
    EXPECT_TRUE(host_.Wait("ev 19 messages=6")) << host_.Dump();

    EXPECT_EQ("send 1", host_.Run("send MsgOrder price,qty 10.5,3"));
    EXPECT_EQ("reply MsgReply number=1022", host_.Run("reply number"));
    EXPECT_EQ("post 1", host_.Run("post MsgLimit amount -7.25 ROOT.check"));
    // The reply to the earlier send is gone once a post has been made, so name and value are both
    // null.
    EXPECT_EQ("reply (null) number=(null)", host_.Run("reply number"));
    // Four records are the two scheme requests, the send and the post, in that order; the checks
    // below index them by it.
    ASSERT_TRUE(wait_until([&] { return central.records().size() == 4; }));
    const std::vector<CentralRecord> r = central.records();
    EXPECT_EQ(VESK_MSG_SCHEME_REQUEST, r[0].code);
    EXPECT_EQ(VESK_MSG_SCHEME_REQUEST, r[1].code);
    EXPECT_EQ("A@FIRM.online", r[2].from);
    EXPECT_EQ(22, r[2].code);
    EXPECT_TRUE(r[2].waits);
    EXPECT_EQ("ROOT.check", r[3].to);
    EXPECT_EQ(24, r[3].code);
    EXPECT_FALSE(r[3].waits);

    // A refused message returns 0, and the reason is read with the error command.
    EXPECT_EQ("send 0", host_.Run("send MsgQuote - -"));
    EXPECT_EQ("error Can`t send 'MsgQuoteHdr' and 'MsgQuote' messages.", host_.Run("error"));
    EXPECT_EQ("quit 1", host_.Run("quit"));
}

}  // namespace
}  // namespace vesk_testing
