// The Connection's signing object: the crypto library's CryptoSystem (in the module's
// placeholder build) behind one lock. The Connection's apartment opens, closes and re-configures
// it while message objects in other apartments sign with it; every member takes the lock, so a
// signature never meets a half-done Close. Reached as a SigningRef, a shared reference that keeps
// the object alive for its holder even when the Connection goes meanwhile (it is closed then).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

// The crypto library's header stays out of the module's COM sources (its CryptoAPI names meet
// theirs).
class CryptoSystem;

class ConnectionSigning {
  public:
    ConnectionSigning();
    ~ConnectionSigning();
    ConnectionSigning(const ConnectionSigning&) = delete;
    ConnectionSigning& operator=(const ConnectionSigning&) = delete;

    // CryptoSystem's members of the same names under the lock (cryptosystem.h).
    int32_t Open(const char* key_source, const char* cert_id, const char* key_id,
                 const char* from_address);
    int32_t Close();
    int32_t SetSignParam(const char* cert_id, const char* key_id, const char* from_address);
    bool IsOpen();
    // Signs under the lock: 3 (CSERR_NOT_INITED) when it is closed, also when a Close came between
    // the caller's IsOpen and this call.
    int32_t Sign(int32_t type_id, const char* recipient, const void* body, int32_t body_length,
                 void* output, int32_t* output_length, char* uid_output, const char* time_text);

  private:
    std::mutex lock_;
    const std::unique_ptr<CryptoSystem> crypto_;
};

using SigningRef = std::shared_ptr<ConnectionSigning>;
