// A host program that keeps its signing object in static storage, opens it, signs one body and
// ends with the exit code it is given, without closing the object: the object is destroyed by the
// process's exit. An object made before it, and so destroyed after it, then reads the kit binding's
// folder: the binding must outlive every static object of its host (else ASan reports a use after
// free, or the host ends with 70). The tests run it as a child.
//
//   signing_host KIT_FOLDER KEY_SOURCE STORE_ROOT EXIT_CODE
//   (STORE_ROOT holds the certificate stores "user" and "machine" of the key source's certificate)
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "client/crypto/cryptosystem.h"
#include "client/crypto/verba.h"
#include "platform/crypto/capi/capi.h"

namespace {

struct BindingCheckedLast {
    std::string folder;
    ~BindingCheckedLast() {
        if (verba_kit_folder() != folder) _exit(70);
    }
} binding_checked_last;

CryptoSystem signing;

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: signing_host KIT_FOLDER KEY_SOURCE STORE_ROOT EXIT_CODE\n");
        return 2;
    }
    verba_kit_set_folder(argv[1]);
    binding_checked_last.folder = argv[1];
    const std::string stores = argv[3];
    capi_set_store_root(CERT_SYSTEM_STORE_CURRENT_USER, stores + "/user");
    capi_set_store_root(CERT_SYSTEM_STORE_LOCAL_MACHINE, stores + "/machine");
    if (signing.Open(argv[2], "200001", nullptr, "FIRM01") != CSERR_OK) return 1;
    char packet[8192];
    int32_t length = sizeof packet;
    if (signing.Sign(2053, "ROOT.check", "body", 4, packet, &length, nullptr, nullptr) != CSERR_OK)
        return 1;
    return std::atoi(argv[4]);
}
