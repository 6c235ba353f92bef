#!/usr/bin/env bash
# The Windows build under Wine: cross-built with its installer (scripts/build-windows) against a recording
# chart service on 127.0.0.1 and a free port (tests/windows/listener.py), installed silently into a fresh
# Wine prefix, and the installed window started under Xvfb, with the system's proxy pointed at a second
# recording listener; the shared code's tests (the request's address, the text conversions, the response
# buffer, the PNG decoder's pictures and messages) run there too, built for Windows. The window's controls
# are no X windows of their own: they are driven by their positions within the window's client area, which
# is the one X window Wine maps for it. Checks:
#   the first request, byte for byte (its line, and no header of the program's own), directly at the service
#     and never through the proxy;
#   the client area's size, and the sample's code on screen, read back by zbarimg;
#   Ctrl+Shift+C putting the picture on the clipboard as PNG and as a bitmap, pixel for pixel as the
#     service sent it, and Ctrl+S saving it as PNG in the Pictures folder; the picture's menu, from a
#     right click and from Shift+F10, doing the same;
#   a paste of anything but digits refused by a size field;
#   an emptied height field: its message, in a box titled with the program's name, and no request;
#   an answer that is not a PNG picture (a 503 with an HTML page): the decoder's message, no picture;
#   typed text outside any ANSI code page, sent as UTF-8 (the same bytes as the Linux build's);
#   the tab order, from the Generate button through the fields to the level list;
#   a first run's message shown before the window is;
#   Ctrl+Q closing the window; at 150 % and 200 % the layout scaled and the picture crisp;
#   the service's golden table and choe's conversions, built for Windows, under Wine; with nothing at its
#     address, the window starting the installed tilemint-chartd.exe there (--exit-idle-after 300), whose
#     answer to the sample is the golden table's; the service leaving by its idle exit;
#   Ctrl+C starting the service's drain (/readyz 503) and a second one stopping it;
#   the uninstaller ending that service, which still runs, so that its file goes too;
#   the uninstaller leaving nothing behind.
#   tests/windows/windows-suite.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/windows-suite.XXXXXX")
export LANG=C.UTF-8 LC_ALL=C.UTF-8
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY ftp_proxy all_proxy ALL_PROXY no_proxy NO_PROXY
# Wine links the prefix's Desktop, Documents, Pictures, ... to the home folder: a home of its own, so that
# nothing is written outside the suite's folder.
export HOME=$work/home
mkdir -p "$HOME"
export WINEPREFIX=$work/prefix WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

fail() { echo "windows suite: $*" >&2; exit 1; }
# Debian 12 and 13 put the 64-bit loader and the server in /usr/lib/wine (13 names the server wineserver64).
first_program() {
  local candidate
  for candidate in "$@"; do
    command -v "$candidate" 2>/dev/null && return
  done
  fail "none of $* is installed, though the windows set installs it"
}
wine=$(first_program /usr/lib/wine/wine64 wine64 wine)
wineserver=$(first_program /usr/lib/wine/wineserver64 /usr/lib/wine/wineserver wineserver)

# The visible windows titled exactly NAME (xdotool's own search ignores case, and the box's title is the
# window's in lower case).
windows_named() {
  local id
  for id in $(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null); do
    [ "$(xdotool getwindowname "$id")" = "$1" ] && echo "$id"
  done
  return 0
}

pids=()
finish() {
  local status=$?
  "$wineserver" -k 2>/dev/null || true
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  # The server's folder for this prefix (named by the prefix's device and inode) lies in a folder of
  # Wine's own under the temporary folder; removed with that folder once it is empty.
  if [ -d "$WINEPREFIX" ]; then
    local server server_dir
    server=$(printf 'server-%x-%x' $(stat -c '%d %i' "$WINEPREFIX"))
    for server_dir in "${TMPDIR:-/tmp}"/wine-*/"$server" "${TMPDIR:-/tmp}/.wine-$(id -u)/$server"; do
      [ -d "$server_dir" ] || continue
      rm -rf "$server_dir"
      rmdir "$(dirname "$server_dir")" 2>/dev/null || true
    done
  fi
  if [ $status -ne 0 ] && [ -f "$work/window.log" ]; then
    echo "windows suite: the last lines of Wine's log:" >&2
    grep -a -v 'trace:win' "$work/window.log" | tail -n 20 >&2 || true
  fi
  rm -rf "$work"
}
trap finish EXIT
step() { echo "windows suite: $*"; }
# wait_for WHAT SECONDS COMMAND...: until COMMAND succeeds, at most SECONDS.
wait_for() {
  local what=$1 limit=$2
  shift 2
  local end=$((SECONDS + limit))
  until "$@"; do
    [ $SECONDS -lt $end ] || fail "$what: not within ${limit} s"
    sleep 0.1
  done
}

