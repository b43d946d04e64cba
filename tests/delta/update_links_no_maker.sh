#!/bin/sh
# The built updater must hold none of the maker's code: no global symbol that the maker's
# library defines is defined in it, and nothing of libdivsufsort (the maker's suffix sort).
# Catches what a link-time check cannot: a maker source compiled into an updater target.
# usage: update_links_no_maker.sh NM UPDATE MAKER_LIBRARY
set -eu
nm=$1 update=$2 maker=$3

maker_symbols=$(mktemp) update_symbols=$(mktemp)
trap 'rm -f "$maker_symbols" "$update_symbols"' EXIT

# Strong global definitions only: weak ones are inline functions and template instances
# that the reader's headers define as well.
"$nm" --defined-only --extern-only "$maker" 2>/dev/null | awk 'NF == 3 && $2 ~ /^[TDBR]$/ { print $3 }' | sort -u >"$maker_symbols"
if [ ! -s "$maker_symbols" ]; then
    echo "no symbols read from $maker" >&2
    exit 1
fi
"$nm" --defined-only "$update" | awk 'NF == 3 { print $3 }' | sort -u >"$update_symbols"
if [ ! -s "$update_symbols" ]; then
    echo "no symbols read from $update" >&2
    exit 1
fi

found=$(comm -12 "$maker_symbols" "$update_symbols")
status=0
if [ -n "$found" ]; then
    echo "$update defines the maker's symbols:"
    echo "$found" | c++filt
    status=1
fi
if "$nm" "$update" | grep -q 'divsufsort'; then
    echo "$update refers to libdivsufsort"
    status=1
fi
if "$nm" -D "$update" 2>/dev/null | grep -q 'divsufsort'; then
    echo "$update refers to libdivsufsort dynamically"
    status=1
fi
exit $status
