#!/bin/sh
# The example installer's failure path on a real display (Xvfb): a silent install where a directory
# named orthoshim.ini is in the way. The program's warning box must appear while the installer
# waits for it, be the only new window, and once it is dismissed with Enter the installer must end
# with exit status 0, having shown no window of its own and noted exit status 0 in install.log.
# usage: installer_box.sh WINE WINESERVER XVFB XDOTOOL INSTALLER.EXE RUNS_DIR WINEARCH [WINE64]
set -u
wine=$1 wineserver=$2 xvfb=$3 xdotool=$4 installer=$5 runs=$6 architecture=$7 wine64=${8:-}

. "$(dirname "$0")/display_support.sh"
fail() {
    echo "FAILED: $1" >&2
    exit 1
}

for tool in "$wine" "$wineserver" "$xvfb" "$xdotool"; do
    [ -n "$tool" ] && [ -x "$tool" ] ||
        skip_or_fail "a tool was not found at configure time (wine, wineserver, Xvfb, xdotool)"
done
[ "$architecture" = win32 ] || { [ -n "$wine64" ] && [ -x "$wine64" ]; } ||
    skip_or_fail "wine64 (64-bit Wine) was not found when the build was configured"
[ -f "$installer" ] || skip_or_fail "the example installer was not built (makensis, from nsis, not found)"
[ "$(LC_ALL=ja_JP.UTF-8 locale charmap 2>/dev/null)" = UTF-8 ] ||
    skip_or_fail "the locale ja_JP.UTF-8 is not generated (tools/setup)"

make_run_directory "$runs" installer-box

export WINEPREFIX="$root/prefix" HOME="$root/home" XDG_CONFIG_HOME="$root/home/.config"
export WINEARCH=$architecture WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export LANG=ja_JP.UTF-8 LC_ALL=ja_JP.UTF-8
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$HOME" "$root/cwd"
cd "$root/cwd" || exit 1  # no cmd.exe here to shadow Wine's own

# The server must end before the display is there, or its desktop stays without one.
{ "$wine" wineboot -i && "$wineserver" -w; } >"$root/boot.log" 2>&1 ||
    { cat "$root/boot.log" >&2; fail "wineboot"; }
start_xvfb

# The windows on screen that were not there before the install.
"$xdotool" search --onlyvisible --name '.*' | sort >"$root/before"
new_windows() {
    "$xdotool" search --onlyvisible --name '.*' | sort | comm -13 "$root/before" -
}
names() {
    for window in "$@"; do printf ' "%s"' "$("$xdotool" getwindowname "$window")"; done
}

mkdir -p "$WINEPREFIX/drive_c/box/orthoshim.ini"
windows_installer="Z:$(printf '%s' "$installer" | tr / '\\')"
"$wine" cmd /c "set HOME=C:\\box&& $windows_installer /S" >"$root/run.log" 2>&1 &
run_pid=$!

box=$(timeout 120 "$xdotool" search --sync --onlyvisible --name '^aspell-15\.dll$' | head -n 1)
[ -n "$box" ] || { kill "$run_pid" 2>/dev/null; cat "$root/run.log" >&2; fail "no window titled aspell-15.dll appeared"; }
sleep 1
kill -0 "$run_pid" 2>/dev/null || fail "the installer ended while the program's box was still open"
windows=$(new_windows)
[ "$windows" = "$box" ] || fail "windows on screen besides the program's box:$(names $windows)"

"$xdotool" windowfocus --sync "$box" && "$xdotool" key Return
# Until the installer ends, no other window may appear: a box of its own would also keep it open.
tries=0
while kill -0 "$run_pid" 2>/dev/null; do
    windows=$(new_windows)
    [ -z "$windows" ] || [ "$windows" = "$box" ] ||
        { kill "$run_pid" 2>/dev/null; fail "a window after the program's box:$(names $windows)"; }
    tries=$((tries + 1))
    [ "$tries" -le 600 ] || { kill "$run_pid" 2>/dev/null; fail "the installer did not end after the box"; }
    sleep 0.2
done
wait "$run_pid"
status=$?
[ "$status" -eq 0 ] || { cat "$root/run.log" >&2; fail "the installer's exit status is $status, expected 0"; }
windows=$(new_windows)
[ -z "$windows" ] || fail "windows left on screen:$(names $windows)"

folder="$WINEPREFIX/drive_c/Program Files/orthoshim-init"
[ "$architecture" = win32 ] || folder="$WINEPREFIX/drive_c/Program Files (x86)/orthoshim-init"
expected=$(printf 'orthoshim-init.exe exit status 0: the settings were not reset\r')
[ "$(cat "$folder/install.log" 2>/dev/null)" = "$expected" ] ||
    fail "install.log does not note the failed reset: $(cat "$folder/install.log" 2>&1)"
echo "one box, the program's, dismissed; the installer ended with exit status 0"
