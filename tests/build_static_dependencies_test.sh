#!/usr/bin/env bash
# Runs tools/build-static-dependencies against stand-ins for apt-config,
# apt-cache, apt-get and the build tools, in a PATH that holds only those
# and the system tools that the script uses, and checks for each case its
# exit status, what it printed, the deb-src entries it wrote and the calls
# of apt-get. Nothing is built: every case that gets so far finds its prefix
# in a cache made here.
#
#   build_static_dependencies_test.sh SCRIPT
#
# The stand-in apt-cache knows the source packages once "updated" exists in
# the case's folder, or from the start with KNOWN set; the stand-in apt-get
# logs its calls and, for update, creates "updated".
set -uo pipefail

script=$(readlink -f "$1")
bash_path=$(command -v bash)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# The versions that the stand-in apt-cache gives: two of dcmtk, of which the
# higher by Debian's rules (not by sort -V) is the one to take.
versions='dcmtk 3.6.7-9~deb12u4
dcmtk 3.6.7-9~deb12u10
libpng1.6 1.6.39-2+deb12u6
zlib 1:1.2.13.dfsg-1+deb12u1
sqlite3 3.40.1-2+deb12u2'
recipe=$(sha256sum "$script" | cut -c1-12)
key=linux-static_dcmtk-3.6.7-9.deb12u10_libpng1.6-1.6.39-2+deb12u6
key+=_zlib-1.1.2.13.dfsg-1+deb12u1_sqlite3-3.40.1-2+deb12u2_$recipe

# Makes the case's folder $work/$1: etc/ for apt's sources, bin/ with the
# stand-ins and links to the system tools, and a cache holding the prefix.
make_case() {
  local dir=$work/$1 tool
  mkdir -p "$dir/etc/sources.list.d" "$dir/bin" "$dir/cache/$key"
  touch "$dir/cache/$key/.complete"
  for tool in awk basename cat cut dirname dpkg env flock grep mkdir nproc \
    readlink rm sed sha256sum tail touch; do
    ln -s "$(command -v "$tool")" "$dir/bin/$tool"
  done
  for tool in dpkg-source cmake make gcc g++ ar tclsh; do
    printf '#!%s\necho "%s was run" >&2\nexit 1\n' "$bash_path" "$tool" \
      >"$dir/bin/$tool"
  done
  cat >"$dir/bin/apt-config" <<EOF
#!$bash_path
echo "sources_list='$dir/etc/sources.list'"
echo "sources_parts='$dir/etc/sources.list.d/'"
EOF
  cat >"$dir/bin/apt-cache" <<EOF
#!$bash_path
[ -n "\${KNOWN:-}" ] || [ -e "$dir/updated" ] || exit 0
while read -r package version; do
  [ "\$package" = "\${!#}" ] && printf 'Package: %s\nVersion: %s\n\n' \
    "\$package" "\$version"
done <<'LIST'
$versions
LIST
EOF
  cat >"$dir/bin/apt-get" <<EOF
#!$bash_path
echo "apt-get \$*" >>"$dir/log"
[ "\$1" != update ] || touch "$dir/updated"
EOF
  chmod +x "$dir/bin/"*
  : >"$dir/log"
}

# Runs the script in case $1 with target $2, expecting exit status $3, the
# standard output $4 (the prefix's path for "PREFIX") and text $5 in
# standard error; the case's further checks follow it.
run_case() {
  local name=$1 target=$2 status=$3 out=$4 err=$5
  local dir=$work/$name
  [ "$out" != PREFIX ] || out=$dir/cache/$key
  env -i PATH="$dir/bin" HOME="$dir/home" KNOWN="${KNOWN:-}" \
    GRADIENT_CALIBRATION_CACHE="${CACHE:-$dir/cache}" \
    "$bash_path" "$script" "$target" >"$dir/out" 2>"$dir/err"
  local got=$?
  if [ "$got" != "$status" ] || [ "$(cat "$dir/out")" != "$out" ] ||
    ! grep -qF -- "$err" "$dir/err"; then
    echo "FAILED: $name: status $got (wanted $status)"
    echo "  out: $(cat "$dir/out") (wanted $out)"
    echo "  err: $(cat "$dir/err") (wanted to contain: $err)"
    failures=$((failures + 1))
  fi
}

