/*
 * Signs and checks files, and seals and opens message envelopes, all from encoded certificates. A
 * file is read whole into a list of pieces, which go in order to capi_sign_blocks or
 * capi_verify_blocks. Signing, enveloping and opening each call the provider twice with the same
 * input, once to learn the output length and once to fill a buffer of that size.
 */
#include "client/crypto/cryptoapi_messages.h"

#include <cerrno>
#include <fstream>
#include <optional>

#include "client/crypto/cert_records.h"
#include "client/crypto/cryptoapi.h"
#include "platform/os/file_replace.h"

namespace {

// A file of 150000 bytes becomes pieces of 65536, 65536 and 18928 bytes, and each size fits a
// DWORD.
constexpr size_t kPiece = 64 * 1024;

// A file read in pieces, handed to the provider as blocks.
struct Pieces {
    std::vector<std::vector<uint8_t>> data;
    // Pointers into data, matching sizes index by index. Moving the struct keeps them good, since
    // the inner buffers stay where they are; changing data does not.
    std::vector<const uint8_t*> blocks;
    std::vector<DWORD> sizes;
};

std::optional<Pieces> read_pieces(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return std::nullopt;
    Pieces p;
    while (true) {
        std::vector<uint8_t> piece(kPiece);
        f.read(reinterpret_cast<char*>(piece.data()), static_cast<std::streamsize>(kPiece));
        // The last read is short. After a file whose size is an exact multiple of kPiece it brings
        // nothing and adds no piece, so an empty file has no blocks.
        piece.resize(static_cast<size_t>(f.gcount()));
        if (!piece.empty()) p.data.push_back(std::move(piece));
        if (!f) break;
    }
    // A read error also ends the loop, and must not pass for a shorter file.
    if (f.bad()) return std::nullopt;
    for (const auto& piece : p.data) {
        p.blocks.push_back(piece.data());
        p.sizes.push_back(static_cast<DWORD>(piece.size()));
    }
    return p;
}

}  // namespace

crypto_result cryptoapi_sign_file(std::span<const uint8_t> cert, const std::string& path,
                                  const std::string& signature_path, const char* hash_oid) {
    if (!capi_length_fits(cert.size())) return PROVIDER_CANNOT_SIGN;
    std::optional<Pieces> file = read_pieces(path);
    if (!file) return KIT_NO_FILE;
    auto sign = [&](uint8_t* out, uint32_t* length) {
        return capi_sign_blocks(cert.data(), static_cast<uint32_t>(cert.size()),
                                static_cast<DWORD>(file->blocks.size()), file->blocks.data(),
                                file->sizes.data(), out, length, hash_oid);
    };
    uint32_t length = 0;
    crypto_result rc = sign(nullptr, &length);
    if (rc != CRYPTO_OK) return rc;
    std::vector<uint8_t> signature(length);
    // The length goes in as the room and comes back as the bytes written, and only those go to the
    // file.
    rc = sign(signature.data(), &length);
    if (rc != CRYPTO_OK) return rc;
    // Cleared so that an old error is not taken for the reason the file could not be written.
    errno = 0;
    if (!os_file_replace(signature_path.c_str(),
                         {reinterpret_cast<const char*>(signature.data()), length}))
        return cert_system_error();
    return CRYPTO_OK;
}

crypto_result cryptoapi_verify_file(std::span<const uint8_t> cert, const std::string& path,
                                    const std::string& signature_path) {
    std::optional<Pieces> file = read_pieces(path);
    std::optional<Pieces> signature = read_pieces(signature_path);
    if (!file || !signature) return KIT_NO_FILE;
    std::vector<uint8_t> sig;
    // The provider takes the signature as one buffer, unlike the data.
    for (const auto& piece : signature->data) sig.insert(sig.end(), piece.begin(), piece.end());
    if (!capi_length_fits(cert.size()) || !capi_length_fits(sig.size()))
        return PROVIDER_BAD_SIGNATURE;
    return capi_verify_blocks(cert.data(), static_cast<uint32_t>(cert.size()),
                              static_cast<DWORD>(file->blocks.size()), file->blocks.data(),
                              file->sizes.data(), sig.data(), static_cast<uint32_t>(sig.size()),
                              PROV_GOST_2001_DH, true);
}

