#!/usr/bin/env bash
# Installs exactly the Debian packages norv needs that are missing, then the pinned npm packages
# of the browser UI's test rig (package-lock.json, into node_modules/); quiet and quick when
# nothing is missing.
#   scripts/install-deps.sh        build, test and benchmark dependencies
#   scripts/install-deps.sh fuzz   also the clang toolchain for the libFuzzer targets
#   scripts/install-deps.sh shake  also stress-ng, the load of scripts/shake.py
set -euo pipefail

pkgs=(g++ make cmake ninja-build ccache pkg-config
      googletest libgtest-dev libgmock-dev libbenchmark-dev
      libre2-dev libssl-dev zlib1g-dev libzip-dev libxml2-dev libxml2-utils
      libboost1.81-dev libboost-url1.81-dev libboost-stacktrace1.81-dev
      python3-jsonschema chromium clang-19 llvm-19-dev util-linux)
# The machine's Node.js (with its npm) runs the page's tests; Debian's only when there is none.
command -v node >/dev/null 2>&1 || pkgs+=(nodejs)
command -v npm >/dev/null 2>&1 || pkgs+=(npm)
for extra in "$@"; do
  case "$extra" in
    fuzz) pkgs+=(clang-19 libclang-rt-19-dev) ;;
    tsan) ;;
    shake) pkgs+=(stress-ng) ;;
    *) echo "install-deps: unknown extra $extra" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  # As root directly, else through sudo; env passes the setting through sudo's clean environment.
  as_root=(env DEBIAN_FRONTEND=noninteractive)
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null 2>&1; then
      echo "install-deps: missing ${missing[*]}; run this script as root or install sudo" >&2
      exit 1
    fi
    as_root=(sudo env DEBIAN_FRONTEND=noninteractive)
  fi
  echo "install-deps: installing ${missing[*]}" >&2
  "${as_root[@]}" apt-get update -qq >/dev/null
  "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# npm packages: exactly the locked versions, installed again only when they differ. No browser
# download: the tests drive Debian's chromium.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
want=$(node -p "require('$root/package-lock.json').packages['node_modules/playwright-core'].version")
have=$(node -p "try { require('$root/node_modules/playwright-core/package.json').version } catch { '' }")
if [ "$want" != "$have" ]; then
  echo "install-deps: npm ci (playwright-core $want)" >&2
  (cd "$root" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --ignore-scripts --no-audit --no-fund \
    --loglevel=error >/dev/null)
fi