# The chart service, and the proxy the system is told to use: both record what reaches them.
mkdir -p "$work/service" "$work/proxy"
python3 "$root/tests/windows/listener.py" "$work/service.port" "$work/service" "$work/service-down" &
pids+=($!)
python3 "$root/tests/windows/listener.py" "$work/proxy.port" "$work/proxy" &
pids+=($!)
wait_for "the listeners' ports" 10 test -s "$work/service.port" -a -s "$work/proxy.port"
port=$(cat "$work/service.port")
proxy_port=$(cat "$work/proxy.port")

step "cross-build and installer"
"$root/scripts/build-windows" --service "http://127.0.0.1:$port" --build "$root/build-windows-test" \
  --dist "$work/dist" --tests >"$work/build.log" 2>&1 || { tail -n 30 "$work/build.log" >&2; fail "the build failed"; }
installer=$(find "$work/dist" -name 'tilemint-*-setup.exe' | head -1)
[ -n "$installer" ] || fail "no installer in $work/dist"
exe_imports=$(x86_64-w64-mingw32-objdump -p "$root/build-windows-test/tilemint/win/tilemint.exe" |
  sed -n 's/^\tDLL Name: //p' | tr 'A-Z' 'a-z' | sort | tr '\n' ' ')
[ "$exe_imports" = "comctl32.dll comdlg32.dll gdi32.dll kernel32.dll msvcrt.dll ole32.dll shell32.dll user32.dll wininet.dll ws2_32.dll " ] ||
  fail "tilemint.exe imports DLLs beyond Windows' own: $exe_imports"
service_imports=$(x86_64-w64-mingw32-objdump -p "$root/build-windows-test/tilemint/chartd/tilemint-chartd.exe" |
  sed -n 's/^\tDLL Name: //p' | tr 'A-Z' 'a-z' | sort | tr '\n' ' ')
[ "$service_imports" = "kernel32.dll msvcrt.dll mswsock.dll ws2_32.dll " ] ||
  fail "tilemint-chartd.exe imports DLLs beyond Windows' own: $service_imports"

step "fresh Wine prefix"
"$wine" wineboot --init >"$work/wineboot.log" 2>&1 || { cat "$work/wineboot.log" >&2; fail "wineboot failed"; }
"$wineserver" -w
# Wine does not load the fonts of fonts-wine from where Debian puts them.
cp /usr/share/wine/fonts/tahoma*.ttf "$WINEPREFIX/drive_c/windows/Fonts/"
cat >"$work/proxy.reg" <<REG
REGEDIT4

[HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings]
"ProxyEnable"=dword:00000001
"ProxyServer"="127.0.0.1:$proxy_port"
REG
"$wine" regedit /S "$work/proxy.reg"
"$wineserver" -w

step "the shared code's tests, built for Windows"
WINEDEBUG=-all "$wine" "$root/build-windows-test/tilemint/win/tilemint_windows_tests.exe" --gtest_brief=1 \
  >"$work/unit.log" 2>&1 || { cat "$work/unit.log" >&2; fail "the shared code's tests failed under Wine"; }

step "the service's golden table and choe's conversions, built for Windows"
WINEDEBUG=-all "$wine" "$root/build-windows-test/tilemint/tilemint_chartd_windows_tests.exe" --gtest_brief=1 \
  >"$work/service-unit.log" 2>&1 || { cat "$work/service-unit.log" >&2; fail "the service's tests failed under Wine"; }

