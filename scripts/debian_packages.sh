# Debian packages for the scripts (sourced by scripts/test, scripts/bench and
# scripts/demo): which of a list are missing, and installing them with apt-get
# when this runs as root. A failed install updates the package lists and tries
# once more, since a fresh machine may have none yet.

# The packages among the arguments that are not installed, one a line.
missing_packages() {
  local p
  for p in "$@"; do
    dpkg -s "$p" >/dev/null 2>&1 || echo "$p"
  done
}

# install_packages [APT-OPTION...] PACKAGE...: installs those of the packages
# that are missing. Status 0 when none is missing afterwards; otherwise it
# says on stderr which are missing and why, and returns 1.
install_packages() {
  local options=() wanted=() missing=()
  while (($#)); do
    case $1 in
      -*) options+=("$1") ;;
      *) wanted+=("$1") ;;
    esac
    shift
  done
  mapfile -t missing < <(missing_packages "${wanted[@]}")
  ((${#missing[@]})) || return 0
  if [[ $(id -u) -ne 0 ]] || ! command -v apt-get >/dev/null; then
    echo "missing Debian packages: ${missing[*]} (run as root, with apt-get, to install them)" >&2
    return 1
  fi
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -qq "${options[@]}" "${missing[@]}" >/dev/null 2>&1 ||
    { apt-get update -qq >/dev/null 2>&1 && apt-get install -y -qq "${options[@]}" "${missing[@]}" >/dev/null 2>&1; } || {
    echo "apt-get could not install ${missing[*]}" >&2
    return 1
  }
}
