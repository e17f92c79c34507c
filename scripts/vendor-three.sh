#!/usr/bin/env bash
# Refreshes web/vendor/ from the pinned three.js release on npm: the module and core builds as
# gzip twins (gzip -9 -n, so every run writes the same bytes) and the licence text. The result
# is committed; the build never fetches anything.
set -euo pipefail
version=0.186.0
root="$(cd "$(dirname "$0")/.." && pwd)"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
(cd "$tmp" && npm pack --silent "three@${version}" >/dev/null && tar xzf "three-${version}.tgz")
out="$root/web/vendor"
mkdir -p "$out"
for f in three.module.js three.core.js; do
  gzip -9 -n -c "$tmp/package/build/$f" >"$out/$f.gz"
done
cp "$tmp/package/LICENSE" "$out/three.LICENSE"
