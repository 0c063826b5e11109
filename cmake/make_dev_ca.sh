#!/usr/bin/env bash
# Makes the development CA and the local service's certificate (localhost, 127.0.0.1).
# Only dev and test builds trust this CA; it is made fresh for each build folder.
set -euo pipefail
out=$1
mkdir -p "$out"
cd "$out"
[[ -f server.pem && -f server.key && -f ca.pem ]] && exit 0
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 3650 \
  -subj "/CN=Talvira Development CA" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj "/CN=localhost" 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' > ext.cnf
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 3650 \
  -extfile ext.cnf 2>/dev/null
rm -f server.csr ext.cnf ca.srl
