#!/usr/bin/env bash
# Runs tools/install-dependencies against stand-ins for id, dpkg-query, sudo
# and apt-get, in a PATH that holds nothing else, and checks for each case
# its exit status, what it printed and which commands it ran.
#
#   install_dependencies_test.sh SCRIPT
#
# The stand-in dpkg-query reports every package installed except those in
# the file "missing"; the stand-in apt-get logs its call, its environment
# and its input, and takes what it installs off that file, unless the case
# makes it fail.
set -uo pipefail

script=$1
# The script is to set apt-get's front end itself.
unset DEBIAN_FRONTEND
bash_path=$(command -v bash)
env_path=$(command -v env)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# Writes the stand-ins into $work/bin: uid gives what id -u prints; with_sudo
# and with_apt say whether sudo and apt-get (with dpkg-query) exist.
make_stubs() {
  local uid=$1 with_sudo=$2 with_apt=$3
  rm -rf "${work:?}/bin"
  mkdir "$work/bin"
  ln -s "$env_path" "$work/bin/env"
  printf '#!%s\necho %s\n' "$bash_path" "$uid" >"$work/bin/id"
  if [ "$with_sudo" = yes ]; then
    # shellcheck disable=SC2016 # expanded by the stand-in
    printf '#!%s\necho sudo >>"$LOG"\nexec "$@"\n' "$bash_path" \
      >"$work/bin/sudo"
  fi
  if [ "$with_apt" = yes ]; then
    cat >"$work/bin/dpkg-query" <<EOF
#!$bash_path
package=\${!#}
while read -r line; do
  [ "\$line" = "\$package" ] && exit 1
done <"\$STATE/missing"
printf 'install ok installed'
EOF
    cat >"$work/bin/apt-get" <<EOF
#!$bash_path
input=
read -r input
echo "apt-get \$* [\${DEBIAN_FRONTEND:-}] [\$input]" >>"\$LOG"
[ "\$1" = install ] || exit 0
[ -z "\${APT_FAILS:-}" ] || exit 100
kept=()
while read -r line; do
  wanted=no
  for package in "\$@"; do [ "\$package" = "\$line" ] && wanted=yes; done
  [ "\$wanted" = yes ] || kept+=("\$line")
done <"\$STATE/missing"
printf '%s\n' "\${kept[@]}" >"\$STATE/missing"
EOF
  fi
  chmod +x "$work/bin"/*
}

# One case: name, arguments, uid, sudo and apt-get present, the packages
# missing, whether apt-get fails; the exit status, a pattern for standard
# output, one for standard error (grep -E; empty: nothing but apt-get's own
# lines, which the stand-in does not write) and the log of calls expected.
check() {
  local name=$1 arguments=$2 uid=$3 with_sudo=$4 with_apt=$5 missing=$6
  local apt_fails=$7 want_status=$8 want_out=$9 want_err=${10} want_log=${11}
  make_stubs "$uid" "$with_sudo" "$with_apt"
  mkdir -p "$work/state"
  : >"$work/log"
  # shellcheck disable=SC2086 # one package a line
  printf '%s\n' $missing >"$work/state/missing"
  local status
  # shellcheck disable=SC2086 # the arguments are split as a shell would
  printf '3\n0.8\n' | PATH=$work/bin LOG=$work/log STATE=$work/state \
    APT_FAILS=$apt_fails "$bash_path" "$script" $arguments \
    >"$work/out" 2>"$work/err"
  status=$?
  local log
  log=$(cat "$work/log")
  local problems=()
  [ "$status" -eq "$want_status" ] ||
    problems+=("exit status $status, wanted $want_status")
  if [ -n "$want_out" ]; then
    grep -qE -- "$want_out" "$work/out" ||
      problems+=("standard output does not match: $want_out")
  elif [ -s "$work/out" ]; then
    problems+=("standard output is not empty")
  fi
  if [ -n "$want_err" ]; then
    grep -qE -- "$want_err" "$work/err" ||
      problems+=("standard error does not match: $want_err")
  elif grep -v '^apt-get' "$work/err" | grep -q .; then
    problems+=("standard error is not empty")
  fi
  [ "$log" = "$want_log" ] ||
    problems+=("commands run: [$log], wanted [$want_log]")
  if [ "${#problems[@]}" -gt 0 ]; then
    failures=$((failures + 1))
    echo "FAILED: $name (arguments \"$arguments\", uid $uid, sudo $with_sudo," \
      "apt-get $with_apt, missing \"$missing\", apt-get fails \"$apt_fails\")"
    printf '  %s\n' "${problems[@]}"
    echo "  standard output:"
    sed 's/^/    /' "$work/out"
    echo "  standard error:"
    sed 's/^/    /' "$work/err"
  fi
}

install_call='apt-get install -y --no-install-recommends'
nothing='^install-dependencies: all [0-9]+ packages are installed; nothing to do$'

#     name                       arguments uid sudo apt missing fails status
#     stdout stderr calls
check "all installed" "" 0 yes yes "" "" 0 \
  "$nothing" "" ""
check "only a test package missing, without --tests" "" 0 yes yes "orthanc" "" 0 \
  "$nothing" "" ""
check "build packages missing, as root" "" 0 yes yes "libsqlite3-dev libpng-dev libdcmtk-dev" "" 0 \
  "installing libdcmtk-dev libpng-dev libsqlite3-dev" "" \
  "apt-get update [] []
$install_call libdcmtk-dev libpng-dev libsqlite3-dev [noninteractive] []"
check "--tests adds the tests' packages, once" "--tests --tests" 0 no yes \
  "orthanc libgtest-dev cmake chromium" "" 0 \
  "installing cmake libgtest-dev chromium orthanc" "" \
  "apt-get update [] []
$install_call cmake libgtest-dev chromium orthanc [noninteractive] []"
check "not root: through sudo" "" 1000 yes yes "g++" "" 0 \
  "installing g\+\+" "" \
  "sudo
apt-get update [] []
sudo
$install_call g++ [noninteractive] []"
check "not root and no sudo" "--tests" 1000 no yes "g++ dcmtk" "" 1 \
  "" "not root and sudo not found; as root, run: apt-get install g\+\+ dcmtk$" ""
check "no apt-get: the packages named" "--tests" 0 yes no "" "" 1 \
  "" "apt-get not found.*: cmake make g\+\+ libdcmtk-dev .*libsqlite3-dev libgtest-dev .*orthanc" ""
check "apt-get fails" "" 0 yes yes "make libdcmtk-dev" yes 1 \
  "installing make libdcmtk-dev" "apt-get failed \(status 100\); not installed: make libdcmtk-dev$" \
  "apt-get update [] []
$install_call make libdcmtk-dev [noninteractive] []"
check "an unknown argument" "--test" 0 yes yes "cmake" "" 2 \
  "" "unknown argument \"--test\"" ""

if [ "$failures" -gt 0 ]; then
  echo "$failures cases of tools/install-dependencies failed"
  exit 1
fi
echo "tools/install-dependencies: every case passed"
