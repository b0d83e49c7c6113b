# The steps of a script whose output goes to one log: a step that fails shows the end of
# the log and stops the script. Source this file, set ORLO_STEPS_LOG, then: step CMD...
step() {
  if ! "$@" >>"$ORLO_STEPS_LOG" 2>&1; then
    echo "failed: $*" >&2
    tail -n 40 "$ORLO_STEPS_LOG" >&2
    exit 1
  fi
}
