// crypto-testkeys FOLDER: makes a complete test crypto setup in FOLDER (created if needed):
//   ca.pem, participant.pem, participant.key.pem, participant.pub.pem, crl.pem   for openssl
//   stores/user/{MY,ROOT,CA}, stores/machine/MY     certificate stores of the CryptoAPI layer
//   participant.cer revoked.cer expired.cer foreign.cer   certificate files (one record each)
//   depot.cer                   the authority's self-issued record and the three it issued
//   kit/participant/, kit/expired/   kit key media; kitcerts.bin their kit certificates and the
//                               authority's; kit.pub.pem the participant's kit key for openssl
//   crl.pkt                     revocation list packet naming "revoked" (X.509 and kit ids)
// Identities: authority 100000, participant 100001, revoked 100002, expired 100003, foreign
// 100004 (issued by an authority nobody trusts); kit: authority 200000, participant 200001
// (key id 000120000101), expired 200003 (key id 000320000301).
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

#include "client/crypto/cert_records.h"
#include "client/crypto/cryptoapi.h"
#include "client/crypto/packet.h"
#include "platform/crypto/gost.h"
#include "platform/crypto/kit_format.h"

namespace {

constexpr long kDay = 86400;

// cert is a plain pointer that run() frees at its end, whether or not every step worked; it stays
// null until make_identity has built the certificate.
struct Identity {
    gost::PKey key;
    X509* cert = nullptr;
};

// Makes each parent in turn: "a/b" gives mkdir "a" and then "a/b". Starting at 1 skips a leading
// '/', whose prefix would be empty, and a folder that exists already counts as made.
bool make_dirs(const std::string& path) {
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            std::string part = path.substr(0, i);
            if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
        }
    }
    return true;
}

bool write_file(const std::string& path, const void* data, size_t size, mode_t mode = 0644) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    // close() comes before good() so that a failure to flush the last bytes is seen, and chmod
    // then sets the exact mode whatever the umask is.
    f.close();
    return f.good() && chmod(path.c_str(), mode) == 0;
}

bool write_text(const std::string& path, const std::string& text, mode_t mode = 0644) {
    return write_file(path, text.data(), text.size(), mode);
}

std::string der_of(X509* x) {
    // The first call only returns the length. The second writes and moves p past the bytes, which
    // is why p is a separate pointer.
    int n = i2d_X509(x, nullptr);
    std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
    auto* p = reinterpret_cast<unsigned char*>(out.data());
    i2d_X509(x, &p);
    return out;
}

std::string pem_of(X509* x) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, x);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    // data points into the BIO's own memory, so it is copied before BIO_free.
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
}

