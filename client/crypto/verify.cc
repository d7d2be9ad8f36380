/*
 * Checks signed packets against certificates loaded from files and an optional list of revoked
 * ids. The two loaders fill the depot's maps and look up each issuer there, so an issuer must be
 * loaded before the records it signed. packet_verify then walks the layers: verify_layer finds the
 * signer by id, checks the signature and leaves a SignerInfo, which the named layer checks read.
 * Packet-wide checks run last, over the SignerInfo of all layers. Verification only reads the
 * depot and the list, but writes states and last_result into the packet.
 */
#include "client/crypto/verify.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "client/crypto/base64.h"
#include "client/crypto/cryptoapi.h"
#include "client/crypto/verba.h"

namespace {

bool read_all(const std::string& path, std::vector<uint8_t>* out) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    out->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return !f.bad();
}

// Packs the local date into one number whose order is the calendar's: 5 March 2024 gives 2024 *
// 10000 + 3 * 100 + 5 = 20240305. Certificate validity dates are compared with it as plain
// integers, so they must use the same form.
uint32_t today() {
    time_t now = time(nullptr);
    struct tm t {};
    localtime_r(&now, &t);
    return static_cast<uint32_t>((t.tm_year + 1900) * 10000 + (t.tm_mon + 1) * 100 + t.tm_mday);
}

// Both ends are inclusive. A zero date counts as missing and makes the certificate invalid, rather
// than leaving that end open.
bool valid_today(uint32_t from, uint32_t to) {
    uint32_t d = today();
    return from != 0 && to != 0 && from <= d && d <= to;
}

}  // namespace

crypto_result CertDepot::load_x509_file(const std::string& path, bool allow_self_issued) {
    std::vector<uint8_t> file;
    // Cleared first, so that after a failed read errno cannot still hold a value from some earlier
    // call.
    errno = 0;
    if (!read_all(path, &file)) return cert_system_error();
    size_t at = 0;
    while (at < file.size()) {
        CertificateBufX rec;
        // Records have no fixed length here: the rest of the file is copied in, record_length
        // works out the length from those bytes, and the buffer is then cut to it. A length of 0
        // must stop the walk, since it would never advance.
        rec.bytes.assign(file.begin() + static_cast<std::ptrdiff_t>(at), file.end());
        size_t n = rec.record_length();
        if (n == 0) return DEPOT_BAD_RECORD;
        rec.bytes.resize(n);
        at += n;
        uint32_t id = cert_parse_decimal(rec.cert_id());
        bool accept = false;
        // With this bit set no issuer is looked up and the caller's argument alone decides.
        // Otherwise the issuer must already be in the depot, from an earlier file or from earlier
        // in this one.
        if ((rec.flags() & 0x8000) != 0) {
            accept = allow_self_issued;
        } else if (const CertificateBufX* issuer = find_x509(cert_parse_decimal(rec.issuer_id()))) {
            std::span<const uint8_t> der = issuer->encoded_certificate();
            std::span<const uint8_t> part = rec.signed_part();
            std::span<const uint8_t> sig = rec.issuer_signature();
            // The lengths do not sit beside their pointers: the text's size follows the text, but
            // the certificate's size comes after the signature pointer and just before the
            // signature's own size.
            accept = CCryptoAPI().verify(der.data(), part.data(), static_cast<uint32_t>(part.size()),
                                         sig.data(), static_cast<uint32_t>(der.size()),
                                         static_cast<uint32_t>(sig.size()), PROV_GOST_2001_DH,
                                         true) == CRYPTO_OK;
        }
        // A record that was not accepted is passed over without an error, so CRYPTO_OK means the
        // file was readable, not that all of it was kept. An accepted record replaces an earlier
        // one with the same id.
        if (accept) x509_[id] = std::move(rec);
    }
    return CRYPTO_OK;
}

