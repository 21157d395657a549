#!/bin/sh
# The warning box as a person sees it: a failing run under Xvfb with a Japanese font, in the
# locale given (ja_JP.UTF-8: ANSI code page 932; C.UTF-8: Wine's en-US, code page 1252). Waits for
# the window titled "aspell-15.dll", takes its picture, dismisses it with Enter and checks the exit
# status 0.
# usage: warning_box_screenshot.sh WINE WINESERVER XVFB XDOTOOL IMPORT PROGRAM.EXE RUNS_DIR PICTURE LOCALE
set -u
wine=$1 wineserver=$2 xvfb=$3 xdotool=$4 import=$5 program=$6 runs=$7 picture=$8 locale=$9

skip_or_fail() {
    if [ "${CI:-}" = true ]; then
        echo "FAILED: $1, and CI=true does not allow skipping this test" >&2
        exit 1
    fi
    echo "SKIPPED: $1" >&2
    exit 77
}

for tool in "$wine" "$wineserver" "$xvfb" "$xdotool" "$import"; do
    [ -n "$tool" ] && [ -x "$tool" ] ||
        skip_or_fail "a tool was not found at configure time (wine, wineserver, Xvfb, xdotool, ImageMagick's import)"
done
[ -f "$program" ] || skip_or_fail "orthoshim-init.exe was not built (i686-w64-mingw32-g++ not found)"
[ "$(LC_ALL=$locale locale charmap 2>/dev/null)" = UTF-8 ] ||
    skip_or_fail "the locale $locale is not generated (tools/setup)"
fc-list :lang=ja | grep -q . || skip_or_fail "no Japanese font is installed (fonts-ipafont-gothic)"
command -v twm >/dev/null || skip_or_fail "no window manager to draw the title bar (twm)"

mkdir -p "$runs" || exit 1
root=$(mktemp -d "$runs/screenshot-XXXXXX") || exit 1
xvfb_pid=
wm_pid=
cleanup() {
    [ -n "$wm_pid" ] && kill "$wm_pid" 2>/dev/null
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
    "$wineserver" -k 2>/dev/null
    # The drive letters link to the Unix root: unlink them before removing the tree.
    rm -f "$root"/prefix/dosdevices/*
    rm -rf "$root"
}
trap cleanup EXIT

# Everything Wine touches stays inside this run: prefix, Unix home, locale.
export WINEPREFIX="$root/prefix" HOME="$root/home" XDG_CONFIG_HOME="$root/home/.config"
export WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" LANG=$locale LC_ALL=$locale
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$HOME" "$root/cwd"
cd "$root/cwd" || exit 1  # no cmd.exe here to shadow Wine's own

# Windows links its dialog font to MS UI Gothic for Japanese characters, on every system; Wine has
# the link but not the font: IPAGothic stands in for it. The server must end before the display
# is there, or its desktop stays without one.
{ "$wine" wineboot -i && "$wine" reg add 'HKCU\Software\Wine\Fonts\Replacements' /v 'MS UI Gothic' \
      /d IPAGothic /f && "$wineserver" -w; } >"$root/boot.log" 2>&1 ||
    { cat "$root/boot.log" >&2; echo "FAILED: wineboot" >&2; exit 1; }

# Xvfb picks a free display and writes its number to fd 3.
"$xvfb" -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3>"$root/display" 2>"$root/xvfb.log" &
xvfb_pid=$!
tries=0
until [ -s "$root/display" ]; do
    tries=$((tries + 1))
    [ "$tries" -le 100 ] || { cat "$root/xvfb.log" >&2; echo "FAILED: Xvfb did not start" >&2; exit 1; }
    sleep 0.1
done
export DISPLAY=":$(cat "$root/display")"

# A window manager draws the title bar, so the picture shows the caption too.
printf 'RandomPlacement\nNoGrabServer\nDecorateTransients\n' >"$root/twmrc"
twm -f "$root/twmrc" >"$root/twm.log" 2>&1 &
wm_pid=$!

# A directory named orthoshim.ini: the preflight warns with caption aspell-15.dll.
mkdir -p "$WINEPREFIX/drive_c/box/orthoshim.ini"
windows_program="Z:$(printf '%s' "$program" | tr / '\\')"
"$wine" cmd /c "set HOME=C:\\box&& $windows_program" >"$root/run.log" 2>&1 &
run_pid=$!

window=$(timeout 120 "$xdotool" search --sync --onlyvisible --name '^aspell-15\.dll$' | head -n 1)
if [ -z "$window" ]; then
    kill "$run_pid" 2>/dev/null
    cat "$root/run.log" >&2
    echo "FAILED: no window titled aspell-15.dll appeared" >&2
    exit 1
fi
sleep 1  # let the box finish drawing its text
"$import" -frame -window "$window" "$picture" || { echo "FAILED: import could not take the picture" >&2; exit 1; }
"$xdotool" windowfocus --sync "$window" && "$xdotool" key Return
wait "$run_pid"
status=$?
if [ "$status" -ne 0 ]; then
    cat "$root/run.log" >&2
    echo "FAILED: exit status $status, expected 0" >&2
    exit 1
fi
echo "picture of the warning box: $picture"
