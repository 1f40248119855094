#!/usr/bin/env bash
# The module exports its table, its handlers and its two classes; nothing
# else of ours may be visible.
set -euo pipefail
so=$1
ours=$(nm -D --defined-only -C "$so" | awk '{ $1=""; $2=""; sub(/^  /, ""); print }' |
  grep -v -E '^(_init|_fini|_edata|_end|__bss_start)$' | sort)
expected_fixed=$'GetAPITable\nGet(QUOR::APIRequest*, QUOR::APIResponse*)\nSet(QUOR::APIRequest*, QUOR::APIResponse*)\nTestInternet(QUOR::APIRequest*, QUOR::APIResponse*)\ngTable'
status=0
while IFS= read -r want; do
  grep -qxF "$want" <<<"$ours" || { echo "missing export: $want"; status=1; }
done <<<"$expected_fixed"
for op in LoadData CheckData ApplyData GetJson GetGateway DNSApply ArpIgnoreApply \
          MultiGatewayApply LeaveDomain RemoveDomainUpdatePeriod IsWinDomainEnable \
          getHostname getNameServer getGateway getGatewayInterfaceInfo setNameServer \
          CommonSetting '~CommonSetting'; do
  grep -q "^quor::network::CommonSetting::${op}(" <<<"$ours" || { echo "missing export: CommonSetting::$op"; status=1; }
done
for op in Ping Test InternetTester '~InternetTester'; do
  grep -q "^InternetTester::${op}(" <<<"$ours" || { echo "missing export: InternetTester::$op"; status=1; }
done
extra=$(grep -v -x -F "$expected_fixed" <<<"$ours" |
  grep -v -E '^(quor::network::CommonSetting::|InternetTester::)' || true)
if [ -n "$extra" ]; then
  echo "unexpected exports:"; echo "$extra"; status=1
fi
[ $status -eq 0 ] && echo "exports: $(wc -l <<<"$ours") symbols, all expected"
exit $status
