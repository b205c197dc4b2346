#!/bin/sh
# Fails when a binary uses ymm/zmm registers (AVX and later). Such code may
# live only in ggml's per-level CPU libraries, which are loaded after a check
# of the processor; anywhere else it kills the program on older processors.
status=0
for f in "$@"; do
  if [ ! -f "$f" ]; then
    echo "$f: missing"; status=1; continue
  fi
  hits=$(objdump -d --no-show-raw-insn "$f" |
         awk '/^[0-9a-f]+ <.*>:$/ { fn = $2 } /%[yz]mm[0-9]/ { print fn }' | sort | uniq -c | sort -rn)
  if [ -n "$hits" ]; then
    echo "$f uses AVX registers in (count, function):"
    echo "$hits" | head -20
    status=1
  else
    echo "$f: x86-64 baseline only"
  fi
done
exit $status
