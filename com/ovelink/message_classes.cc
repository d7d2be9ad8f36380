// The seven message classes: each binds its interface to its record and its Carrow codes (on the
// wire: do not change), and answers its class factory.
#include <cstring>

#include "com/ovelink/message_object.h"

namespace {

const txmsg_desc* record_desc(const char* name) {
    for (const txmsg_desc& d : txmsg_list)
        if (strcmp(d.name, name) == 0) return &d;
    return nullptr;
}

template <const char* name, uint16_t binary_code, uint16_t xml_code>
const GMsgKind& kind_of() {
    static const GMsgKind kind{record_desc(name), binary_code, xml_code};
    return kind;
}

constexpr char kTrade[] = "MsgTrade";
constexpr char kTradeSingle[] = "MsgTradeSingle";
constexpr char kOrder[] = "MsgOrder";
constexpr char kAssetOut[] = "MsgAssetOut";
constexpr char kQuoteS[] = "MsgQuoteS";
constexpr char kLimit[] = "MsgLimit";
constexpr char kRepoQuotes[] = "MsgRepoQuotes";

}  // namespace

class CGMsgTrade final
    : public MsgTrade_accessors<GMsgObject<IGMsgTrade, IGMsgTradeDispatch, MsgTrade,
                                           kind_of<kTrade, 5, 2053>>> {};

class CGMsgTradeSingle final
    : public MsgTradeSingle_accessors<GMsgObject<IGMsgTradeSingle, IGMsgTradeSingleDispatch,
                                                 MsgTradeSingle, kind_of<kTradeSingle, 35, 2083>>> {};

// A new order leaves nothing to hide: `leave` starts at 1.
class CGMsgOrder final
    : public MsgOrder_accessors<GMsgObject<IGMsgOrder, IGMsgOrderDispatch, MsgOrder,
                                           kind_of<kOrder, 22, 2070>>> {
  public:
    CGMsgOrder() { record_.leave = 1; }
};

class CGMsgAssetOut final
    : public MsgAssetOut_accessors<GMsgObject<IGMsgAssetOut, IGMsgAssetOutDispatch, MsgAssetOut,
                                              kind_of<kAssetOut, 0x9908, 0x9998>>> {};

class CGMsgQuoteS final
    : public MsgQuoteS_accessors<GMsgObject<IGMsgQuoteS, IGMsgQuoteSDispatch, MsgQuoteS,
                                            kind_of<kQuoteS, 24, 2072>>> {};

class CGMsgLimit final
    : public MsgLimit_accessors<GMsgObject<IGMsgLimit, IGMsgLimitDispatch, MsgLimit,
                                           kind_of<kLimit, 33, 2081>>> {};

class CGMsgRepoQuotes final
    : public MsgRepoQuotes_accessors<GMsgObject<IGMsgRepoQuotes, IGMsgRepoQuotesDispatch,
                                                MsgRepoQuotes, kind_of<kRepoQuotes, 34, 2082>>> {};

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
HRESULT CGMsgRepoQuotes_create(ComModule& module, IUnknown* outer, const IID& iid, void** out) {
    return com_create_instance<CGMsgRepoQuotes>(module, outer, iid, out);
}
