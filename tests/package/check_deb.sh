#!/usr/bin/env bash
# Checks the Debian package: its file list and fields, that apt could install
# it here, lintian (errors fail, warnings are shown), and that the programs
# unpacked into a scratch root run with nothing else of this repository:
# --version, ldd showing only system libraries, and a shrinkvol run that gives
# the same bytes as the build's.
#
#   tests/package/check_deb.sh DEB BUILD_DIR
set -euo pipefail
deb=$1
build=$(realpath "$2")
root=$(cd "$(dirname "$0")/../.." && pwd)
mapfile -t programs < "$build/tools.txt"
fail() { echo "package: FAIL: $*"; exit 1; }

version=$(sed -n 's/^project(slicetools VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
arch=$(dpkg --print-architecture)
[[ $(basename "$deb") == "slicetools_${version}_${arch}.deb" ]] || fail "file name $(basename "$deb"), want slicetools_${version}_${arch}.deb"
[[ $(dpkg-deb -f "$deb" Version) == "$version" ]] || fail "Version $(dpkg-deb -f "$deb" Version), want $version"
depends=$(dpkg-deb -f "$deb" Depends)
[[ $depends == *libc6* && $depends == *libstdc++6* && $depends == *libdeflate0* ]] ||
  fail "Depends '$depends' lacks libc6, libstdc++6 or libdeflate0 (deflate-compressed slices)"
[[ -n $(dpkg-deb -f "$deb" Maintainer) && -n $(dpkg-deb -f "$deb" Description) ]] || fail "no Maintainer or Description"

# Exactly these files: the programs, every man page of docs/, README, the
# cluster guide and licence, and the workflow's files.
expected=$(
  for p in "${programs[@]}"; do echo "./usr/bin/$p"; done
  for page in "$root"/docs/*.[1-9]; do
    name=$(basename "$page")
    echo "./usr/share/man/man${name##*.}/$name.gz"
  done
  printf './usr/share/doc/slicetools/%s\n' README.md cluster.md copyright changelog.gz
  (cd "$root" && find workflows -type f -not -path '*/__pycache__/*') | sed 's|^|./usr/share/slicetools/|'
)
listed=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}')
if [[ $(sort <<<"$expected") != $(sort <<<"$listed") ]]; then
  diff <(sort <<<"$expected") <(sort <<<"$listed") || true
  fail "file list differs from the expected one (< expected, > in the package)"
fi
cmp -s <(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/slicetools/copyright) "$root/LICENSE" ||
  fail "copyright is not LICENSE"
cmp -s <(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/slicetools/workflows/Snakefile) "$root/workflows/Snakefile" ||
  fail "the packaged Snakefile is not workflows/Snakefile"

# The Depends can be met on this release: apt's dry run of installing the file.
if command -v apt-get >/dev/null; then
  apt-get install -s "$(realpath "$deb")" >/dev/null 2>&1 || fail "apt-get install -s cannot install it here"
fi

if command -v lintian >/dev/null; then
  # Root is fine for a package file; lintian only warns about it.
  out=$(lintian "$deb" 2>&1 | grep -v 'running with root privileges' || true)
  [[ -n $out ]] && echo "$out"
  if grep -q '^E:' <<<"$out"; then fail "lintian reports errors"; fi
  echo "package: lintian: $(grep -c '^E:' <<<"$out" || true) errors, $(grep -c '^W:' <<<"$out" || true) warnings"
else
  echo "package: lintian skipped: lintian is not installed (Debian package lintian)"
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
dpkg -x "$deb" "$scratch/root"
for p in "${programs[@]}"; do
  exe=$scratch/root/usr/bin/$p
  out=$("$exe" --version) || fail "$p --version: status $?"
  [[ $out == *"$p"*"$version"* ]] || fail "$p --version printed '$out'"
  # Every library resolved, and from the system's library directories.
  while read -r line; do
    case $line in
      *"not found"*) fail "$p: $line" ;;
      linux-vdso*|/lib*/ld-linux*|/lib64/ld-linux*) ;;
      *"=> /lib/"*|*"=> /usr/lib/"*|*"=> /lib64/"*|*"=> /usr/lib64/"*) ;;
      *) fail "$p links a library from outside the system directories: $line" ;;
    esac
  done < <(ldd "$exe")
done

# One real run of the unpacked program, against the build's own.
mkdir -p "$scratch"/{stack,a,b}
"$build/make_phantom" "$scratch/stack" 20 16 6 16 >/dev/null
(cd "$scratch" && "$scratch/root/usr/bin/shrinkvol" stack - 2 a && "$build/shrinkvol/shrinkvol" stack - 2 b) ||
  fail "shrinkvol run"
diff -r "$scratch/a" "$scratch/b" >/dev/null || fail "the packaged shrinkvol wrote other bytes than the build's"
echo "package: $(basename "$deb"): $(wc -l <<<"$listed") files, Depends: $depends; programs run from a dpkg -x root"
