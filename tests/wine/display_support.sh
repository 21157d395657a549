# Shared by the Wine tests that run on a display (sourced): the skip rule, a run directory of
# their own, removed on exit with the prefix's server and the X programs they started, and Xvfb.
# Callers set wineserver and xvfb, and wm_pid when they start a window manager.

# skip_or_fail REASON: exit 77 (skipped), or 1 under CI=true, where a skip would hide a missing tool.
skip_or_fail() {
    if [ "${CI:-}" = true ]; then
        echo "FAILED: $1, and CI=true does not allow skipping this test" >&2
        exit 1
    fi
    echo "SKIPPED: $1" >&2
    exit 77
}

# make_run_directory RUNS NAME: sets root to a new directory RUNS/NAME-XXXXXX.
make_run_directory() {
    mkdir -p "$1" || exit 1
    root=$(mktemp -d "$1/$2-XXXXXX") || exit 1
    xvfb_pid=
    wm_pid=
    trap remove_run_directory EXIT
}

remove_run_directory() {
    [ -n "$wm_pid" ] && kill "$wm_pid" 2>/dev/null
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
    "$wineserver" -k 2>/dev/null
    # The drive letters link to the Unix root: unlink them before removing the tree.
    rm -f "$root"/prefix/dosdevices/*
    rm -rf "$root"
}

# start_xvfb: an X server on a free display (it writes the number to fd 3), in DISPLAY.
start_xvfb() {
    "$xvfb" -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3>"$root/display" 2>"$root/xvfb.log" &
    xvfb_pid=$!
    tries=0
    until [ -s "$root/display" ]; do
        tries=$((tries + 1))
        [ "$tries" -le 100 ] || { cat "$root/xvfb.log" >&2; echo "FAILED: Xvfb did not start" >&2; exit 1; }
        sleep 0.1
    done
    export DISPLAY=":$(cat "$root/display")"
}