crypto_result cryptoapi_encrypt_message(const std::vector<std::span<const uint8_t>>& recipients,
                                        std::span<const uint8_t> message,
                                        std::vector<uint8_t>* envelope) {
    if (envelope == nullptr || recipients.empty() || !capi_length_fits(message.size()))
        return PROVIDER_CANNOT_SIGN;
    // Sized once, as holders can be neither copied nor moved. They own the contexts that certs
    // only points to, so they must live until the encryption is done.
    std::vector<CertContextHolder> holders(recipients.size());
    std::vector<PCCERT_CONTEXT> certs;
    for (size_t i = 0; i < recipients.size(); ++i) {
        // One unusable certificate refuses the whole message, so no recipient is left out
        // unnoticed.
        if (!holders[i].create(recipients[i].data(), recipients[i].size()))
            return PROVIDER_CANNOT_SIGN;
        certs.push_back(holders[i].get());
    }
    CRYPT_ENCRYPT_MESSAGE_PARA para{sizeof(CRYPT_ENCRYPT_MESSAGE_PARA),
                                    X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                    {szOID_CP_GOST_28147}};
    auto encrypt = [&](uint8_t* out, DWORD* length) {
        return CryptEncryptMessage(&para, static_cast<DWORD>(certs.size()), certs.data(),
                                   message.data(), static_cast<DWORD>(message.size()), out,
                                   length);
    };
    DWORD length = 0;
    if (!encrypt(nullptr, &length)) {
        capi_report_failure("::CryptEncryptMessage");
        return PROVIDER_CANNOT_SIGN;
    }
    std::vector<uint8_t> out(length);
    if (!encrypt(out.data(), &length)) {
        capi_report_failure("::CryptEncryptMessage");
        return PROVIDER_CANNOT_SIGN;
    }
    // The length from the first call may be more than is needed; the second call sets the true
    // one.
    out.resize(length);
    *envelope = std::move(out);
    return CRYPTO_OK;
}

crypto_result cryptoapi_decrypt_message(std::span<const uint8_t> cert,
                                        std::span<const uint8_t> envelope,
                                        std::vector<uint8_t>* message) {
    if (message == nullptr || !capi_length_fits(cert.size())) return PROVIDER_CANNOT_SIGN;
    if (!capi_length_fits(envelope.size())) return PROVIDER_BAD_SIGNATURE;
    CertContextHolder found;
    // The store's context is linked to its private key; one made from the encoded bytes alone
    // would not be.
    if (capi_find_signer(cert.data(), static_cast<uint32_t>(cert.size()), &found) != CRYPTO_OK)
        return PROVIDER_CANNOT_SIGN;
    // Only this certificate may open the envelope: it alone goes into the store searched.
    CertStoreHolder store;
    // Adding the context carries its properties along, the link to the private key among them.
    if (!store.open_memory() || !found.add_to(store.get())) return PROVIDER_CANNOT_SIGN;
    HCERTSTORE stores[] = {store.get()};
    CRYPT_DECRYPT_MESSAGE_PARA para{sizeof(CRYPT_DECRYPT_MESSAGE_PARA),
                                    X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 1, stores};
    auto decrypt = [&](uint8_t* out, DWORD* length) {
        return CryptDecryptMessage(&para, envelope.data(), static_cast<DWORD>(envelope.size()),
                                   out, length, nullptr);
    };
    DWORD length = 0;
    if (!decrypt(nullptr, &length)) {
        capi_report_failure("::CryptDecryptMessage");
        return PROVIDER_BAD_SIGNATURE;
    }
    std::vector<uint8_t> out(length);
    if (!decrypt(out.data(), &length)) {
        capi_report_failure("::CryptDecryptMessage");
        return PROVIDER_BAD_SIGNATURE;
    }
    // Bytes past the length set by the second call are not part of the message.
    out.resize(length);
    *message = std::move(out);
    return CRYPTO_OK;
}
