// The two base64 alphabets of signed packets: the packet alphabet ("+-" for 62 and 63, used for
// SIGN values and unique ids) and the standard one ("+/", RFC 4648, used for SIGNX values). Both
// pad the last group with "="; no line breaks. Plain functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

enum class Base64Alphabet { packet, standard };

std::string base64_encode(std::span<const uint8_t> data, Base64Alphabet alphabet);
// Decodes a whole text; nullopt for a character outside the alphabet, bad padding or a length
// that is not a multiple of 4.
std::optional<std::vector<uint8_t>> base64_decode(std::string_view text, Base64Alphabet alphabet);