step "silent install"
"$wine" "$installer" /S
"$wineserver" -w
users=$WINEPREFIX/drive_c/users
installed=$(find "$users" -path '*/AppData/Local/Programs/Tilemint' -type d | head -1)
[ -n "$installed" ] || fail "the installer made no folder under AppData/Local/Programs"
[ -f "$installed/tilemint.exe" ] && [ -f "$installed/tilemint-chartd.exe" ] && [ -f "$installed/uninstall.exe" ] ||
  fail "tilemint.exe, tilemint-chartd.exe or uninstall.exe missing"
[ -n "$(find "$users" -path '*/Start Menu/Programs/Tilemint.lnk')" ] || fail "no Start-menu entry"
grep -q 'Uninstall\\\\Tilemint\]' "$WINEPREFIX/user.reg" || fail "no uninstall entry in the user's registry"

exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
exec 3>&-
wait_for "Xvfb" 10 test -s "$work/display"
export DISPLAY=:$(cat "$work/display")

step "the installed window"
# The win channel traces each window's text as it is set (set_window_text in Wine 8): the message boxes' texts
# are read from there, as any traced wide text L"...".
WINEDEBUG=-all,+win "$wine" "$installed/tilemint.exe" >"$work/window.log" 2>&1 &
pids+=($!)
window_mapped() { window=$(windows_named Tilemint | head -1) && [ -n "$window" ]; }
wait_for "the window" 30 window_mapped
eval "$(xdotool getwindowgeometry --shell "$window")"
[ "$WIDTH"x"$HEIGHT" = 655x337 ] || fail "client area ${WIDTH}x$HEIGHT, not 655x337"
left=$X top=$Y
click() { xdotool mousemove $((left + $1)) $((top + $2)) click 1; }
generate() { click 609 316; }

[ -z "$(ls "$work/proxy")" ] || fail "a request to loopback went through the proxy: $(head -n 1 "$work"/proxy/*)"
[ -f "$work/service/request-1" ] || fail "the first request did not reach the service"
expected=$(printf 'GET /chart?chs=300x300&cht=qr&chld=L&chl=Sample+Data%%0D%%0A HTTP/1.1\r')
[ "$(head -n 1 "$work/service/request-1")" = "$expected" ] ||
  fail "first request line: $(head -n 1 "$work/service/request-1" | od -c | head -n 5)"
# WinInet's own headers only: no agent of ours (an empty User-Agent, as the agent is empty), no cache control.
headers=$(tail -n +2 "$work/service/request-1" | tr -d '\r' | sed '/^$/d' | sort)
[ "$headers" = "$(printf 'Accept: */*\nHost: 127.0.0.1:%s\nUser-Agent: ' "$port")" ] ||
  fail "first request's headers: $headers"

shows_code() {
  import -window root "$work/screen.png" 2>/dev/null &&
    [ "$(zbarimg --raw -q "$work/screen.png" 2>/dev/null)" = "$(printf 'Sample Data\r\n')" ]
}
wait_for "the sample's code on screen" 20 shows_code

step "Ctrl+Shift+C: the picture on the clipboard, pixel for pixel as served"
printf 'Sample Data\r\n' | qrencode -t PNG -o "$work/served.png" -s 6 -m 4 -l L -8
xdotool key ctrl+shift+c
copied() { xclip -o -selection clipboard -t image/png >"$work/copied.png" 2>/dev/null && [ -s "$work/copied.png" ]; }
wait_for "the copied picture" 10 copied
compare -metric AE "$work/served.png" "$work/copied.png" null: 2>/dev/null ||
  fail "the copied picture differs from the one served ($(identify "$work/copied.png" 2>&1))"
# The same picture as a bitmap, for the programs that take no PNG.
xclip -o -selection clipboard -t image/bmp >"$work/copied.bmp" 2>/dev/null || fail "no bitmap on the clipboard"
compare -metric AE "$work/served.png" "$work/copied.bmp" null: 2>/dev/null ||
  fail "the copied bitmap differs from the picture served ($(identify "$work/copied.bmp" 2>&1))"

