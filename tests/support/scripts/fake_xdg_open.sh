#!/bin/sh
# SPDX-License-Identifier: MIT
# Stands in for xdg-open in tests: appends one record per call to $FAKE_XDG_OPEN_LOG, as lines
#   call <number of arguments>
#   cwd <working folder>
#   arg <argument>        (one line each)
#   end
record="call $#
cwd $(pwd)
"
for a in "$@"; do
  record="${record}arg ${a}
"
done
printf '%send\n' "$record" >> "$FAKE_XDG_OPEN_LOG"
