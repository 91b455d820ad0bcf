#!/bin/bash
# mkpki.sh DIR: a test PKI for the ACS made with the openssl CLI: ca.pem (organisation "Test ACS CA")
# and four ACS leaves with their keys, each also as <leaf>-chain.pem with the CA behind it: good (CN
# and name acs.example.test), badcn (name acs.example.test, CN rogue.example.test), expired (as
# good, valid in 2020 only) and otherhost (CN and name other.example.test); and the device's client
# certificate client.pem with its key client.key, encrypted with the pass phrase in client.pass.
set -eu
d=${1:?usage: mkpki.sh DIR}
mkdir -p "$d"
cd "$d"
: > index.txt
echo 01 > serial
cat > ca.cnf <<CNF
[ca]
default_ca = test_ca
[test_ca]
database = index.txt
new_certs_dir = .
serial = serial
default_md = sha256
policy = any
copy_extensions = copy
unique_subject = no
[any]
commonName = supplied
organizationName = optional
CNF

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem -days 30 \
  -subj "/O=Test ACS CA/CN=Test ACS Root" 2>/dev/null
leaf() {  # name CN SAN [startdate enddate]
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$1.key" -out "$1.csr" -subj "/O=Test ACS/CN=$2" \
    -addext "subjectAltName=DNS:$3" 2>/dev/null
  if [ $# -gt 3 ]; then
    dates=(-startdate "$4" -enddate "$5")
  else
    dates=(-days 30)
  fi
  openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -in "$1.csr" -out "$1.pem" -notext "${dates[@]}" \
    2>/dev/null
  cat "$1.pem" ca.pem > "$1-chain.pem"
}
leaf good acs.example.test acs.example.test
leaf badcn rogue.example.test acs.example.test
leaf expired acs.example.test acs.example.test 20200101000000Z 20200201000000Z
leaf otherhost other.example.test other.example.test
printf 'Kx7pQ2mZ9wLr4Tb' > client.pass
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -keyout client.key -passout file:client.pass -out client.csr \
  -subj "/O=Test Device/CN=device.example.test" 2>/dev/null
openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -in client.csr -out client.pem -notext -days 30 \
  2>/dev/null