crypto_result CertDepot::load_kit_file(const std::string& path, bool allow_self_issued) {
    std::vector<uint8_t> file;
    errno = 0;
    if (!read_all(path, &file)) return cert_system_error();
    size_t at = 0;
    while (at < file.size()) {
        // The first byte alone gives a kit record's length. In a file of 980 bytes starting with
        // '1', the first record takes 458 and leaves 522, just enough for one of the other kind.
        size_t n = file[at] == '1' ? 458 : 522;
        // Compares what is left with what is needed before the copy below, so a cut-off last
        // record never makes it read past the end of the file's bytes.
        if (file.size() - at < n) return DEPOT_BAD_RECORD;
        CertificateBuf rec;
        rec.bytes.assign(file.begin() + static_cast<std::ptrdiff_t>(at),
                         file.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
        uint32_t id = cert_parse_decimal(rec.cert_id());
        bool accept = false;
        if ((rec.flags() & 0x8000) != 0) {
            accept = allow_self_issued;
        } else if (const CertificateBuf* issuer = find_kit(cert_parse_decimal(rec.issuer_id()))) {
            std::span<const uint8_t> part = rec.signed_part();
            accept = CVerba().verify(issuer->open_key().data(), part.data(),
                                     static_cast<uint32_t>(part.size()),
                                     rec.issuer_signature().data(), 0, 98, 0, false) == CRYPTO_OK;
        }
        if (accept) kit_[id] = std::move(rec);
    }
    return CRYPTO_OK;
}

// The pointer leads into the map itself. Adding other records leaves it valid, but loading a
// record with the same id changes what it points to.
const CertificateBufX* CertDepot::find_x509(uint32_t id) const {
    auto it = x509_.find(id);
    return it != x509_.end() ? &it->second : nullptr;
}

const CertificateBuf* CertDepot::find_kit(uint32_t id) const {
    auto it = kit_.find(id);
    return it != kit_.end() ? &it->second : nullptr;
}

// Builds the new list aside and replaces the current one only when everything has passed, so any
// failure leaves the earlier list in force. An empty body is accepted and revokes nothing.
crypto_result RevocationList::load(const PacketBuf& p) {
    if (p.layers.empty()) return DEPOT_BAD_RECORD;
    std::string bound = packet_value(p, 0, TAG_TIME);
    struct tm t {};
    int fields[6];
    // The length is tested first because sscanf alone would accept trailing text. The %*c items
    // skip one separator each without looking at which character it is.
    if (bound.size() != 19 ||
        sscanf(bound.c_str(), "%4d%*c%2d%*c%2d%*c%2d%*c%2d%*c%2d", &fields[0], &fields[1],
               &fields[2], &fields[3], &fields[4], &fields[5]) != 6)
        return DEPOT_BAD_RECORD;
    t.tm_year = fields[0] - 1900;
    t.tm_mon = fields[1] - 1;
    t.tm_mday = fields[2];
    t.tm_hour = fields[3];
    t.tm_min = fields[4];
    t.tm_sec = fields[5];
    // A negative value lets mktime work out whether daylight saving time applies on that date.
    t.tm_isdst = -1;
    // mktime rewrites its argument into normal form, for instance hour 24 into hour 0 of the next
    // day. It gets a copy, so that bound_text shows the time as the list gave it.
    struct tm copy = t;
    time_t when = mktime(&copy);
    size_t body = p.end - p.body;
    if (when == static_cast<time_t>(-1) || body % 32 != 0) return DEPOT_BAD_RECORD;
    std::unordered_map<uint32_t, bool> ids;
    for (size_t at = p.body; at < p.end; at += 32) {
        std::string id(reinterpret_cast<const char*>(p.base + at), 6);
        ids[cert_parse_decimal(id)] = true;
    }
    // Starting from a copy of this object carries the allowed delay over to the new list;
    // current() below needs it to judge the new bound.
    RevocationList next = *this;
    next.loaded_ = true;
    next.bound_ = when;
    next.bound_tm_ = t;
    next.revoked_ = std::move(ids);
    if (!next.current()) return DEPOT_LIST_NOT_CURRENT;
    *this = std::move(next);
    return CRYPTO_OK;
}

uint32_t RevocationList::set_allowed_delay(uint32_t ms) {
    uint32_t previous = delay_ms_;
    delay_ms_ = ms;
    return previous;
}

// The delay is in milliseconds while time() counts whole seconds, so the sum is made in floating
// point. With a bound of 1000 and a delay of 1500 the limit is 1001.5: second 1001 is still
// current, 1002 is not. With no delay, the second of the bound itself still counts.
bool RevocationList::current() const {
    return loaded_ && static_cast<double>(time(nullptr)) <=
                          static_cast<double>(bound_) + delay_ms_ / 1000.0;
}

// A missing list has a code of its own, so the caller cannot take it for an id that was looked up
// and not found.
crypto_result RevocationList::check(uint32_t cert_id) const {
    if (!loaded_) return DEPOT_LIST_NOT_LOADED;
    return revoked_.count(cert_id) != 0 ? DEPOT_REVOKED : CRYPTO_OK;
}

std::string RevocationList::bound_text() const {
    char line[80];
    snprintf(line, sizeof line, "Last CRL bound: %02d:%02d:%02d [delta %u MSec]",
             bound_tm_.tm_hour, bound_tm_.tm_min, bound_tm_.tm_sec, delay_ms_);
    return line;
}

namespace {

// What the named checks need of a layer's certificate.
struct SignerInfo {
    bool found = false;
    std::string own_id, issuer_id, owner;
    uint32_t valid_from = 0, valid_to = 0;
};

template <typename Record>
SignerInfo signer_of(const Record& r) {
    std::string owner = r.owner();
    // Strips the trailing blanks so that the owner can be compared with a FROM value. For a name
    // of blanks only, find_last_not_of gives npos, npos + 1 wraps to 0 and the whole string is
    // erased.
    owner.erase(owner.find_last_not_of(' ') + 1);
    return {true, r.cert_id(), r.issuer_id(), owner, r.valid_from(), r.valid_to()};
}

// Verifies one signed layer and fills signer as soon as the certificate is found. On
// DEPOT_NOT_FOUND signer stays untouched, and its found flag of false makes the checks that need a
// certificate pass over the layer.
crypto_result verify_layer(PacketBuf* p, size_t i, unsigned flags, const CertDepot& depot,
                           const RevocationList* revocation, SignerInfo* signer) {
    PacketLayer& l = p->layers[i];
    uint32_t cid = cert_parse_decimal(packet_value(*p, i, TAG_CID));
    if (l.kind == KIND_ENCRYPTED || l.kind == KIND_ENCRYPTEDX) return PACKET_ENCRYPTED_LAYER;
    // A loaded list is always consulted; asking for revocation checks without one fails.
    if ((flags & VERIFY_REVOCATION) != 0 || (revocation != nullptr && revocation->loaded())) {
        // This comes before the certificate lookup, so a revoked id is reported as revoked even
        // when the depot does not hold its certificate.
        crypto_result rc = revocation != nullptr ? revocation->check(cid) : DEPOT_LIST_NOT_LOADED;
        if (rc != CRYPTO_OK) return rc;
    }
    std::vector<uint8_t> text = packet_signed_text(*p, i);
    std::string signx = packet_value(*p, i, TAG_SIGNX);
    // A SIGNX value decides the route: when it is present the X.509 map is used and SIGN is not
    // read. The kit route below serves the layers without it.
    if (!signx.empty()) {
        const CertificateBufX* cert = depot.find_x509(cid);
        if (cert == nullptr) return DEPOT_NOT_FOUND;
        *signer = signer_of(*cert);
        auto sig = base64_decode(signx, Base64Alphabet::standard);
        std::span<const uint8_t> der = cert->encoded_certificate();
        if (!sig || sig->empty()) return PROVIDER_BAD_SIGNATURE;
        return CCryptoAPI().verify(der.data(), text.data(), static_cast<uint32_t>(text.size()),
                                   sig->data(), static_cast<uint32_t>(der.size()),
                                   static_cast<uint32_t>(sig->size()), PROV_GOST_2001_DH, true);
    }
    const CertificateBuf* cert = depot.find_kit(cid);
    if (cert == nullptr) return DEPOT_NOT_FOUND;
    *signer = signer_of(*cert);
    // An expired or not yet valid certificate signs nothing.
    if (!valid_today(cert->valid_from(), cert->valid_to())) return PACKET_CHECK_CERT_ACTIVE;
    // SIGN uses the packet's own base64 alphabet, unlike SIGNX above. The size must be exactly 98,
    // because the verify call is given that number and not the decoded length.
    auto sig = base64_decode(packet_value(*p, i, TAG_SIGN), Base64Alphabet::packet);
    if (!sig || sig->size() != 98) return PROVIDER_BAD_SIGNATURE;
    return CVerba().verify(cert->open_key().data(), text.data(), static_cast<uint32_t>(text.size()),
                           sig->data(), 0, 98, 0, false);
}

// The values are positions in kCheckNames, and PacketChecks::add stores the position it found.
// Both lists must therefore keep the same order, and a new check goes into both at the same place.
enum CheckId { SELF_SIGNED, CERT_ACTIVE, LEVEL_TIME, TRUSTED_PACKET, SIMPLE_PACKET, SIMPLE_LEVEL,
               FROM_SIGNER, FROM_OWNER, FROM_SIGNER_SGK };
constexpr std::string_view kCheckNames[] = {"SelfSigned",   "CertActive",   "LevelTime",
                                            "TrustedPacket", "SimplePacket", "SimpleLevel",
                                            "FromSigner",   "FromOwner",    "FromSignerSGK"};

// The sender id in a FROM address: the firm, before an "@".
std::string sender_id(const std::string& from) {
    // Without an "@" find gives npos and the whole text is returned, so "FIRM@host" and "FIRM"
    // both yield "FIRM".
    return from.substr(0, from.find('@'));
}

// Runs one named check on one layer. Packet-wide ids do not come here, as packet_verify sorts them
// out with is_packet_check.
crypto_result layer_check(int id, const PacketBuf& p, size_t i, const SignerInfo& s) {
    const PacketLayer& l = p.layers[i];
    switch (id) {
    case SELF_SIGNED:
        return l.kind == KIND_SIGNED && s.found && s.issuer_id == s.own_id ? PACKET_CHECK_SELF_SIGNED
                                                                           : CRYPTO_OK;
    case CERT_ACTIVE:
        return s.found && !valid_today(s.valid_from, s.valid_to) ? PACKET_CHECK_CERT_ACTIVE
                                                                 : CRYPTO_OK;
    case LEVEL_TIME:
        // Compares the layer's own date with the certificate's, while CERT_ACTIVE uses today. A
        // layer dated 20240610 under a certificate valid from 20240101 to 20241231 passes here
        // even after that year has ended.
        return s.found && (l.time_date < s.valid_from || l.time_date > s.valid_to)
                   ? PACKET_CHECK_LEVEL_TIME
                   : CRYPTO_OK;
    case SIMPLE_LEVEL:
        return l.kind == KIND_SIMPLE ? PACKET_CHECK_SIMPLE_LEVEL : CRYPTO_OK;
    default:
        return CRYPTO_OK;
    }
}

crypto_result packet_check(int id, const PacketBuf& p, const std::vector<SignerInfo>& signers) {
    switch (id) {
    case SIMPLE_PACKET:
        return p.simple ? PACKET_CHECK_SIMPLE_PACKET : CRYPTO_OK;
    case FROM_SIGNER:
        return p.layers.empty() || packet_value(p, 0, TAG_FROM) != p.expected_sender
                   ? PACKET_CHECK_FROM_SIGNER
                   : CRYPTO_OK;
    case FROM_SIGNER_SGK:
        return p.layers.empty() || sender_id(packet_value(p, 0, TAG_FROM)) != p.expected_sender
                   ? PACKET_CHECK_FROM_SIGNER
                   : CRYPTO_OK;
    case FROM_OWNER:
        // Each signed layer is compared with its own signer. Layers before the packet's current
        // one were not verified in this run, so their found flag is false and they are skipped.
        for (size_t i = 0; i < p.layers.size(); ++i)
            if (p.layers[i].kind == KIND_SIGNED && signers[i].found &&
                packet_value(p, i, TAG_FROM) != signers[i].owner)
                return PACKET_CHECK_FROM_OWNER;
        return CRYPTO_OK;
    default:
        return CRYPTO_OK;
    }
}

// Decides in which of packet_verify's two passes an id runs. A packet-wide check left out here
// would go to layer_check, whose default case returns CRYPTO_OK.
bool is_packet_check(int id) {
    return id == TRUSTED_PACKET || id == SIMPLE_PACKET || id == FROM_SIGNER || id == FROM_OWNER ||
           id == FROM_SIGNER_SGK;
}

}  // namespace

bool PacketChecks::add(std::string_view name) {
    for (int id = 0; id < static_cast<int>(std::size(kCheckNames)); ++id) {
        if (kCheckNames[id] != name) continue;
        if (ids_.size() >= kMaxChecks || std::find(ids_.begin(), ids_.end(), id) != ids_.end())
            return false;
        ids_.push_back(id);
        return true;
    }
    return false;
}

crypto_result packet_verify(PacketBuf* p, unsigned flags, const CertDepot& depot,
                            const RevocationList* revocation, const PacketChecks* checks) {
    // A failure is stored in last_result, so a packet that has failed once cannot be verified
    // again. An unknown signer that the flags tolerate is not stored, and such a packet may be
    // tried again after more certificates are loaded.
    if (p == nullptr || p->last_result != CRYPTO_OK) return PACKET_BAD_ARGUMENT;
    static const PacketChecks kNone;
    const std::vector<int>& ids = (checks != nullptr ? *checks : kNone).ids();
    // Sized for all layers, not just those from current on, so that a layer's index is valid here
    // too.
    std::vector<SignerInfo> signers(p->layers.size());
    // Every failure after the argument test leaves through here, which keeps the packet's state,
    // its last_result and the returned code in step. Packet-wide failures pass no layer, so the
    // layer states keep what they had.
    auto fail = [&](PacketLayer* layer, crypto_result rc) {
        if (layer != nullptr) layer->state = 3;
        p->state = 3;
        p->last_result = rc;
        return rc;
    };
    // Remembered apart from the states, because the next signed layer overwrites p->state.
    bool unknown_signer = false;
    for (size_t i = static_cast<size_t>(p->current); i < p->layers.size(); ++i) {
        PacketLayer& l = p->layers[i];
        if (l.kind != KIND_SIMPLE) {
            crypto_result rc = verify_layer(p, i, flags, depot, revocation, &signers[i]);
            if (rc == DEPOT_NOT_FOUND && (flags & VERIFY_CERT_REQUIRED) == 0) {
                l.state = p->state = 2;
                unknown_signer = true;
            } else if (rc != CRYPTO_OK) {
                return fail(&l, rc);
            } else {
                l.state = p->state = 1;
            }
        }
        // Also runs for simple layers and for layers with an unknown signer. A failed check there
        // ends the run with its own code, ahead of DEPOT_NOT_FOUND.
        for (int id : ids) {
            if (is_packet_check(id)) continue;
            crypto_result rc = layer_check(id, *p, i, signers[i]);
            if (rc != CRYPTO_OK) return fail(&l, rc);
        }
    }
    // A layer whose signer is unknown has not been verified, whatever came after it.
    if (unknown_signer) return DEPOT_NOT_FOUND;
    for (int id : ids) {
        if (!is_packet_check(id)) continue;
        crypto_result rc = packet_check(id, *p, signers);
        if (rc != CRYPTO_OK) return fail(nullptr, rc);
    }
    return CRYPTO_OK;
}
