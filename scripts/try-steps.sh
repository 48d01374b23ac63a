# The steps the scripts that try the package as a person would share;
# sourced by scripts/package-test.sh and scripts/clean-install-test.sh.

check() {  # check <what> <command...>: one PASS or FAIL line
  local what=$1; shift
  if "$@"; then echo "PASS: $what"; else echo "FAIL: $what"; return 1; fi
}

# Waits up to <seconds> for <command...> to succeed.
wait_for() {
  local seconds=$1; shift
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.2
  done
}
