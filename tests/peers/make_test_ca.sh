#!/usr/bin/env bash
# Makes a throwaway certificate authority and server certificates in DIR.
# Nothing made here is ever committed; every test run makes its own.
#   ca.pem                 the trusted test authority
#   server.pem/.key        localhost, mail.test, the two API hosts, 127.0.0.1, ::1
#   wrongname.pem/.key     issued by the test authority for another name
#   untrusted.pem/.key     localhost, issued by an authority nobody trusts
set -euo pipefail
dir=${1:?usage: make_test_ca.sh DIR}
mkdir -p "$dir"
cd "$dir"

newkey() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out "$1" 2>/dev/null; }

make_ca() {  # name key cert
    newkey "$2"
    openssl req -x509 -new -key "$2" -out "$3" -days 2 -subj "/CN=$1" \
        -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
}

issue() {  # ca-cert ca-key name san
    newkey "$3.key"
    openssl req -new -key "$3.key" -out "$3.csr" -subj "/CN=$3" 2>/dev/null
    printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$4" > "$3.ext"
    openssl x509 -req -in "$3.csr" -CA "$1" -CAkey "$2" -CAcreateserial -out "$3.pem" -days 2 \
        -extfile "$3.ext" 2>/dev/null
    rm -f "$3.csr" "$3.ext"
}

make_ca "kivosmtp test CA" ca.key ca.pem
make_ca "kivosmtp rogue CA" rogue.key rogue.pem
issue ca.pem ca.key server \
    "DNS:localhost,DNS:mail.test,DNS:gmail.googleapis.com,DNS:graph.microsoft.com,IP:127.0.0.1,IP:::1"
issue ca.pem ca.key wrongname "DNS:other.invalid"
issue rogue.pem rogue.key untrusted "DNS:localhost,IP:127.0.0.1,IP:::1"
echo ok
