#!/bin/sh
# Stands in for a web browser in the test environment: registered as the desktop's
# handler for https links, it fetches the address it is given (the sign-in page of the
# local service), follows the redirect to the app's loopback callback and keeps the
# final page for the test to read, with its environment beside it (OUTPUT_FILE.env).
#   fetch_url.sh CA_FILE OUTPUT_FILE URL
ca=$1 out=$2 url=$3
env > "$out.env"
curl -sS -L --max-time 30 --cacert "$ca" -o "$out.tmp" "$url" && mv "$out.tmp" "$out"