# message_box TEXT: a box titled with the program's name shows TEXT, set since the last mark_log.
mark_log() { logged=$(stat -c %s "$work/window.log"); }
message_box() {
  [ -n "$(windows_named tilemint)" ] &&
    tail -c +$((logged + 1)) "$work/window.log" | grep -aqF "L\"$1\""
}
# Without a window manager the keyboard follows the pointer, not the newest window: the box is given it.
close_message_box() {
  xdotool windowfocus "$(windows_named tilemint | head -1)"
  xdotool key Return
  wait_for "the message box closing" 10 no_message_box
}
no_message_box() { [ -z "$(windows_named tilemint)" ]; }
requests() { find "$work/service" -name 'request-*' | wc -l; }
# next_request WHAT LINE: the service's next request arrives, and its first line is LINE (without "HTTP/1.1").
asked=1
next_request() {
  asked=$((asked + 1))
  wait_for "$1" 20 test -f "$work/service/request-$asked"
  local line
  line=$(head -n 1 "$work/service/request-$asked" | tr -d '\r')
  [ "$line" = "$2 HTTP/1.1" ] || fail "$1: $line"
}

step "Ctrl+S: the picture saved as PNG"
xdotool key ctrl+s
save_dialog() { dialog=$(windows_named "Save Picture" | head -1) && [ -n "$dialog" ]; }
wait_for "the save dialog" 20 save_dialog
xdotool windowfocus "$dialog"
xdotool key Return  # the name it offers: "QR code.png" in the Pictures folder
saved=$WINEPREFIX/drive_c/users/$(id -un)/Pictures/QR\ code.png
wait_for "the saved picture" 20 test -s "$saved"
no_save_dialog() { [ -z "$(windows_named "Save Picture")" ]; }
wait_for "the save dialog closing" 10 no_save_dialog
compare -metric AE "$work/served.png" "$saved" null: 2>/dev/null || fail "the saved picture differs from the one served"
[ -z "$(find "$WINEPREFIX/drive_c/users" -name '*.part')" ] || fail "a partial file is left beside the saved picture"

step "the picture's menu: Save Picture… from a right click, Copy Picture from Shift+F10"
xdotool mousemove $((left + 100)) $((top + 100)) click 3
xdotool key Down Down Return
wait_for "the save dialog from the menu" 20 save_dialog
xdotool windowfocus "$dialog"
xdotool key Escape
wait_for "the save dialog closing" 10 no_save_dialog
echo nothing | xclip -selection clipboard -loops 1 -quiet >/dev/null 2>&1 &
pids+=($!)
wait_for "the test's own text on the clipboard" 10 test "$(xclip -o -selection clipboard 2>/dev/null)" = nothing
# The save dialog has just closed: the keys must reach the window, not whatever took the focus meanwhile.
# Wine learns that xclip took the X clipboard from it a moment after the fact, and a copy made in that
# moment can be dropped with the clipboard Wine thinks it still owns: the menu's copy is tried again
# (three times at most) until the picture is there.
copy_from_menu() {
  timeout 10 xdotool windowfocus --sync "$window" || return 1
  xdotool mousemove $((left + 100)) $((top + 100)) key shift+F10 Down Return
  local end=$((SECONDS + 5))
  until copied; do
    [ $SECONDS -lt $end ] || { xdotool key Escape; return 1; }
    sleep 0.1
  done
}
for attempt in 1 2 3; do
  copy_from_menu && break
  step "the picture copied from the menu: not there after try $attempt"
done
copied || fail "the picture copied from the menu: not there after three tries"
compare -metric AE "$work/served.png" "$work/copied.png" null: 2>/dev/null || fail "the picture copied from the menu differs"

step "a paste of letters into a size field"
click 480 60  # the data box
xdotool key ctrl+Home shift+ctrl+End ctrl+c
click 369 164  # the width field, emptied
xdotool key End BackSpace BackSpace BackSpace ctrl+v
mark_log
generate
wait_for "the message for the width the paste left empty" 20 message_box "'''' is not a valid integer value"
close_message_box
click 369 164
xdotool type 300

step "an emptied height field"
click 446 164
xdotool key End BackSpace BackSpace BackSpace
mark_log
generate
wait_for "the message for an empty height" 20 message_box "'''' is not a valid integer value"
[ "$(requests)" = $asked ] || fail "a request was made with an empty height"
close_message_box

