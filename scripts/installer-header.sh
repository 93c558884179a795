#!/bin/sh
# PWSETUP-VERSION @VERSION@
# Parlowind @VERSION@ for Linux: a per-user installer, no root needed.
#
# The program goes to ${XDG_DATA_HOME:-~/.local/share}/parlowind, a link to it to
# ~/.local/bin/parlowind_host, a menu entry to the applications folder.
#
# Switches:
#   --unattended      install without asking (progress lines only)
#   --no-dialogs      accepted; this installer shows no dialogs
#   --no-reboot       accepted; nothing here needs a restart of the machine
#   --close-running   ask the running Parlowind (the installed copy) to close, and wait
#   --help            this text
#
# Layout of this file: this script (its second line names the version), then a gzip'ed tar
# of the program (PAYLOAD_BYTES long, its SHA-256 below), then the publisher's signature
# over everything before it.
set -eu

VERSION='@VERSION@'
HEADER_BYTES=@HEADER_BYTES@
PAYLOAD_BYTES=@PAYLOAD_BYTES@
PAYLOAD_SHA256='@PAYLOAD_SHA256@'

# The host starts us with its own standard streams and closes soon after: they may be closed
# or lead nowhere. A closed one gets /dev/null (so no file opened here takes its number), and
# every message is written from a subshell of its own, so a pipe that nobody reads any more
# ends that subshell and not the installation.
{ true 3<&0; } 2>/dev/null || exec </dev/null
{ true 3>&1; } 2>/dev/null || exec >/dev/null
true 3>&2 || exec 2>/dev/null
say() { (printf '%s\n' "$*") 2>/dev/null || true; }
say_error() { (printf '%s\n' "$*" >&2) || true; }

unattended=0
close_running=0
for arg in "$@"; do
  case "$arg" in
    --unattended) unattended=1 ;;
    --no-dialogs | --no-reboot) ;;
    --close-running) close_running=1 ;;
    --help | -h) (sed -n '3,14p' "$0" | sed 's/^# \{0,1\}//') 2>/dev/null || true; exit 0 ;;
    *) say_error "Неизвестный ключ: $arg (--help: список ключей)"; exit 2 ;;
  esac
done

