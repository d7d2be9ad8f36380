#!/usr/bin/env bash
# Makes seed envelopes of the forms peers write for the envelope fuzz target, with the openssl
# command line and its GOST engine, each for the target's fixed recipient (the certificate in
# envelope_open_fuzz.cc): a key-identifier recipient, a streamed envelope (indefinite lengths),
# EC key agreement, RSA and KEK co-recipients, and the GOST 28147-89 parameter sets B and Test.
# They are written to corpus/envelope_open_fuzz/ and committed; running this again makes the same
# forms with new keys and IVs.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=$here/corpus/envelope_open_fuzz
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

sed -n '/BEGIN CERTIFICATE/,/END CERTIFICATE/p' "$here/envelope_open_fuzz.cc" |
    sed 's/.*R"(//' >"$work/gost.pem"
printf 'a message enveloped for the fuzz target\n' >"$work/message"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=ec \
    -days 36500 -keyout "$work/ec.key" -out "$work/ec.pem" 2>/dev/null
openssl req -x509 -newkey rsa:1024 -nodes -subj /CN=rsa -days 36500 -keyout "$work/rsa.key" \
    -out "$work/rsa.pem" 2>/dev/null

seal() {
    local name=$1
    shift
    openssl cms -encrypt -engine gost -binary -gost89 -in "$work/message" -outform DER \
        -out "$out/$name" "$@" 2>"$work/log" || { cat "$work/log" >&2; return 1; }
}

seal key_identifier -keyid "$work/gost.pem"
seal streamed -stream "$work/gost.pem"
seal ec_key_agreement_beside "$work/ec.pem" "$work/gost.pem"
seal rsa_and_kek_beside -secretkey 00112233445566778899aabbccddeeff -secretkeyid 0102 \
    "$work/rsa.pem" "$work/gost.pem"
CRYPT_PARAMS=id-Gost28147-89-CryptoPro-B-ParamSet seal parameter_set_b "$work/gost.pem"
CRYPT_PARAMS=id-Gost28147-89-TestParamSet seal parameter_set_test "$work/gost.pem"