step "an answer that is not a PNG picture"
click 446 164
xdotool type 300
click 492 210  # the level list opens
mark_log
xdotool key End Return
next_request "the request at level H" 'GET /chart?chs=300x300&cht=qr&chld=H&chl=Sample+Data%0D%0A'
wait_for "the decoder's message" 20 message_box "The answer is not a PNG picture: Chart service unavailable"
import -window root "$work/screen.png"
! zbarimg -q "$work/screen.png" >/dev/null 2>&1 || fail "a code is still shown after a failed run"
close_message_box

step "text outside any ANSI code page, sent as UTF-8"
click 480 60
xdotool key ctrl+End
xdotool type --delay 50 'ü ß ő Ω 日本'
click 492 210
xdotool key Home Return
next_request "the request with the typed text" \
  'GET /chart?chs=300x300&cht=qr&chld=L&chl=Sample+Data%0D%0A%C3%BC+%C3%9F+%C5%91+%CE%A9+%E6%97%A5%E6%9C%AC'
[ -z "$(ls "$work/proxy")" ] || fail "a request to loopback went through the proxy"

step "the tab order: Generate, data, width, height, level"
generate
next_request "the request from the Generate button" \
  'GET /chart?chs=300x300&cht=qr&chld=L&chl=Sample+Data%0D%0A%C3%BC+%C3%9F+%C5%91+%CE%A9+%E6%97%A5%E6%9C%AC'
# Each field takes the focus with its text selected, so the keys replace it.
xdotool key Tab type T
xdotool key Tab type 7
xdotool key Tab type 8
mark_log
xdotool key Tab End
next_request "the request after tabbing through the fields" 'GET /chart?chs=7x8&cht=qr&chld=H&chl=T'
wait_for "the decoder's message" 20 message_box "The answer is not a PNG picture: Chart service unavailable"
close_message_box

xdotool key ctrl+q
window_gone() { [ -z "$(windows_named Tilemint)" ]; }
wait_for "the window closing" 10 window_gone
"$wineserver" -w

step "a first run's message comes before the window"
touch "$work/service-down"
mark_log
WINEDEBUG=-all,+win "$wine" "$installed/tilemint.exe" >>"$work/window.log" 2>&1 &
pids+=($!)
wait_for "the first run's message" 30 message_box "The answer is not a PNG picture: Chart service unavailable"
[ -z "$(windows_named Tilemint)" ] || fail "the window was shown before its first run's message"
rm "$work/service-down"
close_message_box
wait_for "the window after its first run's message" 30 window_mapped
xdotool key ctrl+q
wait_for "the window closing" 10 window_gone
"$wineserver" -w

# At 150 % and 200 % the window keeps its layout, scaled, and the picture stays crisp: each of its pixels a
# block of the screen's, so the image area holds only the code's black and white and the window's colour.
for scaled in "144 983x506 482" "192 1310x674 642"; do
  read -r dpi size area <<<"$scaled"
  step "at $dpi dpi"
  printf 'REGEDIT4\n\n[HKEY_CURRENT_USER\\Control Panel\\Desktop]\n"LogPixels"=dword:%08x\n' "$dpi" >"$work/dpi.reg"
  "$wine" regedit /S "$work/dpi.reg"
  "$wineserver" -w
  "$wine" "$installed/tilemint.exe" >>"$work/window.log" 2>&1 &
  pids+=($!)
  wait_for "the window at $dpi dpi" 30 window_mapped
  eval "$(xdotool getwindowgeometry --shell "$window")"
  [ "$WIDTH"x"$HEIGHT" = "$size" ] || fail "client area at $dpi dpi ${WIDTH}x$HEIGHT, not $size"
  wait_for "the sample's code on screen at $dpi dpi" 20 shows_code
  colours=$(convert "$work/screen.png" -crop "${area}x$area+$((X + 8 * dpi / 96))+$((Y + 8 * dpi / 96))" +repage \
    -format %k info:)
  [ "$colours" -le 3 ] || fail "the picture at $dpi dpi is blurred: $colours colours in the image area"
  xdotool key ctrl+q
  wait_for "the window closing" 10 window_gone
  "$wineserver" -w
done

