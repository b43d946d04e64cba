# The benchmarks' cache of fetched releases: $HRW_BENCH_CACHE, else ~/.cache/hrw-bench. Sourced
# by the fetch scripts, which must never write into the repository.

# hrw_bench_cache NAME: creates the cache and prints its absolute path; exits when it lies inside
# the repository (NAME is the calling script, for the message).
hrw_bench_cache() {
  local cache=${HRW_BENCH_CACHE:-$HOME/.cache/hrw-bench} repo
  repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  mkdir -p "$cache"
  cache=$(cd "$cache" && pwd)
  case "$cache/" in
  "$repo"/*)
    echo "$1: the cache must be outside the repository" >&2
    exit 1
    ;;
  esac
  echo "$cache"
}
