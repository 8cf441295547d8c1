#!/usr/bin/env bash
# Whole-program checks of what the installed programs bring to a desktop:
# manual pages, desktop files, the install layout, shell completion, the
# Debian package and the windowed player's hand-over to a running player.
# usage: desktop_check.sh CASE SOURCE_DIR BUILD_DIR WORK_DIR
set -euo pipefail
case_name=$1 src=$2 build=$3 work=$4
rm -rf "$work"
mkdir -p "$work"
fail() { echo "FAIL: $*" >&2; exit 1; }
skip() { echo "SKIP: $*"; exit 77; }

case $case_name in
manpages)
  command -v man > /dev/null || skip "man is not installed (apt-get install man-db)"
  for page in zanthorp.1 zanthgui.1 zanthorp.cfg.5; do
    [ -f "$build/man/$page" ] || fail "$page was not built"
    ! grep -n '@[A-Z]*@' "$build/man/$page" || fail "$page keeps a placeholder of its template"
    warnings=$(MANWIDTH=80 man --warnings -l "$build/man/$page" 2>&1 > "$work/$page.txt") || fail "man -l $page failed"
    [ -z "$warnings" ] || fail "$page: $warnings"
    [ -s "$work/$page.txt" ] || fail "$page renders empty"
  done
  # Every option of the help text is in the manual.
  for opt in $("$build/apps/zanthorp" -h 2>&1 | sed -n 's/^  \(-[A-Za-z]\|--[a-z][-a-z]*\) .*/\1/p'); do
    grep -q -- "^       ${opt//-/[-‐]}\b" "$work/zanthorp.1.txt" || fail "option $opt missing from zanthorp.1"
  done
  # Every directive the configuration reader knows is in its manual.
  for word in $(sed -n 's/.*strcmp(d, "\([A-Za-z]*\)").*/\1/p' "$src/player/config_file.cpp"); do
    grep -qw -- "$word" "$work/zanthorp.cfg.5.txt" || fail "directive $word missing from zanthorp.cfg.5"
  done
  ;;
validate)
  command -v desktop-file-validate > /dev/null || skip "desktop-file-validate is not installed (apt-get install desktop-file-utils)"
  command -v appstreamcli > /dev/null || skip "appstreamcli is not installed (apt-get install appstream)"
  desktop-file-validate "$src/data/zanthgui.desktop" || fail "desktop entry"
  appstreamcli validate --no-net "$src/data/io.github.zanthorp.Zanthgui.metainfo.xml" || fail "metainfo"
  if command -v xmllint > /dev/null; then xmllint --noout "$src/data/zanthorp-mime.xml" || fail "mime xml"; fi
  # Every song kind the player reads has a type in the desktop entry.
  for type in audio/midi audio/x-midi audio/x-mod audio/x-karaoke audio/x-rmid audio/x-recomposer; do
    grep -q "^MimeType=.*$type;" "$src/data/zanthgui.desktop" || fail "$type missing from the desktop entry"
  done
  for glob in '\*.kar' '\*.rmi' '\*.rcp' '\*.r36' '\*.g18' '\*.g36'; do
    grep -q "pattern=\"$glob\"" "$src/data/zanthorp-mime.xml" || fail "$glob missing from the mime types"
  done
  ;;
install)
  cmake --install "$build" --prefix "$work/prefix" > "$work/install.log"
  for f in bin/zanthorp share/zanthorp/zanthorp-gm.sf2 share/man/man1/zanthorp.1 share/man/man5/zanthorp.cfg.5 \
    share/doc/zanthorp/README.md share/bash-completion/completions/zanthorp; do
    [ -f "$work/prefix/$f" ] || fail "$f not installed"
  done
  [ ! -e "$work/prefix/bin/zanthorp-gm.sf2" ] || fail "the bank is still installed among the programs"
  if [ -x "$build/apps/zanthgui" ]; then
    for f in bin/zanthgui share/man/man1/zanthgui.1 share/applications/zanthgui.desktop \
      share/icons/hicolor/scalable/apps/zanthorp.svg share/icons/hicolor/48x48/apps/zanthorp.png \
      share/mime/packages/zanthorp.xml share/metainfo/io.github.zanthorp.Zanthgui.metainfo.xml; do
      [ -f "$work/prefix/$f" ] || fail "$f not installed"
    done
  fi
  # With no configuration and no system SoundFont, the installed player plays
  # its own bank from share/zanthorp. The system folders are hidden in a
  # private mount namespace, which needs root.
  [ "$(id -u)" -eq 0 ] && command -v unshare > /dev/null || skip "hiding the system SoundFonts needs root and unshare"
  mkdir -p "$work/empty" "$work/home"
  unshare -m bash -c '
    for d in /usr/share/sounds/sf2 /usr/share/soundfonts; do [ -d $d ] && mount --bind "$1/empty" $d; done
    cd "$1/empty" && HOME="$1/home" XDG_CONFIG_HOME= ZANTHORP_CONFIG= "$1/prefix/bin/zanthorp" -itv -Ow -o "$1/demo.wav" "$2"
  ' _ "$work" "$src/examples/demo.mid" > "$work/run.log" 2>&1 || { cat "$work/run.log"; fail "the installed player failed"; }
  grep -q "Instruments: SoundFont .*($work/prefix/share/zanthorp/zanthorp-gm.sf2)" "$work/run.log" ||
    { cat "$work/run.log"; fail "the installed player did not choose its own bank"; }
  [ "$(stat -c %s "$work/demo.wav")" -gt 100000 ] || fail "the demo rendered nearly nothing"
  ;;
