// Stored credentials: the login block of a service (name, two passwords, service name) read from
// its INI section, with passwords kept in plain, typed at the console ("*"), or in the stored
// form bound to this machine ("@" and hexadecimal digits). Plain functions; the caller owns every
// buffer. Reading runs once on the main thread at start-up; the scrambling helpers have no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/rand15.h"

// Size of each text of the login block: 255 characters and the terminator.
inline constexpr size_t COMMSERVID_TEXT = 256;

// The login block, filled by LoadCommServID.
struct CommServID {
    char NAME[COMMSERVID_TEXT];
    char PASSWORD[COMMSERVID_TEXT];
    char EXTRAPASSWORD[COMMSERVID_TEXT];
    char SERVICE[COMMSERVID_TEXT];
};

// Fills the block from keys NAME, PASSWORD, EXTRAPASSWORD and SERVICE of section in the INI file
// (the profile functions: section and keys without regard to case). An empty SERVICE takes
// defaultService. False when NAME is no valid login name (LoginNameFailureText) or a password
// value cannot be read (its stored form does not decode or fails its check); SERVICE is then
// left empty.
bool LoadCommServID(CommServID* id, const char* iniPath, const char* section,
                    const char* defaultService);

// Why LoadCommServID failed for the section of the INI file, for the operator: the NAME that is
// no login name (LoginNameFailureText), else which stored password no longer decodes on this
// machine and the command that stores it again ("kvxpwd INIFILE KEY [SECTION]"). One line,
// without line feed; no password in it.
std::string CommServIDFailureText(const char* iniPath, const char* section);

// The password half of CommServIDFailureText: which stored password of the section (PASSWORD
// unless only EXTRAPASSWORD fails) no longer decodes, and the kvxpwd command that stores it again.
std::string StoredPasswordFailureText(const char* iniPath, const char* section);

// Why name, read from NAME of section in the INI file, cannot be a login: "the INI file PATH
// gives no login name: [SECTION] NAME is missing or empty", or "[SECTION] NAME 'TEXT' of the INI
// file PATH is not a valid login name"; "" for a valid one.
std::string LoginNameFailureText(const char* name, const char* iniPath, const char* section);

// Reads the password under key into buffer (COMMSERVID_TEXT bytes) in plain: "*" reads it from the
// console (ReadConsolePassword), a value beginning with '@' is the stored form, anything else is
// the password itself. False when a stored form does not decode or fails its check; buffer then
// holds the raw value, never a partial password.
bool ReadPassword(const char* key, const char* iniPath, char* buffer, const char* section);

// The hash of the stored form's check byte: for each byte, taken as a signed 8-bit value
// widened to 32 bits, hash = rotl(hash XOR byte, 3), starting at 0.
uint32_t TextHash(const char* text);

// The key-stream generator of ScrambleBytes: the 15-bit generator, whose key-stream byte is the
// low byte of each value (bits 16 to 23 of the state). The password tool and the reader must use
// the same generator (on disk: do not change).
class ScrambleGenerator {
  public:
    void SetSeed(uint32_t seed) { rand_.Seed(seed); }
    uint8_t NextByte() { return static_cast<uint8_t>(rand_.Next()); }

  private:
    Rand15 rand_{0};
};

// XORs count bytes of source with the key stream of seed into destination; the same call
// scrambles and unscrambles. The buffers may be the same or apart, not partly overlapping.
void ScrambleBytes(void* destination, const void* source, size_t count, uint32_t seed);
// Scrambles the bytes of text into destination (strlen(text) + 1 bytes) and terminates it.
void ScrambleText(char* destination, const char* text, uint32_t seed);

// Longest password the stored form holds (the whole value stays within 255 characters).
inline constexpr size_t STORED_PASSWORD_MAX = 121;
// Size of a stored form with its terminator: '@', 2 digits per byte of 4 + 1 + 121 + 1 bytes.
inline constexpr size_t STORED_FORM_SIZE = 1 + 2 * (4 + 1 + STORED_PASSWORD_MAX + 1) + 1;

// Writes the stored form of password into out (STORED_FORM_SIZE bytes) with the stored word
// given and this machine's key: what the password tool writes into the INI file. False, with out
// empty, for a password longer than STORED_PASSWORD_MAX.
bool EncodeStoredPassword(char* out, const char* password, uint32_t storedWord,
                          uint32_t machineKey);
// Reads a stored form (with its '@') into buffer (COMMSERVID_TEXT bytes) with machineKey. False
// when it does not decode or fails its check; buffer is then empty.
bool DecodeStoredPassword(char* buffer, const char* value, uint32_t machineKey);