# Checks that file $2 of case $1 holds exactly $3 ("" for: no such file).
expect_file() {
  local name=$1 file=$work/$1/$2 wanted=$3
  local got=
  [ ! -e "$file" ] || got=$(cat "$file")
  if [ "$got" != "$wanted" ]; then
    echo "FAILED: $name: $2 holds:"
    echo "$got"
    echo "  wanted:"
    echo "$wanted"
    failures=$((failures + 1))
  fi
}

entries=etc/sources.list.d/gradient-calibration-sources.sources

# No deb-src entry: one is made for each enabled deb entry, in both formats,
# then apt-get update, and the prefix is found in the cache.
make_case no_deb_src
cat >"$work/no_deb_src/etc/sources.list.d/debian.sources" <<'EOF'
Types: deb
# a comment
URIs: http://deb.example/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: http://off.example/debian
Suites: bookworm
Components: main
Enabled: no
EOF
cat >"$work/no_deb_src/etc/sources.list" <<'EOF'
# old style
deb [arch=amd64 signed-by=/k.gpg] http://old.example/debian bookworm main contrib
deb http://plain.example/debian bookworm-security main
EOF
run_case no_deb_src linux-static 0 PREFIX \
  "added deb-src entries for the configured archives in $work/no_deb_src/$entries"
expect_file no_deb_src "$entries" 'Types: deb-src
URIs: http://deb.example/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://old.example/debian
Suites: bookworm
Components: main contrib
Signed-By: /k.gpg

Types: deb-src
URIs: http://plain.example/debian
Suites: bookworm-security
Components: main'
expect_file no_deb_src log 'apt-get update'

# A deb-src entry is there, but its lists are not: no entry is added, and
# apt-get update fetches them.
for format in one_line deb822; do
  make_case "deb_src_$format"
  if [ "$format" = one_line ]; then
    echo 'deb-src http://deb.example/debian bookworm main' \
      >"$work/deb_src_$format/etc/sources.list"
  else
    printf 'Types: deb deb-src\nURIs: http://deb.example/debian\nSuites: bookworm\nComponents: main\n' \
      >"$work/deb_src_$format/etc/sources.list.d/debian.sources"
  fi
  run_case "deb_src_$format" linux-static 0 PREFIX "found in the cache"
  expect_file "deb_src_$format" "$entries" ''
  expect_file "deb_src_$format" log 'apt-get update'
done

# The lists are there: neither entries nor apt-get update; the highest
# version of each package is named.
make_case known
KNOWN=yes run_case known linux-static 0 PREFIX \
  "found in the cache: dcmtk=3.6.7-9~deb12u10 libpng1.6=1.6.39-2+deb12u6 zlib=1:1.2.13.dfsg-1+deb12u1 sqlite3=3.40.1-2+deb12u2"
expect_file known log ''

# No deb entry to make a deb-src entry from.
make_case no_entries
run_case no_entries linux-static 1 '' "no deb entry is configured for apt"
expect_file no_entries log ''

# A tool missing, a wrong target, a cache in the checkout.
make_case missing_tool
rm "$work/missing_tool/bin/dpkg-source" "$work/missing_tool/bin/g++" \
  "$work/missing_tool/bin/tclsh"
KNOWN=yes run_case missing_tool linux-static 1 '' \
  "missing: dpkg-source g++ tclsh (apt-get"
make_case wrong_target
KNOWN=yes run_case wrong_target linux 2 '' 'unknown target "linux"'
KNOWN=yes run_case wrong_target '' 2 '' 'usage: tools/build-static-dependencies'
make_case in_checkout
checkout=$(dirname "$(dirname "$script")")
KNOWN=yes CACHE=$checkout/cache run_case in_checkout linux-static 1 '' \
  "the cache $checkout/cache is inside the checkout"
[ ! -e "$checkout/cache" ] || {
  echo "FAILED: in_checkout: the cache folder was made"
  failures=$((failures + 1))
}

if [ "$failures" -gt 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo "all cases passed"