# With nothing at its address, the window starts the installed service there, as on Linux: the listener
# gives the port up, and the code on screen is then the service's, whose answer is the golden table's.
step "the service started on demand"
kill "${pids[0]}"
wait "${pids[0]}" 2>/dev/null || true
refused() { ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; }
wait_for "the listener's port given up" 10 refused
"$wine" "$installed/tilemint.exe" >>"$work/window.log" 2>&1 &
pids+=($!)
wait_for "the window" 30 window_mapped
wait_for "the code on screen from the started service" 30 shows_code
# Wine shows a program's Windows command line as its process's.
started=$(pgrep -f -- "tilemint-chartd.exe --listen 127.0.0.1:$port --exit-idle-after 300\$" || true)
[ -n "$started" ] || fail "no tilemint-chartd.exe --listen 127.0.0.1:$port --exit-idle-after 300: $(pgrep -af tilemint-chartd)"
sample='/chart?cht=qr&chs=300x300&chld=L&chl=Sample+Data%0D%0A'
golden=$(grep -F -A1 "{\"$sample\", \"image/png\"," "$root/tests/chartd/GoldenTest.cpp" | sed -n 's/^ *"\([0-9a-f]\{64\}\)"}.*/\1/p')
[ -n "$golden" ] || fail "the golden table names no digest for $sample"
served=$(curl -sf --noproxy '*' "http://127.0.0.1:$port$sample" | sha256sum | cut -d' ' -f1)
[ "$served" = "$golden" ] || fail "the started service's answer to $sample is not the golden table's ($served)"
xdotool key ctrl+q
wait_for "the window closing" 10 window_gone

# Its idle exit is minutes away (300 s), so the exit is seen in one started with a second of it, after its
# one request; the one the window started still runs when the uninstaller comes.
step "the service's idle exit"
"$wine" "$installed/tilemint-chartd.exe" --listen 127.0.0.1:0 --exit-idle-after 1 >"$work/service.out" 2>&1 &
service=$!
pids+=($service)
listening() { grep -q 'listening on' "$work/service.out"; }
wait_for "the service listening" 30 listening
service_port=$(sed -n 's#.*http://127.0.0.1:\([0-9]*\)/chart.*#\1#p' "$work/service.out")
[ "$(curl -sf --noproxy '*' "http://127.0.0.1:$service_port/healthz")" = ok ] || fail "the service does not answer /healthz"
service_gone() { ! kill -0 "$service" 2>/dev/null; }
wait_for "the service's idle exit" 15 service_gone
wait "$service" || fail "the service's idle exit ended with status $?"

# Wine turns a SIGINT into the console's Ctrl+C, which the service takes as SIGINT on Linux.
step "Ctrl+C: the service's drain, and a second Ctrl+C stopping it"
"$wine" "$installed/tilemint-chartd.exe" --listen 127.0.0.1:0 --drain-seconds 60 >"$work/service.out" 2>&1 &
service=$!
pids+=($service)
wait_for "the service listening" 30 listening
service_port=$(sed -n 's#.*http://127.0.0.1:\([0-9]*\)/chart.*#\1#p' "$work/service.out")
kill -INT "$service"
draining() { grep -q 'draining for 60 s' "$work/service.out"; }
wait_for "the drain" 10 draining
[ "$(curl -s -o /dev/null -w '%{http_code}' --noproxy '*' "http://127.0.0.1:$service_port/readyz")" = 503 ] ||
  fail "GET /readyz during the drain is not answered 503"
kill -INT "$service"
wait_for "the stop after the second Ctrl+C" 10 service_gone
wait "$service" || fail "the service stopped by Ctrl+C ended with status $?"

step "the silent uninstall, while the service the window started runs"
pgrep -f -- "tilemint-chartd.exe --listen 127.0.0.1:$port " >/dev/null || fail "the service the window started has gone"
"$wine" "$installed/uninstall.exe" /S
timeout 30 "$wineserver" -w || fail "programs of the prefix still run after the uninstall: $(pgrep -af 'tilemint[-a-z]*\.exe')"
[ ! -e "$installed" ] || fail "the uninstaller left $(find "$installed" | tr '\n' ' ')"
[ -z "$(find "$users" -path '*/Start Menu/Programs/Tilemint.lnk')" ] || fail "the Start-menu entry is left"
! grep -q 'Uninstall\\\\Tilemint\]' "$WINEPREFIX/user.reg" || fail "the uninstall entry is left in the registry"
echo "windows suite: passed"
