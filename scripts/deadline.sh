# Sourced by the optional CI stages: what is left of the run's one deadline.
# VELQOR_CI_DEADLINE is set by scripts/test.sh (seconds since the epoch); a
# stage run on its own has no deadline.

# Seconds left before the deadline (a large number without one).
seconds_left() {
  if [ -z "${VELQOR_CI_DEADLINE:-}" ]; then
    echo 1000000
  else
    echo $((VELQOR_CI_DEADLINE - $(date +%s)))
  fi
}

# Prints the loud line of a stage that could not run in time and ends it green.
not_run() {
  echo "WARNING: $1 NOT RUN: $2"
  echo "WARNING: $1 NOT RUN (see the line above); run scripts/$3 by hand to check this change"
  exit 0
}
