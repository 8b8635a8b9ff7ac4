#!/usr/bin/env bash
# A "sandbox" API node: the system trust store and the host name decide. In a namespace whose
# /etc/hosts names sandbox.skyhop.test and whose /etc/ssl trusts only a throwaway CA, a certificate
# for that name is accepted and one the same CA signed for another name is refused.
#   sandbox-node.sh KPNetworkModuleTests
set -euo pipefail
tests=$1
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../scripts/lablib.sh"
lab_require
lab_init sandbox
lab_ns host
ns=$(lab_nsname host)
echo "127.0.0.1 localhost sandbox.skyhop.test" >"/etc/netns/$ns/hosts"
d=$LAB_DIR/certs
mkdir -p "$d" "/etc/netns/$ns/ssl/certs"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj "/CN=Sandbox Test CA" \
  -keyout "$d/ca.key" -out "$d/ca.crt" 2>/dev/null
for name in right:sandbox.skyhop.test wrong:other.skyhop.test; do
  file=${name%%:*} host=${name#*:}
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=$host" -keyout "$d/$file.key" -out "$d/$file.csr" 2>/dev/null
  printf 'subjectAltName=DNS:%s\nextendedKeyUsage=serverAuth\n' "$host" >"$d/$file.ext"
  openssl x509 -req -in "$d/$file.csr" -CA "$d/ca.crt" -CAkey "$d/ca.key" -CAcreateserial -days 1 -extfile "$d/$file.ext" -out "$d/$file.crt" 2>/dev/null
done
cp "$d/ca.crt" "/etc/netns/$ns/ssl/certs/sandbox-ca.pem"
openssl rehash "/etc/netns/$ns/ssl/certs" >/dev/null 2>&1 || c_rehash "/etc/netns/$ns/ssl/certs" >/dev/null
cat "$d/ca.crt" >"/etc/netns/$ns/ssl/certs/ca-certificates.crt"
lab_in "$ns" env SKYHOP_SANDBOX_DIR="$d" "$tests" --gtest_filter='Requests.SandboxNodesCheckTheHostName' 2>&1 | tail -5
lab_in "$ns" env SKYHOP_SANDBOX_DIR="$d" "$tests" --gtest_filter='Requests.SandboxNodesCheckTheHostName' >/dev/null 2>&1
echo "sandbox node: ok"
