#!/usr/bin/env bash
# Secure Boot key enrolment end to end with Debian's efitools and OpenSSL: keys made with
# `openssl req`, signature lists made by cert-to-efi-sig-list and hash-to-efi-sig-list, signed
# by sign-efi-sig-list, then written with the varsmm tool onto a fresh flash image through the
# PE32+ driver. One line per step; exit status 1 at the first step that does not go as expected.
#
# Usage: efitools-flow.sh VARSMM EFI_DIR WORK_DIR
set -euo pipefail
varsmm=$(realpath "$1")
efi_dir=$(realpath "$2")
work=$3

for tool in openssl cert-to-efi-sig-list sign-efi-sig-list hash-to-efi-sig-list; do
  command -v "$tool" > /dev/null || { echo "FAIL: $tool is not installed (scripts/setup)"; exit 1; }
done

rm -rf "$work"
mkdir -p "$work"
cd "$work"
image=flash.img
global=8BE4DF61-93CA-11D2-AA0D-00E098032B8C
security=D719B2CB-3D3A-4596-A3BC-DAD00E67656F
owner=6D5E4C3B-2A19-4807-B6F5-E4D3C2B1A090

step() { printf '%-62s' "$1"; }
ok() { echo "ok"; }
fail() { echo "FAIL: $1"; exit 1; }

# varsmm with the PE32+ driver; prints what the tool printed when it is not expected.
tool() { "$varsmm" "$@" --efi-dir "$efi_dir" 2> tool.err; }
# Writes VAR from an .auth file as it is; expects the tool's exit status $1.
write_auth() {
  local expected=$1 name=$2 guid=$3 file=$4
  shift 4
  local status=0
  tool set "$image" "$name" "$guid" --attrs NV,BS,RT,TA --file "$file" "$@" > tool.out || status=$?
  [ "$status" -eq "$expected" ] || fail "exit status $status, expected $expected: $(cat tool.err)"
}
# The one byte of a variable in the global namespace.
byte_of() { tool get "$image" "$1" "$global" --raw | od -An -tu1 | tr -d ' \n'; }
mode_is() {
  local setup secure
  setup=$(byte_of SetupMode)
  secure=$(byte_of SecureBoot)
  [ "$setup" = "$1" ] || fail "SetupMode $setup, expected $1"
  [ "$secure" = "$2" ] || fail "SecureBoot $secure, expected $2"
}

step "keys: PK, KEK, db, attacker, KEK impostor (openssl req)"
make_key() {  # name subject serial [key to reuse]
  if [ $# -ge 4 ]; then
    openssl req -new -x509 -key "$4" -subj "$2" -set_serial "$3" -days 3650 -sha256 \
      -out "$1.crt" 2> /dev/null
  else
    openssl req -new -x509 -newkey rsa:2048 -nodes -subj "$2" -set_serial "$3" -days 3650 \
      -sha256 -keyout "$1.key" -out "$1.crt" 2> /dev/null
  fi
}
make_key PK "/CN=VarSmm Flow PK/" 1
make_key KEK "/CN=VarSmm Flow KEK/" 2
make_key db "/CN=VarSmm Flow db/" 3
make_key attacker "/CN=Attacker/" 4
make_key impostor "/CN=VarSmm Flow KEK/" 2 attacker.key
ok

step "signature lists (cert-to-efi-sig-list, hash-to-efi-sig-list)"
for name in PK KEK db attacker; do
  cert-to-efi-sig-list -g "$owner" "$name.crt" "$name.esl" > /dev/null
done
hash-to-efi-sig-list "$efi_dir/FieldMapSmm.efi" dbx.esl > /dev/null
: > empty.esl
ok

step "signed updates (sign-efi-sig-list)"
sign() {  # out var key crt time esl [-a]
  local out=$1 var=$2 key=$3 crt=$4 time=$5 esl=$6
  shift 6
  sign-efi-sig-list "$@" -t "2024-01-01 $time" -k "$key" -c "$crt" "$var" "$esl" "$out" \
    > /dev/null
}
sign PK.auth PK PK.key PK.crt 00:00:01 PK.esl
sign KEK.auth KEK PK.key PK.crt 00:00:02 KEK.esl
sign db.auth db KEK.key KEK.crt 00:00:03 db.esl
sign dbx.auth dbx KEK.key KEK.crt 00:00:04 dbx.esl -a
sign attacker-KEK.auth KEK attacker.key attacker.crt 00:00:05 attacker.esl
sign impostor-db.auth db attacker.key impostor.crt 00:00:06 attacker.esl
sign older-db.auth db KEK.key KEK.crt 00:00:02 attacker.esl
sign PK-delete.auth PK PK.key PK.crt 00:00:07 empty.esl
ok

step "fresh image in Setup mode"
"$varsmm" create "$image" > /dev/null 2> tool.err || fail "create: $(cat tool.err)"
mode_is 1 0
ok

step "PK enrolled: Setup -> User"
write_auth 0 PK "$global" PK.auth
mode_is 0 1
ok

step "KEK signed by PK accepted"
write_auth 0 KEK "$global" KEK.auth
ok

step "db signed by KEK accepted"
write_auth 0 db "$security" db.auth
ok

step "dbx hash appended, signed by KEK"
write_auth 0 dbx "$security" dbx.auth --append
[ "$(tool get "$image" dbx "$security" --raw | wc -c)" -eq "$(wc -c < dbx.esl)" ] ||
  fail "dbx does not hold the appended list"
ok

step "secureboot shows User mode and the enrolled lists"
tool secureboot "$image" > secureboot.out
for expected in "Mode        User (0)" "SetupMode   0" "SecureBoot  1" \
  "Subject  CN=VarSmm Flow PK" "Issuer   CN=VarSmm Flow PK" "Serial   01" \
  "Subject  CN=VarSmm Flow KEK" "Subject  CN=VarSmm Flow db" "SHA256, 1 signature"; do
  grep -qF "$expected" secureboot.out || fail "no \"$expected\" in: $(cat secureboot.out)"
done
ok

step "KEK signed by the attacker refused"
write_auth 1 KEK "$global" attacker-KEK.auth
grep -q EFI_SECURITY_VIOLATION tool.err || fail "$(cat tool.err)"
ok

step "db signed by a KEK impostor (same subject, serial) refused"
write_auth 1 db "$security" impostor-db.auth
ok

step "replay of the accepted db update refused"
write_auth 1 db "$security" db.auth
ok

step "db update with an older timestamp refused"
write_auth 1 db "$security" older-db.auth
cmp -s <(tool get "$image" db "$security" --raw) db.esl || fail "db changed"
ok

step "PK deleted with a signed empty payload: User -> Setup"
write_auth 0 PK "$global" PK-delete.auth
mode_is 1 0
status=0
tool get "$image" PK "$global" > /dev/null || status=$?
[ "$status" -eq 1 ] || fail "PK still readable"
ok
