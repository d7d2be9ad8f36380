// The event relay: each event of its table is fired again on the owner's point with its arguments
// changed to the table's types; other dispids are accepted and ignored; it advises on and leaves
// its source.
#include <gtest/gtest.h>

#include "platform/com/apartment.h"
#include "platform/com/control/event_relay.h"
#include "platform/com/control/tests/sample_control.h"
#include "testing/com_event_sink.h"

namespace {

using Sink = ComEventSink<IID__ISampleControlEvents>;

// Each row gives a dispid, its argument count and the target types in declared order, so event 2
// takes a VT_I4 and then a VT_BSTR.
constexpr RelayHandler kHandlers[] = {{1, 1, {VT_I4}}, {2, 2, {VT_I4, VT_BSTR}}, {3, 1, {VT_VARIANT}}};

TEST(EventRelay, RefiresTheTablesEventsAndIgnoresOthers) {
    CoInitialize(nullptr);
    {
        // The inner scope releases the objects before CoUninitialize runs.
        ComPtr<IUnknown> owner = com_make<CSampleControl, IUnknown>(nullptr, sample_control_module());
        ComPtr<IUnknown> source = com_make<CSampleControl, IUnknown>(nullptr, sample_control_module());
        auto* control = static_cast<CSampleControl*>(owner.as<ISampleControl>().get());
        ComPtr<IDispatch> sink = com_make<Sink, IDispatch>();
        uint32_t cookie = 0;
        ASSERT_EQ(S_OK, control->events().Advise(sink.get(), &cookie));

        // The callback notes the ids it is told of. At the end it holds only 2 and 3, so neither
        // the ignored 99 nor the refused call reached it.
        std::vector<DISPID> after;
        EventRelay relay(IID__ISampleControlEvents, kHandlers, control->events(),
                         [&](DISPID id, std::span<const VARIANT>) { after.push_back(id); });
        ASSERT_EQ(S_OK, relay.advise(source.get()));
        auto* source_control = static_cast<CSampleControl*>(source.as<ISampleControl>().get());
        EXPECT_EQ(1u, source_control->events().sinks().size());

        // DISPPARAMS holds arguments last first, so args[1] is the first declared argument and the
        // sink reports "7,8".
        Variant args[2];
        args[1] = Variant(std::string_view("7"));  // declared first, changed to VT_I4
        args[0] = Variant(int32_t(8));             // changed to VT_BSTR
        DISPPARAMS two{args, nullptr, 2, 0};
        EXPECT_EQ(S_OK, relay.Invoke(2, IID_NULL, 0, DISPATCH_METHOD, &two, nullptr, nullptr, nullptr));
        // This reuses the same array with a count of 1, so only args[0], the 8, is passed.
        DISPPARAMS one{args, nullptr, 1, 0};
        EXPECT_EQ(S_OK, relay.Invoke(3, IID_NULL, 0, DISPATCH_METHOD, &one, nullptr, nullptr, nullptr));
        // 99 has no row, so the call succeeds but nothing is fired, which the count of two sink
        // events below confirms.
        EXPECT_EQ(S_OK, relay.Invoke(99, IID_NULL, 0, DISPATCH_METHOD, &two, nullptr, nullptr, nullptr));
        // Event 2 declares two arguments and gets one, so it is refused before firing.
        EXPECT_EQ(DISP_E_BADPARAMCOUNT, relay.Invoke(2, IID_NULL, 0, DISPATCH_METHOD, &one, nullptr, nullptr, nullptr));

        auto* events = static_cast<Sink*>(sink.get());
        ASSERT_EQ(2u, events->events().size());
        EXPECT_EQ(2, events->events()[0].id);
        EXPECT_EQ("7,8", events->events()[0].args);
        EXPECT_EQ(3, events->events()[1].id);
        EXPECT_EQ("8", events->events()[1].args);
        EXPECT_EQ((std::vector<DISPID>{2, 3}), after);

        relay.unadvise();
        EXPECT_TRUE(source_control->events().sinks().empty());
    }
    CoUninitialize();
}

}  // namespace
