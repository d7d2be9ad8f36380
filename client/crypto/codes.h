// Result codes of the crypto library's inner layers: kit and provider 0xE011xxxx, certificate
// depots and the revocation list 0xE012xxxx, packets 0xE016xxxx. In logs and between modules: do
// not change the values.
#pragma once

#include <cstdint>

using crypto_result = uint32_t;

inline constexpr crypto_result CRYPTO_OK = 0;

// Kit and providers.
inline constexpr crypto_result KIT_ERROR_BASE = 0xE0110000;  // plus the kit's error number
inline constexpr crypto_result KIT_KEY_NOT_LOADED = 0xE0110006;
inline constexpr crypto_result KIT_NOT_DRIVE_AB = 0xE0110007;
inline constexpr crypto_result KIT_NOT_AVAILABLE = 0xE0110008;
inline constexpr crypto_result KIT_NO_FILE = 0xE0110015;
inline constexpr crypto_result PROVIDER_BAD_SIGNATURE = 0xE01100C8;
inline constexpr crypto_result PROVIDER_CANNOT_SIGN = 0xE011012C;

// Certificate depots and revocation list.
inline constexpr crypto_result DEPOT_REVOKED = 0xE0120001;
inline constexpr crypto_result DEPOT_NOT_FOUND = 0xE0120002;
inline constexpr crypto_result DEPOT_LIST_NOT_CURRENT = 0xE0120004;
inline constexpr crypto_result DEPOT_BAD_RECORD = 0xE012138E;
inline constexpr crypto_result DEPOT_LIST_NOT_LOADED = 0xE012138F;
inline constexpr crypto_result DEPOT_CANNOT_CREATE = 0xE0121389;
// A certificate record file of the wrong length or cut short.
inline constexpr crypto_result CERTFILE_BAD_LENGTH = 0xE010138E;

// Packets.
inline constexpr crypto_result PACKET_NO_ROOM = 0xE0160001;
inline constexpr crypto_result PACKET_BAD_TYPE = 0xE0160002;
inline constexpr crypto_result PACKET_TWO_ENCRYPTED = 0xE0160003;
inline constexpr crypto_result PACKET_NO_SIGNATURE = 0xE0160004;
inline constexpr crypto_result PACKET_STRAY_SIGNATURE = 0xE0160005;
inline constexpr crypto_result PACKET_NO_CID = 0xE0160006;
inline constexpr crypto_result PACKET_REFUSED = 0xE0160007;
inline constexpr crypto_result PACKET_CHECK_SELF_SIGNED = 0xE0160009;
inline constexpr crypto_result PACKET_CHECK_CERT_ACTIVE = 0xE016000A;
inline constexpr crypto_result PACKET_CHECK_LEVEL_TIME = 0xE016000B;
inline constexpr crypto_result PACKET_CHECK_SIMPLE_PACKET = 0xE016000C;
inline constexpr crypto_result PACKET_CHECK_SIMPLE_LEVEL = 0xE016000D;
inline constexpr crypto_result PACKET_CHECK_FROM_SIGNER = 0xE016000E;
inline constexpr crypto_result PACKET_CHECK_FROM_OWNER = 0xE016000F;
inline constexpr crypto_result PACKET_BAD_ARGUMENT = 0xE0160010;
inline constexpr crypto_result PACKET_BASE64 = 0xE016012C;
inline constexpr crypto_result PACKET_ENCRYPTED_LAYER = 0xE016138D;
inline constexpr crypto_result PACKET_MALFORMED = 0xE016138E;
inline constexpr crypto_result PACKET_BUFFER_FULL = 0xE0161389;
