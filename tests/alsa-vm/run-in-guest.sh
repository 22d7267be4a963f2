#!/usr/bin/env bash
# Runs the ALSA backend's guest tests in a throw-away Linux guest: a machine
# whose kernel has no sound support cannot run a sequencer, so this boots
# Debian's stock kernel under qemu with a tiny initramfs (busybox, the sound
# modules, ALSA's tools and libasound, the test binary) and reads the result
# from the serial console. One boot runs the whole suite.
#
# Usage: run-in-guest.sh GUEST_TEST_BINARY WORK_DIR [CACHE_DIR]
# GTEST_FILTER, when set, is passed on to the guest (to run a few tests).
#
# The kernel package is fetched once with apt-get download and unpacked with
# dpkg-deb into CACHE_DIR (WORK_DIR/cache by default, which builds may share);
# nothing is installed on this machine.
set -euo pipefail

test_binary=$(readlink -f "$1")
work=$(mkdir -p "$2" && cd "$2" && pwd)
cache=$(mkdir -p "${3:-$work/cache}" && cd "${3:-$work/cache}" && pwd)
stage="$work/initramfs"
log="$work/serial.log"

midi_file=/usr/share/games/openttd/baseset/openmsx/5432gone_redfarn.mid
# Sound modules the guest loads, with their options; their dependencies
# come along.
guest_modules=("snd-seq-dummy" "snd-virmidi midi_devs=2" "snd-hrtimer")
tools=(aseqdump aplaymidi amidi aconnect)

kvm_boot_limit=6     # seconds for a KVM guest to reach init before we give up on KVM
guest_limit=420       # seconds for the whole guest run

fail() {
  echo "alsa-vm: $*" >&2
  exit 1
}

# ---- the guest kernel and its sound modules, cached ----

