// Checking signed packets: the certificate depots (X.509 records and kit records, each accepted
// only when it verifies against its issuer), the revocation list and packet verification. A
// depot or list is filled by one thread and may then be read by many.
//
// Revocation list packet, on the wire: its first layer's TIME value is the list's time bound
// ("YYYY/MM/DD hh:mm:ss", local time); its body is a sequence of 32-byte entries, each beginning
// with the 6-digit id of a revoked certificate.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "client/crypto/cert_records.h"
#include "client/crypto/codes.h"
#include "client/crypto/packet.h"

class CertDepot {
public:
    // Walks a file of records and keeps each one that verifies against its issuer already in the
    // depot (a self-issued one only when allowed). Returns 0, the system's error for an
    // unreadable file, or DEPOT_BAD_RECORD at the first record that cannot be read (the records
    // before it stay).
    [[nodiscard]] crypto_result load_x509_file(const std::string& path, bool allow_self_issued);
    [[nodiscard]] crypto_result load_kit_file(const std::string& path, bool allow_self_issued);
    // The record with this id, or null.
    const CertificateBufX* find_x509(uint32_t id) const;
    const CertificateBuf* find_kit(uint32_t id) const;

private:
    std::unordered_map<uint32_t, CertificateBufX> x509_;
    std::unordered_map<uint32_t, CertificateBuf> kit_;
};

class RevocationList {
public:
    // Loads the list from a parsed packet. DEPOT_BAD_RECORD for a malformed bound or body,
    // DEPOT_LIST_NOT_CURRENT when the list is not current (it is then not loaded).
    [[nodiscard]] crypto_result load(const PacketBuf& packet);
    // Sets the allowed delay after the bound in milliseconds; returns the previous value.
    uint32_t set_allowed_delay(uint32_t ms);
    bool loaded() const { return loaded_; }
    bool current() const;
    // 0 when the id is not revoked; DEPOT_REVOKED when it is; DEPOT_LIST_NOT_LOADED without a list.
    [[nodiscard]] crypto_result check(uint32_t cert_id) const;
    // "Last CRL bound: hh:mm:ss [delta N MSec]".
    std::string bound_text() const;

private:
    bool loaded_ = false;
    time_t bound_ = 0;
    struct tm bound_tm_ {};
    uint32_t delay_ms_ = 0;
    std::unordered_map<uint32_t, bool> revoked_;
};

// Verification flags.
inline constexpr unsigned VERIFY_REVOCATION = 1;       // every signer must pass the list
inline constexpr unsigned VERIFY_CERT_REQUIRED = 2;    // an unknown signer fails the packet

// Named checks run by packet_verify, each on every layer ("SelfSigned", "CertActive",
// "LevelTime", "SimpleLevel") or once on the packet ("TrustedPacket", "SimplePacket",
// "FromSigner", "FromOwner", "FromSignerSGK").
class PacketChecks {
public:
    static constexpr size_t kMaxChecks = 16;
    // Adds a check by its name; false for an unknown name, a full list or a check already in it.
    bool add(std::string_view name);
    const std::vector<int>& ids() const { return ids_; }

private:
    std::vector<int> ids_;
};

// Verifies every layer from packet->current on ("PSIMPLE" layers carry no signature): the
// signer's certificate from the depot (kit records for SIGN, X.509 records for SIGNX) must be
// valid today, not revoked when a list is given, and its signature must cover the layer's text;
// then the named layer checks run on the layer. Sets each layer's state (1 passed, 2 certificate
// not found, 3 failed) and the packet's state; the packet checks run when every signer was known.
// Returns 0 only when every signature verified and every check passed; DEPOT_NOT_FOUND when a
// signer's certificate is unknown; else the first failure.
[[nodiscard]] crypto_result packet_verify(PacketBuf* packet, unsigned flags, const CertDepot& depot,
                                          const RevocationList* revocation,
                                          const PacketChecks* checks = nullptr);
