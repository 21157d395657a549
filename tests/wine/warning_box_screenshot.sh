#!/bin/sh
# The warning box as a person sees it: a failing run under Xvfb with a Japanese font, in the
# locale given (ja_JP.UTF-8: ANSI code page 932; C.UTF-8: Wine's en-US, code page 1252). Waits for
# the window titled "aspell-15.dll", takes its picture, dismisses it with Enter and checks the exit
# status 0.
# usage: warning_box_screenshot.sh WINE WINESERVER XVFB XDOTOOL IMPORT PROGRAM.EXE RUNS_DIR PICTURE LOCALE
set -u
wine=$1 wineserver=$2 xvfb=$3 xdotool=$4 import=$5 program=$6 runs=$7 picture=$8 locale=$9

. "$(dirname "$0")/display_support.sh"

for tool in "$wine" "$wineserver" "$xvfb" "$xdotool" "$import"; do
    [ -n "$tool" ] && [ -x "$tool" ] ||
        skip_or_fail "a tool was not found at configure time (wine, wineserver, Xvfb, xdotool, ImageMagick's import)"
done
[ -f "$program" ] || skip_or_fail "orthoshim-init.exe was not built (i686-w64-mingw32-g++ not found)"
[ "$(LC_ALL=$locale locale charmap 2>/dev/null)" = UTF-8 ] ||
    skip_or_fail "the locale $locale is not generated (tools/setup)"
fc-list :lang=ja | grep -q . || skip_or_fail "no Japanese font is installed (fonts-ipafont-gothic)"
command -v twm >/dev/null || skip_or_fail "no window manager to draw the title bar (twm)"

make_run_directory "$runs" screenshot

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

start_xvfb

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