extract_vmlinux() {
  # The compressed kernel inside a bzImage starts at the first magic of its
  # compressor; decompressed, it is an ELF file that qemu boots faster.
  local image=$1 out=$2 magic tool offset
  for pair in 'fd377a585a00:xz' '28b52ffd:zstd' '1f8b0800:gzip'; do
    magic=${pair%%:*}
    tool=${pair##*:}
    command -v "$tool" >/dev/null || continue
    offset=$(LC_ALL=C grep -obUaP "$(sed 's/../\\x&/g' <<<"$magic")" "$image" | head -1 | cut -d: -f1 || true)
    [[ -n "$offset" ]] || continue
    tail -c +$((offset + 1)) "$image" | "$tool" -dc >"$out" 2>/dev/null || true
    if [[ "$(head -c 4 "$out" | od -An -tx1 | tr -d ' \n')" == 7f454c46 ]]; then
      return 0
    fi
  done
  rm -f "$out"
  return 1
}

# Whether the cache holds every module the guest loads (a cache made before
# one was added lacks it).
cache_has_modules() {
  local entry
  for entry in "${guest_modules[@]}"; do
    grep -q "^${entry%% *}\.ko" "$cache/modules.list" 2>/dev/null || return 1
  done
}

fetch_kernel() {
  # One fetch at a time, for builds that share the cache.
  exec 9>"$cache.lock"
  flock 9
  [[ -f "$cache/ready" ]] && cache_has_modules && return 0
  echo "alsa-vm: fetching the guest kernel (once)"
  rm -rf "${cache:?}"/*
  mkdir -p "$cache/download"
  if ! (cd "$cache/download" && apt-get download -q linux-image-amd64); then
    # A machine whose package lists were never fetched knows no packages.
    [[ $(id -u) -eq 0 ]] && apt-get update -q >/dev/null
    (cd "$cache/download" && apt-get download -q linux-image-amd64) || fail "apt-get download linux-image-amd64 failed"
  fi
  local meta image version root="$cache/download/root"
  meta=$(ls "$cache"/download/linux-image-amd64_*.deb)
  image=$(dpkg-deb -f "$meta" Depends | grep -o 'linux-image-[^ ,|]*' | head -1)
  [[ -n "$image" ]] || fail "no kernel package named in $meta"
  (cd "$cache/download" && apt-get download -q "$image") || fail "apt-get download $image failed"
  dpkg-deb -x "$cache"/download/"$image"_*.deb "$root"
  version=$(ls "$root/lib/modules")
  depmod -b "$root" "$version"

  mkdir -p "$cache/modules"
  : >"$cache/modules.list"
  local entry module options path
  for entry in "${guest_modules[@]}"; do
    module=${entry%% *}
    options=""
    [[ "$entry" == *" "* ]] && options=${entry#* }
    while read -r _ path _; do
      local name
      name=$(basename "$path")
      grep -q "^$name\( \|$\)" "$cache/modules.list" && continue
      cp "$path" "$cache/modules/"
      if [[ "$name" == "$module.ko" ]]; then echo "$name $options"; else echo "$name"; fi >>"$cache/modules.list"
    done < <(modprobe -d "$root" -S "$version" --show-depends "$module" | grep '^insmod ')
  done

  if extract_vmlinux "$root/boot/vmlinuz-$version" "$cache/vmlinux"; then
    echo "alsa-vm: booting the uncompressed kernel"
  else
    cp "$root/boot/vmlinuz-$version" "$cache/vmlinuz"
  fi
  rm -rf "$cache/download"
  echo "$version" >"$cache/ready"
}

# ---- the initramfs ----

copy_with_libraries() {
  local file lib
  for file in "$@"; do
    cp -L --parents "$file" "$stage"
    for lib in $(ldd "$file" | grep -o '/[^ ]*'); do
      [[ -e "$stage$lib" ]] || cp -L --parents "$lib" "$stage"
    done
  done
}

build_initramfs() {
  rm -rf "$stage"
  mkdir -p "$stage"/{bin,dev,proc,sys,tmp,lib/modules,tests}
  cp /bin/busybox "$stage/bin/busybox"
  local tool path paths=()
  for tool in "${tools[@]}"; do
    path=$(command -v "$tool") || fail "$tool missing (alsa-utils)"
    paths+=("$path")
  done
  copy_with_libraries "${paths[@]}"
  # The backend opens libasound itself; ALSA reads its configuration at open.
  local libasound
  libasound=$(ldd "$(command -v aseqdump)" | grep -o '/[^ ]*libasound.so.2')
  cp -L --parents "$libasound" /usr/share/alsa/alsa.conf "$stage"
  [[ -f "$midi_file" ]] || fail "$midi_file missing (openttd-openmsx)"
  cp --parents "$midi_file" "$stage"
  strip -o "$stage/tests/alsa_guest_tests" "$test_binary"
  copy_with_libraries "$test_binary"
  cp "$cache"/modules/*.ko "$stage/lib/modules/"
  cp "$cache/modules.list" "$stage/modules.list"

  cat >"$stage/init" <<EOF
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin:/usr/bin LD_LIBRARY_PATH=/lib/x86_64-linux-gnu:/usr/lib/x86_64-linux-gnu HOME=/tmp
export ALSA_TEST_MIDI_FILE=$midi_file
${GTEST_FILTER:+export GTEST_FILTER='$GTEST_FILTER'}
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
echo "guest: init started"
while read -r module options; do
  insmod /lib/modules/\$module \$options || echo "guest: insmod \$module failed"
done </modules.list
i=0
while [ ! -e /dev/snd/seq ] && [ \$i -lt 50 ]; do sleep 0.1; i=\$((i + 1)); done
aconnect -l
amidi -l
cd /tmp
/tests/alsa_guest_tests --gtest_color=no
echo "guest: result \$?"
poweroff -f
EOF
  chmod +x "$stage/init"
  (cd "$stage" && find . | cpio -o -H newc --quiet) >"$work/initramfs.cpio"
}

# ---- booting ----

qemu_pid=""
stop_qemu() {
  [[ -n "$qemu_pid" ]] || return 0
  kill "$qemu_pid" 2>/dev/null || true
  local limit=$((SECONDS + 5))
  while kill -0 "$qemu_pid" 2>/dev/null && ((SECONDS < limit)); do sleep 0.2; done
  kill -9 "$qemu_pid" 2>/dev/null || true
  wait "$qemu_pid" 2>/dev/null || true
  qemu_pid=""
}
trap stop_qemu EXIT

# Boots once. Returns 0 when the guest printed its result, 2 when it did not
# reach init within boot_limit seconds, 3 when it ran out of time or died.
boot() {
  local accel=$1 boot_limit=$2 kernel
  kernel="$cache/vmlinux"
  [[ -f "$kernel" ]] || kernel="$cache/vmlinuz"
  local cpu=max
  [[ "$accel" == kvm ]] && cpu=host
  rm -f "$log"
  qemu-system-x86_64 -accel "$accel" -cpu "$cpu" -m 512 -smp 2 -nodefaults -display none -no-reboot \
    -serial "file:$log" -kernel "$kernel" -initrd "$work/initramfs.cpio" \
    -append "console=ttyS0 panic=-1 quiet loglevel=3" 2>"$work/qemu-$accel.err" &
  qemu_pid=$!
  local started=$SECONDS
  while kill -0 "$qemu_pid" 2>/dev/null; do
    grep -q '^guest: result' "$log" 2>/dev/null && break
    if ((SECONDS - started > boot_limit)) && ! grep -q '^guest: init started' "$log" 2>/dev/null; then
      stop_qemu
      return 2
    fi
    if ((SECONDS - started > guest_limit)); then
      stop_qemu
      return 3
    fi
    sleep 0.5
  done
  # Give the guest a moment to power off by itself, then make sure.
  local grace=$((SECONDS + 10))
  while kill -0 "$qemu_pid" 2>/dev/null && ((SECONDS < grace)); do sleep 0.2; done
  stop_qemu
  grep -q '^guest: result' "$log" 2>/dev/null || return 3
  return 0
}

command -v qemu-system-x86_64 >/dev/null || fail "qemu-system-x86_64 missing (qemu-system-x86)"
fetch_kernel
build_initramfs

status=3
if [[ -r /dev/kvm && -w /dev/kvm ]]; then
  boot kvm "$kvm_boot_limit" && status=0 || status=$?
  ((status == 2)) && echo "alsa-vm: KVM guest did not reach init in ${kvm_boot_limit} s; using TCG"
fi
if ((status != 0)); then
  boot tcg 120 && status=0 || status=$?
fi

tr -d '\r' <"$log" 2>/dev/null || true
if ((status != 0)); then
  cat "$work"/qemu-*.err >&2 2>/dev/null || true
  fail "the guest gave no result (see the console above)"
fi
result=$(tr -d '\r' <"$log" | sed -n 's/^guest: result \([0-9]*\).*/\1/p' | tail -1)
[[ "$result" == 0 ]] || fail "the guest tests failed (exit status $result)"
echo "alsa-vm: all guest tests passed"
