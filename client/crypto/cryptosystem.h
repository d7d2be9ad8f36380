// The signing object: holds the signer's identity and one of two back-ends (the crypto kit, or
// CryptoAPI with a certificate file) and turns a message body into a signed text packet for a
// recipient. No locks: callers must not run Open, Close, SetSignParam and Sign on one object, or
// on two objects of one process, at the same time (the kit state is process-wide).
#pragma once

#include <cstdint>

#include "client/crypto/cert_records.h"
#include "client/crypto/cryptoapi.h"

// Result codes of Open and Sign (the automation layer's enum has the same values).
enum CryptoSystemError : int32_t {
    CSERR_OK = 0,
    CSERR_CANT_LOAD_VERBA = 1,
    CSERR_CANT_INIT_SIGN = 2,
    CSERR_NOT_INITED = 3,
    CSERR_NO_SPACE_FOR_BODY = 4,
    CSERR_SIGN_ERROR = 5,
    CSERR_UNKNOWN = 6
};

// The code's text: English when `language` is 0, else Russian (UTF-8). Codes outside 0 to 6 give
// the text of CSERR_UNKNOWN.
const char* CryptoSystemErrorText(int32_t code, int language);

class CryptoSystem {
public:
    CryptoSystem() = default;
    ~CryptoSystem();
    CryptoSystem(const CryptoSystem&) = delete;
    CryptoSystem& operator=(const CryptoSystem&) = delete;

    // A key source ending in ".cer" (any case) is a certificate file (CryptoAPI mode); anything
    // else is the kit's key path. Returns 0, CSERR_CANT_LOAD_VERBA or CSERR_CANT_INIT_SIGN; an
    // open object returns 0 and changes nothing. Texts are cut to 6, 12 and 32 characters.
    int32_t Open(const char* key_source, const char* cert_id, const char* key_id,
                 const char* from_address);
    int32_t Close();
    // Replaces the identity while open; does nothing when closed. Returns 0.
    int32_t SetSignParam(const char* cert_id, const char* key_id, const char* from_address);
    // Writes the signed packet (no terminator) into output and its length into *output_length.
    // CSERR_NOT_INITED when closed (nothing touched); CSERR_NO_SPACE_FOR_BODY when the packet is
    // longer than *output_length or that is negative (it keeps its value, the output is not
    // touched; the unique id is written); CSERR_SIGN_ERROR for any other failure, a negative
    // body_length or a null output among them (nothing touched). uid_output (33 bytes) and
    // time_text ("YYYY/MM/DD hh:mm:ss") may be null.
    int32_t Sign(int32_t type_id, const char* recipient, const void* body, int32_t body_length,
                 void* output, int32_t* output_length, char* uid_output, const char* time_text);
    bool IsOpen() const { return open_; }

    int mode() const { return mode_; }
    const char* cert_id() const { return cert_id_; }
    const char* from_address() const { return from_; }
    const char* key_id() const { return key_id_; }

private:
    bool open_ = false;
    char cert_id_[7] = {};
    char from_[33] = {};
    char key_id_[13] = {};
    CertificateBufX cert_buf_;
    int mode_ = 0;  // 0 kit, 1 certificate (CryptoAPI)
    CertContextHolder cert_ctx_;
    CryptProvHolder private_key_;
    CertStoreHolder cert_store_;
};

// The 32-character unique id of a new packet: the current UTC time as a Windows file time and
// 16 bytes from the kit's random source, or (without one) the process's counter, in the packet
// base64 alphabet.
std::string crypto_make_unique_id();
