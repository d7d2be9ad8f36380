// The seven message classes: each binds its interface to its record and to the record's Carrow
// codes (com/txmsg/codes.h), and answers its class factory.
#include <cstring>

#include "com/ovelink/message_object.h"
#include "com/txmsg/codes.h"

namespace {

// The record of the name and its codes; both tables list the seven records.
template <const char* name>
const GMsgKind& kind_of() {
    // Worked out once for each name, on first use. The language makes this initialization
    // thread-safe, so objects created in several apartments at the same time can share the result.
    static const GMsgKind kind = [] {
        // record starts as null and stays so if no entry of txmsg_list has the name. GMsgObject's
        // constructor calls through it unchecked, so each name below must be in that list.
        GMsgKind k{};
        for (const txmsg_desc& d : txmsg_list)
            if (strcmp(d.name, name) == 0) k.record = &d;
        for (const txmsg_codes& c : txmsg_code_list) {
            if (c.name != name) continue;
            k.binary_code = c.binary_code;
            k.xml_code = c.xml_code;
        }
        return k;
    }();
    return kind;
}

// Named arrays, because a string literal cannot be a template argument. Each array gives kind_of
// an instance, and so a static GMsgKind, of its own.
constexpr char kTrade[] = "MsgTrade";
constexpr char kTradeSingle[] = "MsgTradeSingle";
constexpr char kOrder[] = "MsgOrder";
constexpr char kAssetOut[] = "MsgAssetOut";
constexpr char kQuoteS[] = "MsgQuoteS";
constexpr char kLimit[] = "MsgLimit";
constexpr char kRepoQuotes[] = "MsgRepoQuotes";

}  // namespace

// GMsgObject at the bottom holds the record and the send methods, the accessors layer adds the
// properties, and this class makes it concrete. The structure and the name must belong to the same
// record: the clear routine is found by name at run time and gets the address of the structure, so
// the compiler cannot notice a mismatch.
class CGMsgTrade final
    : public MsgTrade_accessors<GMsgObject<IGMsgTrade, IGMsgTradeDispatch, MsgTrade,
                                           kind_of<kTrade>>> {};

class CGMsgTradeSingle final
    : public MsgTradeSingle_accessors<GMsgObject<IGMsgTradeSingle, IGMsgTradeSingleDispatch,
                                                 MsgTradeSingle, kind_of<kTradeSingle>>> {};

// A new order leaves nothing to hide: `leave` starts at 1.
class CGMsgOrder final
    : public MsgOrder_accessors<GMsgObject<IGMsgOrder, IGMsgOrderDispatch, MsgOrder,
                                           kind_of<kOrder>>> {
  public:
    // Runs after the GMsgObject constructor has cleared the record; set any earlier, the 1 would
    // be wiped again.
    CGMsgOrder() { record_.leave = 1; }
};

class CGMsgAssetOut final
    : public MsgAssetOut_accessors<GMsgObject<IGMsgAssetOut, IGMsgAssetOutDispatch, MsgAssetOut,
                                              kind_of<kAssetOut>>> {};

class CGMsgQuoteS final
    : public MsgQuoteS_accessors<GMsgObject<IGMsgQuoteS, IGMsgQuoteSDispatch, MsgQuoteS,
                                            kind_of<kQuoteS>>> {};

class CGMsgLimit final
    : public MsgLimit_accessors<GMsgObject<IGMsgLimit, IGMsgLimitDispatch, MsgLimit,
                                           kind_of<kLimit>>> {};

class CGMsgRepoQuotes final
    : public MsgRepoQuotes_accessors<GMsgObject<IGMsgRepoQuotes, IGMsgRepoQuotesDispatch,
                                                MsgRepoQuotes, kind_of<kRepoQuotes>>> {};

// outer is handed on because the message classes are aggregatable: it may be an object that takes
// this one in as a part of itself.
HRESULT CGMsgTrade_create(ComModule& module, IUnknown* outer, const IID& iid, void** out) {
    return com_create_instance<CGMsgTrade>(module, outer, iid, out);
}
HRESULT CGMsgTradeSingle_create(ComModule& module, IUnknown* outer, const IID& iid, void** out) {
    return com_create_instance<CGMsgTradeSingle>(module, outer, iid, out);
}
HRESULT CGMsgOrder_create(ComModule& module, IUnknown* outer, const IID& iid, void** out) {
    return com_create_instance<CGMsgOrder>(module, outer, iid, out);
}
HRESULT CGMsgAssetOut_create(ComModule& module, IUnknown* outer, const IID& iid, void** out) {
    return com_create_instance<CGMsgAssetOut>(module, outer, iid, out);
}
HRESULT CGMsgQuoteS_create(ComModule& module, IUnknown* outer, const IID& iid, void** out) {
    return com_create_instance<CGMsgQuoteS>(module, outer, iid, out);
}
HRESULT CGMsgLimit_create(ComModule& module, IUnknown* outer, const IID& iid, void** out) {
    return com_create_instance<CGMsgLimit>(module, outer, iid, out);
}
// As with the other message classes, each successful call makes a new object with its own record,
// whereas the controls all share one Connection.
HRESULT CGMsgRepoQuotes_create(ComModule& module, IUnknown* outer, const IID& iid, void** out) {
    return com_create_instance<CGMsgRepoQuotes>(module, outer, iid, out);
}