: "${HOME:?HOME не задан}"
# An XDG folder counts only as an absolute path; a relative one is ignored, as the XDG Base
# Directory rules say.
xdg_folder() {
  case "$1" in
    /*) printf '%s\n' "$1" ;;
    *) printf '%s\n' "$2" ;;
  esac
}
data_home="$(xdg_folder "${XDG_DATA_HOME:-}" "$HOME/.local/share")"
state_home="$(xdg_folder "${XDG_STATE_HOME:-}" "$HOME/.local/state")"
dest="$data_home/parlowind"
bin_dir="$HOME/.local/bin"
log_dir="$state_home/parlowind"

mkdir -p "$log_dir"
log() {
  say "$*"
  printf '%s %s\n' "$(date -u +%Y-%m-%dT%H:%M:%SZ)" "$*" >>"$log_dir/install.log"
}

if [ "$unattended" -eq 0 ] && [ -t 0 ]; then
  (printf 'Установить Parlowind %s в %s? [Y/n] ' "$VERSION" "$dest") 2>/dev/null || true
  read -r answer || answer=n
  case "$answer" in
    '' | y | Y | yes | д | Д | да) ;;
    *) say "Отменено."; exit 1 ;;
  esac
fi

# The host runs this file from a private folder of its own under the temporary folder; once
# we are done with it, neither is left there. A copy anywhere else is the user's and stays.
temp_root="${TMPDIR:-}"
case "$temp_root" in /*) ;; *) temp_root=/tmp ;; esac
own_dir="$(dirname -- "$0")"
drop_own_copy() {
  case "$(basename -- "$own_dir")/$(basename -- "$0")" in
    parlowind-update-??????/Parlowind-Setup-*.run) ;;
    *) return 0 ;;
  esac
  [ -O "$own_dir" ] || return 0
  [ "$(cd "$own_dir/.." 2>/dev/null && pwd -P)" = "$(cd "$temp_root" 2>/dev/null && pwd -P)" ] || return 0
  rm -f -- "$0" 2>/dev/null || true
  rmdir -- "$own_dir" 2>/dev/null || true
}

log "Parlowind $VERSION: установка в $dest (ключи: $*)"

stage=""
old=""
cleanup() {
  rc=$?
  # A failure before the new copy was in place puts the old one back.
  if [ -n "$old" ] && [ -d "$old" ] && [ ! -e "$dest" ]; then mv -T "$old" "$dest"; fi
  if [ -n "$stage" ]; then rm -rf "$stage"; fi
  drop_own_copy
  if [ "$rc" -ne 0 ]; then log "Установка не удалась (код $rc)"; fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# One installer at a time in a data folder: the next one waits for the first to finish.
mkdir -p "$data_home"
exec 9>>"$data_home/.parlowind-install.lock"
if ! flock -n 9; then
  log "Жду окончания другой установки"
  if ! flock -w 600 9; then
    log "Другая установка не закончилась за 10 минут"
    exit 4
  fi
fi

stage="$(mktemp -d "$data_home/.parlowind-install.XXXXXX")"

# The payload is read from this very file and checked before anything is unpacked.
head -c "$((HEADER_BYTES + PAYLOAD_BYTES))" "$0" | tail -c +"$((HEADER_BYTES + 1))" >"$stage/payload.tar.gz"
actual="$(sha256sum "$stage/payload.tar.gz" | cut -d' ' -f1)"
if [ "$actual" != "$PAYLOAD_SHA256" ]; then
  log "Установщик повреждён: контрольная сумма не совпадает"
  exit 3
fi
mkdir "$stage/unpacked"
tar -xzf "$stage/payload.tar.gz" -C "$stage/unpacked"

if [ "$close_running" -eq 1 ]; then
  # Only the installed copy is asked to close, found by its exact program path. The system
  # names a running program by its real path, so ours is resolved too (a home reached through
  # a link, a folder written with "/" at its end or "." steps).
  data_real="$(cd "$data_home" && pwd -P)"
  dest_real="$data_real/parlowind"
  if [ -d "$dest" ]; then dest_real="$(cd "$dest" && pwd -P)"; fi
  pids=""
  for proc in /proc/[0-9]*; do
    exe="$(readlink "$proc/exe" 2>/dev/null)" || continue
    # A copy that kept running through an earlier update runs from that update's moved-aside folder.
    case "$exe" in
      "$dest_real/parlowind_host" | "$dest_real/parlowind_host (deleted)" | \
        "$data_real/.parlowind-old."*"/parlowind_host (deleted)") pids="$pids ${proc#/proc/}" ;;
    esac
  done
  if [ -n "$pids" ]; then
    log "Закрываю запущенный Parlowind:$pids"
    # shellcheck disable=SC2086
    kill -TERM $pids 2>/dev/null || true
    tries=0
    while [ "$tries" -lt 100 ]; do
      alive=""
      for pid in $pids; do
        # An ended process whose parent has not collected it yet counts as closed.
        stat_line="$(cat "/proc/$pid/stat" 2>/dev/null)" || continue
        state="${stat_line##*) }"
        case "$state" in Z*) ;; *) alive="$alive $pid" ;; esac
      done
      [ -z "$alive" ] && break
      sleep 0.1
      tries=$((tries + 1))
    done
    # A copy that stays open keeps running from the old files; the new ones go in beside.
  fi
fi

# Swap the folders: the old copy is moved aside, the new one renamed into place (never into
# a folder that stands there).
if [ -e "$dest" ]; then
  old="$data_home/.parlowind-old.$$"
  rm -rf "$old"
  mv -T "$dest" "$old"
fi
mv -T "$stage/unpacked/parlowind" "$dest"
if [ -n "$old" ]; then rm -rf "$old"; fi
old=""

mkdir -p "$bin_dir" "$data_home/applications"
ln -sfn "$dest/parlowind_host" "$bin_dir/parlowind_host"
desktop="$data_home/applications/parlowind.desktop"
cat >"$desktop.tmp" <<DESKTOP
[Desktop Entry]
Type=Application
Name=Parlowind
Comment=Показ экрана и звука в браузере
Exec="$dest/parlowind_host"
Terminal=false
Categories=Network;RemoteAccess;
DESKTOP
mv "$desktop.tmp" "$desktop"

log "Parlowind $VERSION установлен"
exit 0
