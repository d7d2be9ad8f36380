// The scheme tests' site: the Connection opened on a Carrow site whose data server a Carrow
// endpoint of the test plays (testing/fake_ds.h), answering the scheme request with the body the
// test sets; and a sink's scheme events as "dispid:args" lines.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "com/ovelink/tests/connection_fixture.h"
#include "testing/fake_ds.h"

using SchemeSink = ComEventSink<IID__ISchemeEvents>;

enum : DISPID { kSchemeCompleted = 100, kFoundTable = 101, kFoundColumn = 102, kSchemeError = 110 };

// The events of a sink as "dispid:args" lines, in order.
inline std::vector<std::string> sequence(SchemeSink* sink) {
    std::vector<std::string> out;
    for (const SchemeSink::Event& e : sink->events()) out.push_back(std::to_string(e.id) + ":" + e.args);
    return out;
}

class SchemeSiteTest : public SiteModuleTest {
  protected:
    void TearDown() override {
        VARIANT_BOOL closed;
        if (connection_) connection_->Close(&closed);
        connection_.reset();
        ds_.reset();
        CommServClose();
        SiteModuleTest::TearDown();
    }
    // The Connection open as A@FIRM with the fake data server connected.
    void open_connection() {
        ds_ = std::make_unique<vesk_testing::FakeDs>(site_.ini());
        ASSERT_TRUE(ds_->ok());
        connection_ = create<IConnection>(CLSID_Connection);
        ASSERT_TRUE(connection_);
        ConnectionSink* events = advise<ConnectionSink>(connection_.get(), IID__IConnectionEvents);
        Bstr ini(client_ini("A@FIRM", "A@FIRM"));
        VARIANT_BOOL opened = VARIANT_FALSE;
        ASSERT_EQ(S_OK, connection_->Open(ini.get(), nullptr, nullptr, nullptr, &opened));
        ASSERT_EQ(VARIANT_TRUE, opened);
        ASSERT_TRUE(pump_until([&] { return !events->args_of(kDSConnected).empty(); }));
    }

    ComPtr<IConnection> connection_;
    std::unique_ptr<vesk_testing::FakeDs> ds_;
};
