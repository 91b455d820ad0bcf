#!/bin/sh
# /etc/dibbler/client.sh: the DHCPv6 client's call-back. dibbler-client runs it with the action
# ("add", "update", "delete", "expire") and the results in its environment; each result goes to
# ipv6e_ctrl as a MSG_CE_IPV6_COMMON event with the interface name, which passes it to the IPv6
# module registered for that interface:
#   9  each name server (SRV_OPTION23): union bytes 0..15 the address
#   11 the AFTR name (SRV_OPTION64): the name with its zero byte
#   12 the MAP-E container (SRV_OPTION94): its text, two hexadecimal digits and one separator a byte
#   13 each delegated prefix (PREFIXn, PREFIXnLEN): byte 0 the index, 1..33 the address record
#   14 each leased address (ADDRn): bytes 0..32 the address record (prefix length 128)
#
# Every value comes from the DHCPv6 server. None is ever evaluated by the shell: each passes a strict
# pattern check and goes to kpeer as one argument of its own; a value that fails its check is logged
# to standard error and dropped.

set -f
case "${1:-}" in add|update) ;; *) exit 0 ;; esac

# The client hands the script no environment but its results and PATH: the system's root (empty on
# the device) is where the script lies, below it at etc/dibbler/client.sh.
case "$0" in
  */etc/dibbler/client.sh) APPCORE_ROOT=${APPCORE_ROOT:-${0%/etc/dibbler/client.sh}}; export APPCORE_ROOT ;;
esac

iface=${IFACE:-}
case "$iface" in ''|*[!A-Za-z0-9._-]*) echo "client.sh: bad interface name" >&2; exit 0 ;; esac
[ ${#iface} -le 19 ] || { echo "client.sh: interface name too long" >&2; exit 0; }

log_bad() { echo "client.sh: $1 refused" >&2; }

# 32 hexadecimal digits of an IPv6 address in text form, or nothing.
ip6hex() {
  a=$1
  case "$a" in ''|*[!0-9a-fA-F:]*|*:::*|:[!:]*|*[!:]:) return ;; esac
  [ ${#a} -le 39 ] || return
  head=${a%%::*}
  tail=
  if [ "$head" != "$a" ]; then
    tail=${a#*::}
    case "$tail" in *::*) return ;; esac
  fi
  h_groups=$(printf '%s' "$head" | tr ':' ' ')
  t_groups=$(printf '%s' "$tail" | tr ':' ' ')
  set -- $h_groups
  nh=$#
  set -- $t_groups
  nt=$#
  if [ "$head" = "$a" ]; then
    [ "$nh" -eq 8 ] || return
    fill=0
  else
    fill=$((8 - nh - nt))
    [ "$fill" -ge 1 ] || return
  fi
  out=
  for g in $h_groups; do
    [ ${#g} -le 4 ] || return
    out=$out$(printf '%04x' "0x$g")
  done
  while [ "$fill" -gt 0 ]; do out=${out}0000; fill=$((fill - 1)); done
  for g in $t_groups; do
    [ ${#g} -le 4 ] || return
    out=$out$(printf '%04x' "0x$g")
  done
  [ ${#out} -eq 32 ] || return
  printf '%s' "$out"
}

# A decimal number of at most 10 digits that fits 32 bits, or nothing.
num() {
  case "$1" in ''|*[!0-9]*) return ;; esac
  [ ${#1} -le 10 ] && [ "$1" -le 4294967295 ] && printf '%s' "$1"
}

send() {
  ev=$1
  shift
  kpeer --as ipv6e_ctrl --no-queue send ipv6e_ctrl MSG_CE_IPV6_COMMON len=276 ev="$ev" inst=255 svc=38 \
    vl=51 pl=38 str@16="$iface" "$@" > /dev/null || echo "client.sh: event $ev not sent" >&2
}

# The address record (IPV6_ADDR_INFO_TYPE) at message offset $1: address $2 (hex), prefix length
# $3, preferred and valid lifetimes $4 and $5 (kind unicast, scope global, usable).
record() {
  o=$1
  set -- "hex@$o=$2" "u8@$((o + 16))=1" "u8@$((o + 17))=$3" "u8@$((o + 18))=4" "u8@$((o + 19))=14" \
    "be32@$((o + 21))=${4:-4294967295}" "be32@$((o + 25))=${5:-4294967295}"
  printf '%s\n' "$@"
}

# Name servers.
for d in ${SRV_OPTION23:-}; do
  h=$(ip6hex "$d")
  if [ -n "$h" ]; then send 9 "hex@36=$h"; else log_bad "name server"; fi
done

# The AFTR name: a host name of at most 79 characters.
aftr=$(printf '%s' "${SRV_OPTION64:-}" | tr -d ' ')
if [ -n "$aftr" ]; then
  case "$aftr" in
    *[!A-Za-z0-9.-]*) log_bad "AFTR name" ;;
    *) if [ ${#aftr} -le 79 ]; then send 11 "str@36=$aftr"; else log_bad "AFTR name"; fi ;;
  esac
fi

# The MAP-E container text: hexadecimal pairs and separators, at most 254 characters.
mape=$(printf '%s' "${SRV_OPTION94:-}" | tr -d ' ')
if [ -n "$mape" ]; then
  case "$mape" in
    *[!0-9a-fA-F:]*) log_bad "MAP-E container" ;;
    *) if [ ${#mape} -le 254 ]; then send 12 "str@36=$mape"; else log_bad "MAP-E container"; fi ;;
  esac
fi

# Delegated prefixes.
i=1
while [ $i -le 16 ]; do
  eval "p=\${PREFIX$i:-} l=\${PREFIX${i}LEN:-} pp=\${PREFIX${i}PREF:-} pv=\${PREFIX${i}VALID:-}"
  [ -n "$p" ] || break
  h=$(ip6hex "$p")
  l=$(num "$l")
  if [ -n "$h" ] && [ -n "$l" ] && [ "$l" -le 128 ]; then
    set -- $(record 37 "$h" "$l" "$(num "$pp")" "$(num "$pv")")
    send 13 "u8@36=$((i - 1))" "$@"
  else
    log_bad "delegated prefix $i"
  fi
  i=$((i + 1))
done

# Leased addresses.
i=1
while [ $i -le 16 ]; do
  eval "a=\${ADDR$i:-} ap=\${ADDR${i}PREF:-} av=\${ADDR${i}VALID:-}"
  [ -n "$a" ] || break
  h=$(ip6hex "$a")
  if [ -n "$h" ]; then
    set -- $(record 36 "$h" 128 "$(num "$ap")" "$(num "$av")")
    send 14 "$@"
  else
    log_bad "address $i"
  fi
  i=$((i + 1))
done
exit 0