bool add_ext(X509* x, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
    // X509_add_ext appends a copy (position -1), so ext is freed here in either case; the free
    // accepts null.
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    bool ok = ext != nullptr && X509_add_ext(x, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// A certificate for `name`, valid from now + from_days to now + to_days, issued by `issuer`
// (self-signed when null).
bool make_identity(Identity* id, const char* name, long serial, long from_days, long to_days,
                   const Identity* issuer) {
    id->key = gost::generate_key();
    X509* x = X509_new();
    if (!id->key || x == nullptr) return false;
    // X.509 counts versions from zero: 2 is version 3, the one that has extensions.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    // Offsets are in days from now: -1 and 365 make a certificate valid since yesterday, -60 and
    // -30 one that ended a month ago.
    X509_time_adj_ex(X509_getm_notBefore(x), static_cast<int>(from_days), 0, nullptr);
    X509_time_adj_ex(X509_getm_notAfter(x), static_cast<int>(to_days), 0, nullptr);
    X509_NAME* subject = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
    // The issuer's name must equal the subject of the issuer's certificate, as chains are built by
    // matching the two.
    X509_set_issuer_name(x, issuer != nullptr ? X509_get_subject_name(issuer->cert) : subject);
    X509_set_pubkey(x, id->key.get());
    // Only the self-signed authorities get CA:TRUE and the right to sign certificates and
    // revocation lists; the others may only sign data.
    bool ok = issuer == nullptr
                  ? add_ext(x, x, NID_basic_constraints, "critical,CA:TRUE") &&
                        add_ext(x, x, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature")
                  : add_ext(x, issuer->cert, NID_key_usage, "critical,digitalSignature,nonRepudiation");
    EVP_PKEY* signer = issuer != nullptr ? issuer->key.get() : id->key.get();
    // Signing comes last because the signature covers everything set above. X509_sign returns the
    // signature's size, and 0 on failure.
    ok = ok && X509_sign(x, signer, gost::md_gost94()) > 0;
    // Stored even when a step failed, so that run() can free it.
    id->cert = x;
    return ok;
}

bool put_in_store(const std::string& folder, const std::string& name, const Identity& id,
                  bool with_key) {
    // The certificate is written as DER and its key, when wanted, as PEM under the same base name
    // with mode 0600.
    std::string der = der_of(id.cert);
    return make_dirs(folder) && write_file(folder + "/" + name + ".crt", der.data(), der.size()) &&
           (!with_key ||
            write_text(folder + "/" + name + ".key", gost::write_private_pem(id.key.get()), 0600));
}

std::string date_text(const struct tm& tm) {
    char text[64];
    snprintf(text, sizeof text, "%04d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    return text;
}

// The local date `days` from now, YYYYMMDD.
std::string date_in(long days) {
    time_t t = time(nullptr) + days * kDay;
    struct tm tm {};
    localtime_r(&t, &tm);
    return date_text(tm);
}

std::string yyyymmdd(const ASN1_TIME* t) {
    // ASN1_TIME_to_tm gives UTC, while date_in gives the local date, so near midnight the two can
    // name different days.
    struct tm tm {};
    ASN1_TIME_to_tm(t, &tm);
    return date_text(tm);
}

// A CertificateBufX record for the identity; issued (signed) by the issuer's certificate unless
// self-issued.
bool make_record(CertificateBufX* rec, const Identity& id, const char* cert_id,
                 const char* owner, const char* issuer_id, const char* issuer_name,
                 const Identity* issuer) {
    std::string der = der_of(id.cert);
    std::vector<uint8_t>& b = rec->bytes;
    b.assign(CertificateBufX::kFixedSize, ' ');
    // Offset, width and text of each field; bytes between fields keep the blanks. From 9 the
    // fields adjoin: 9 + 6 = 15, 15 + 32 = 47 and so on to the DER length at 113.
    cert_put_text(b, 0, 3, "300");
    cert_put_text(b, 9, 6, cert_id);
    cert_put_text(b, 15, 32, owner);
    cert_put_text(b, 47, 6, issuer_id);
    cert_put_text(b, 53, 32, issuer_name);
    cert_put_text(b, 85, 4, issuer == nullptr ? "8000" : "0000");
    cert_put_text(b, 89, 8, yyyymmdd(X509_get0_notBefore(id.cert)));
    cert_put_text(b, 97, 8, yyyymmdd(X509_get0_notAfter(id.cert)));
    cert_put_text(b, 105, 8, date_in(0));
    cert_put_u32(b, 113, static_cast<uint32_t>(der.size()));
    b.insert(b.end(), der.begin(), der.end());
    if (issuer == nullptr) {
        // Self-issued: no issuer's signature.
        cert_put_u32(b, b.size(), 0);
        // The total size is written after everything is appended, or it would miss the last bytes.
        cert_put_u32(b, 4, static_cast<uint32_t>(b.size()));
        return true;
    }
    // certificate_issue gets the issuer's certificate but not its key. run() has set the store
    // roots and put the authority's key into the machine store before it makes any record; keep
    // that order.
    std::string issuer_der = der_of(issuer->cert);
    return certificate_issue(rec, reinterpret_cast<const uint8_t*>(issuer_der.data()),
                             static_cast<uint32_t>(issuer_der.size())) == CRYPTO_OK;
}

// A kit certificate, signed by the authority's kit key (self-issued when authority is null).
bool make_kit_record(CertificateBuf* rec, EVP_PKEY* key, const char* key_id, const char* cert_id,
                     const char* owner, long from_days, long to_days, EVP_PKEY* authority,
                     const char* authority_key_id) {
    std::vector<uint8_t>& b = rec->bytes;
    b.assign(522, ' ');
    // The fields adjoin except for byte 21, which stays blank. The open key starts at 120 and must
    // end by 424, where the 98 bytes of the signature begin (424 + 98 = 522).
    cert_put_text(b, 0, 3, "200");
    cert_put_text(b, 3, 6, cert_id);
    cert_put_text(b, 9, 12, key_id);
    cert_put_text(b, 22, 32, owner);
    cert_put_text(b, 54, 32, owner);
    cert_put_text(b, 86, 4, authority == nullptr ? "8000" : "0000");
    cert_put_text(b, 90, 8, date_in(from_days));
    cert_put_text(b, 98, 8, date_in(to_days));
    cert_put_text(b, 106, 8, date_in(0));
    cert_put_text(b, 114, 6, "200000");
    gost::Bytes open = kitfmt::open_key_make(key, key_id, kitfmt::kOpenKeySize);
    if (open.empty()) return false;
    std::copy(open.begin(), open.end(), b.begin() + 120);
    // The digest is taken once all the fields and the open key are in place; a byte of the signed
    // part changed later would break the signature.
    std::span<const uint8_t> part = rec->signed_part();
    gost::Digest d;
    if (!gost::hash94(part, d)) return false;
    if (authority == nullptr) {
        // The authority's own record carries zeros in place of a signature.
        std::fill(b.begin() + 424, b.end(), 0);
        return true;
    }
    return kitfmt::signature_make(authority, authority_key_id, d, b.data() + 424);
}

std::string crl_pem(const Identity& ca, long revoked_serial) {
    X509_CRL* crl = X509_CRL_new();
    // Again counted from zero: 1 is a version 2 list.
    X509_CRL_set_version(crl, 1);
    X509_CRL_set_issuer_name(crl, X509_get_subject_name(ca.cert));
    ASN1_TIME* now = X509_time_adj_ex(nullptr, 0, 0, nullptr);
    ASN1_TIME* next = X509_time_adj_ex(nullptr, 30, 0, nullptr);
    X509_CRL_set1_lastUpdate(crl, now);
    X509_CRL_set1_nextUpdate(crl, next);
    X509_REVOKED* r = X509_REVOKED_new();
    ASN1_INTEGER* serial = ASN1_INTEGER_new();
    ASN1_INTEGER_set(serial, revoked_serial);
    X509_REVOKED_set_serialNumber(r, serial);
    X509_REVOKED_set_revocationDate(r, now);
    // The list takes over r, so r is not freed below. The serial number and the time were copied
    // into r by the set calls, so the originals are.
    X509_CRL_add0_revoked(crl, r);
    X509_CRL_sort(crl);
    std::string out;
    // A failed signing leaves out empty, which run() takes as a failure.
    if (X509_CRL_sign(crl, ca.key.get(), gost::md_gost94()) > 0) {
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_X509_CRL(bio, crl);
        char* data = nullptr;
        long n = BIO_get_mem_data(bio, &data);
        out.assign(data, static_cast<size_t>(n));
        BIO_free(bio);
    }
    ASN1_INTEGER_free(serial);
    ASN1_TIME_free(now);
    ASN1_TIME_free(next);
    X509_CRL_free(crl);
    return out;
}

// The revocation list packet: bound tomorrow, one 32-byte entry per revoked id.
bool write_crl_packet(const std::string& path, const std::vector<std::string>& ids) {
    std::string body;
    for (const std::string& id : ids) {
        // "100002" is followed by 26 blanks, so two ids make a body of 64 bytes without
        // separators.
        std::string entry = id;
        entry.resize(32, ' ');
        body += entry;
    }
    time_t t = time(nullptr) + kDay;
    struct tm tm {};
    localtime_r(&t, &tm);
    char bound[80];
    snprintf(bound, sizeof bound, "%04d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900,
             tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    PacketBuf* p = packet_new(static_cast<uint32_t>(body.size()), 1, 0);
    PacketAttr attrs[] = {{TAG_TYPE, VALUE_TEXT, 0, "PSIMPLE"}, {TAG_TIME, VALUE_TEXT, 0, bound}};
    bool ok = p != nullptr &&
              packet_set_body(p, body.data(), static_cast<uint32_t>(body.size())) == CRYPTO_OK &&
              packet_write_layer(p, attrs, 2, 3) == CRYPTO_OK &&
              write_file(path, p->text(), p->size());
    packet_release(p);
    return ok;
}

bool run(const std::string& out) {
    // The keys and signatures made here need the GOST engine, so its absence is reported before a
    // file is made.
    if (gost::engine() == nullptr) {
        fprintf(stderr, "crypto-testkeys: %s\n", gost::engine_error().c_str());
        return false;
    }
    std::string stores = out + "/stores";
    capi_set_store_root(CERT_SYSTEM_STORE_CURRENT_USER, stores + "/user");
    capi_set_store_root(CERT_SYSTEM_STORE_LOCAL_MACHINE, stores + "/machine");
    Identity ca, participant, revoked, expired, other_ca, foreign;
    // Steps joined by && run only if all before them worked, so nothing more is written after a
    // failure.
    bool ok = make_dirs(out) && make_identity(&ca, "Test Authority", 1, -1, 3650, nullptr) &&
              make_identity(&participant, "Participant", 2, -1, 365, &ca) &&
              make_identity(&revoked, "Revoked", 3, -1, 365, &ca) &&
              make_identity(&expired, "Expired", 4, -60, -30, &ca) &&
              make_identity(&other_ca, "Other Authority", 1, -1, 3650, nullptr) &&
              make_identity(&foreign, "Foreign", 5, -1, 365, &other_ca);
    // 3 is the serial number given to "Revoked" above; the two must change together.
    std::string crl = ok ? crl_pem(ca, 3) : "";
    // other_ca is written nowhere, so the issuer of "Foreign" cannot be found in any of these
    // stores. The authority's certificate goes without its key into the user's ROOT store and with
    // it into the machine's MY store.
    ok = ok && !crl.empty() && put_in_store(stores + "/user/ROOT", "ca", ca, false) &&
         make_dirs(stores + "/user/CA") && write_text(stores + "/user/CA/ca.crl", crl) &&
         put_in_store(stores + "/machine/MY", "ca", ca, true) &&
         put_in_store(stores + "/user/MY", "participant", participant, true) &&
         put_in_store(stores + "/user/MY", "revoked", revoked, true) &&
         put_in_store(stores + "/user/MY", "expired", expired, true) &&
         put_in_store(stores + "/user/MY", "foreign", foreign, true) &&
         write_text(out + "/ca.pem", pem_of(ca.cert)) &&
         write_text(out + "/participant.pem", pem_of(participant.cert)) &&
         write_text(out + "/participant.key.pem", gost::write_private_pem(participant.key.get()),
                    0600) &&
         write_text(out + "/participant.pub.pem", gost::write_public_pem(participant.key.get())) &&
         write_text(out + "/crl.pem", crl);
    CertificateBufX ca_rec, part_rec, rev_rec, exp_rec, foreign_rec;
    // The foreign record names authority 100000 and is signed by ca, though the certificate inside
    // it was issued by other_ca, so only that inner certificate leads to an unknown issuer.
    ok = ok && make_record(&ca_rec, ca, "100000", "Test Authority", "100000", "Test Authority",
                           nullptr) &&
         make_record(&part_rec, participant, "100001", "Participant", "100000", "Test Authority",
                     &ca) &&
         make_record(&rev_rec, revoked, "100002", "Revoked", "100000", "Test Authority", &ca) &&
         make_record(&exp_rec, expired, "100003", "Expired", "100000", "Test Authority", &ca) &&
         make_record(&foreign_rec, foreign, "100004", "Foreign", "100000", "Test Authority", &ca);
    std::vector<uint8_t> depot;
    for (const CertificateBufX* r : {&ca_rec, &part_rec, &rev_rec, &exp_rec})
        depot.insert(depot.end(), r->bytes.begin(), r->bytes.end());
    ok = ok && write_file(out + "/participant.cer", part_rec.bytes.data(), part_rec.bytes.size()) &&
         write_file(out + "/revoked.cer", rev_rec.bytes.data(), rev_rec.bytes.size()) &&
         write_file(out + "/expired.cer", exp_rec.bytes.data(), exp_rec.bytes.size()) &&
         write_file(out + "/foreign.cer", foreign_rec.bytes.data(), foreign_rec.bytes.size()) &&
         write_file(out + "/depot.cer", depot.data(), depot.size());

    gost::PKey kit_ca = gost::generate_key(), kit_part = gost::generate_key(),
               kit_expired = gost::generate_key();
    CertificateBuf kca, kpart, kexp;
    // A key medium and the kit record of the same owner must carry the same key id: "000120000101"
    // is used for both of the participant's, "000320000301" for both of the expired one's.
    ok = ok && kit_ca && kit_part && kit_expired && make_dirs(out + "/kit/participant") &&
         make_dirs(out + "/kit/expired") &&
         kitfmt::medium_write_key(out + "/kit/participant", "000120000101", kit_part.get()) &&
         kitfmt::medium_write_key(out + "/kit/expired", "000320000301", kit_expired.get()) &&
         write_text(out + "/kit.pub.pem", gost::write_public_pem(kit_part.get())) &&
         make_kit_record(&kca, kit_ca.get(), "000020000001", "200000", "Test Authority", -1, 3650,
                         nullptr, nullptr) &&
         make_kit_record(&kpart, kit_part.get(), "000120000101", "200001", "Participant", -1, 365,
                         kit_ca.get(), "000020000001") &&
         make_kit_record(&kexp, kit_expired.get(), "000320000301", "200003", "Expired", -60, -30,
                         kit_ca.get(), "000020000001");
    std::vector<uint8_t> kit_depot;
    for (const CertificateBuf* r : {&kca, &kpart, &kexp})
        kit_depot.insert(kit_depot.end(), r->bytes.begin(), r->bytes.end());
    // The packet lists ids, where crl.pem lists a serial number. 200002 appears only here: no kit
    // key or certificate is made for it.
    ok = ok && write_file(out + "/kitcerts.bin", kit_depot.data(), kit_depot.size()) &&
         write_crl_packet(out + "/crl.pkt", {"100002", "200002"});
    // Runs after a failure as well: X509_free accepts the null of an identity that was not made.
    for (Identity* id : {&ca, &participant, &revoked, &expired, &other_ca, &foreign})
        X509_free(id->cert);
    return ok;
}

constexpr const char* kUsage =
    "usage: crypto-testkeys FOLDER\n"
    "Makes the test authority, the certificates, the revocation list, the certificate stores and\n"
    "the kit key media of the signing tests in FOLDER.\n";

}  // namespace

// Exits with 0 on success or for help, 2 for wrong arguments and 1 when run() fails. Files written
// before a failure stay in the folder.
int main(int argc, char** argv) {
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        fputs(kUsage, stdout);
        return 0;
    }
    // A leading '-' is refused, or a mistyped option would become a folder.
    if (argc != 2 || argv[1][0] == '-') {
        fputs(kUsage, stderr);
        return 2;
    }
    if (!run(argv[1])) {
        fprintf(stderr, "crypto-testkeys: cannot make the test keys in %s\n", argv[1]);
        return 1;
    }
    return 0;
}
