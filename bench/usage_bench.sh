#!/bin/sh
# Token usage from the agents' logs, beside ccusage on the same synthetic logs.
# Installs ccusage from npm into build/ccusage (once), builds bench_usage and
# runs it; arguments go to bench_usage (--size-mb 256 for a quicker run).
#   bench/usage_bench.sh [--size-mb N] [--profile quirks|plain|both] [--threads N]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VELK_BUILD_DIR:-$root/build}
prefix=$build/ccusage

# ccusage starts a native program from a per-platform package; take the newest
# ccusage whose native package for this machine is published.
case "$(uname -s)-$(uname -m)" in
  Linux-x86_64) native=@ccusage/ccusage-linux-x64 ;;
  Linux-aarch64) native=@ccusage/ccusage-linux-arm64 ;;
  *) echo "no ccusage native package for this machine" >&2; exit 1 ;;
esac
bin=$prefix/node_modules/$native/bin/ccusage
if [ ! -x "$bin" ]; then
  command -v npm >/dev/null || { echo "npm is needed (Debian package npm)" >&2; exit 1; }
  npm view ccusage version >/dev/null || { echo "the npm registry does not answer for ccusage" >&2; exit 1; }
  version=$(npm view "$native" version)
  mkdir -p "$prefix"
  npm install --no-save --no-audit --no-fund --prefix "$prefix" "ccusage@$version" "$native@$version"
  chmod +x "$bin"
fi
echo "ccusage $("$bin" --version 2>/dev/null || echo '?'): $bin"

cmake --build "$build" -j3 --target bench_usage
exec "$build/bench/bench_usage" --ccusage "$bin" "$@"