completion)
  [ -f /usr/share/bash-completion/bash_completion ] || skip "bash-completion is not installed"
  out=$(PATH="$build/apps:$PATH" bash -c '
    source /usr/share/bash-completion/bash_completion
    source "$1/data/zanthorp.bash-completion"
    complete_words() { COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMPREPLY=(); _zanthorp; echo "${COMPREPLY[*]}"; }
    complete_words zanthorp -O ""
    complete_words zanthorp "-"
  ' _ "$src")
  modes=$(echo "$out" | sed -n 1p) options=$(echo "$out" | sed -n 2p)
  for m in w d r; do [[ " $modes " == *" $m "* ]] || fail "-O does not complete to $m: $modes"; done
  for o in -o -O -s -c -h; do [[ " $options " == *" $o "* ]] || fail "- does not complete to $o: $options"; done
  ;;
package)
  [ "$(id -u)" -eq 0 ] || skip "installing a package into a private root needs root"
  command -v dpkg-shlibdeps > /dev/null || skip "dpkg-shlibdeps is not installed (apt-get install dpkg-dev)"
  (cd "$build" && cpack -G DEB -B "$work/pkg" > "$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack"; }
  deb=$(ls "$work"/pkg/zanthorp_*.deb)
  depends=$(dpkg-deb -f "$deb" Depends)
  [ -n "$depends" ] || fail "the package declares no dependencies"
  # Each dependency is a package that exists, in a version this system has.
  for dep in $(echo "$depends" | tr ',' '\n' | sed 's/(.*//; s/ //g'); do
    dpkg-query -W -f='${Status}' "$dep" 2> /dev/null | grep -q "install ok installed" || fail "dependency $dep is not a package here"
  done
  root=$work/root
  mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
  touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
  # The libraries come from this system, not the private root.
  dpkg --root="$root" --force-depends --force-script-chrootless -i "$deb" > "$work/dpkg.log" 2>&1 ||
    { cat "$work/dpkg.log"; fail "dpkg -i"; }
  "$root/usr/bin/zanthorp" --version | grep -q "^zanthorp " || fail "the packaged zanthorp --version"
  "$root/usr/bin/zanthorp" -Ow -o "$work/demo.wav" "$src/examples/demo.mid" 2> "$work/render.log" ||
    { cat "$work/render.log"; fail "the packaged zanthorp did not render the demo"; }
  [ -f "$root/usr/share/zanthorp/zanthorp-gm.sf2" ] || fail "the package has no built-in bank"
  # The manual names the bank where the package put it, not where a build
  # from source would.
  ! zcat -f "$root"/usr/share/man/man1/zanthorp.1* | grep -n /usr/local || fail "the packaged manual names /usr/local"
  dpkg --root="$root" -r zanthorp > "$work/remove.log" 2>&1 || { cat "$work/remove.log"; fail "dpkg -r"; }
  left=$(find "$root/usr" -type f 2> /dev/null | head -5 || true)
  [ -z "$left" ] || fail "files left after removal: $left"
  ;;
handover)
  gui=$build/apps/zanthgui
  [ -x "$gui" ] || skip "zanthgui was not built"
  export QT_QPA_PLATFORM=offscreen XDG_CONFIG_HOME=$work/config ZANTHGUI_LOG_STDERR=1
  export ALSA_CONFIG_PATH=$src/tests/support/alsa_discard.conf
  mkdir -p "$work/songs"
  cp "$src/examples/demo.mid" "$work/songs/first.mid"
  cp "$src/examples/demo.mid" "$work/songs/second song.mid"
  "$gui" "$work/songs/first.mid" > "$work/first.log" 2>&1 &
  first=$!
  trap 'kill $first 2> /dev/null || true' EXIT
  for _ in $(seq 100); do grep -q "first.mid" "$work/first.log" && break; sleep 0.1; done
  # The second start hands its song over and ends at once, with status 0.
  (cd "$work/songs" && timeout 10 "$gui" "second song.mid" > "$work/second.log" 2>&1) || fail "the second start: status $?"
  for _ in $(seq 50); do grep -q "second song.mid" "$work/first.log" && break; sleep 0.1; done
  grep -q "$work/songs/second song.mid" "$work/first.log" || { cat "$work/first.log"; fail "the running player did not get the song"; }
  kill -0 $first || fail "the running player ended"
  # A player with its own settings is a player of its own.
  XDG_CONFIG_HOME=$work/other timeout 3 "$gui" "$work/songs/first.mid" > "$work/third.log" 2>&1 && fail "a player with other settings handed over"
  true
  ;;
*) fail "unknown case $case_name" ;;
esac
echo "PASS: $case_name"
