#include "server/repl/repls.h"

#include "common/ini.h"
#include "common/log.h"

namespace {

struct ReplServer {
    int max_records_to_post = 1000;
};

ReplServer g_server;

constexpr uint16_t REPLS_START = 0x8101;

}  // namespace

core_result repls_startup() {
    g_server = ReplServer{};
    (void)ini_get_int(&g_server.max_records_to_post, "repl", "max_records_to_post", 1000);
    log_printf("repls: max_records_to_post: %d\n", g_server.max_records_to_post);
    return CORE_OK;
}

int repls_on_message(COREMSG* msg) {
    return msg->code == REPLS_START ? 1 : 0;
}
