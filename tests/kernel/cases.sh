#!/bin/sh
# kvxflash end to end against the kernel module: real write()s on a procfs
# node, the chips' clocks running in the kernel whatever the tool does.
# Run as root on a machine (or throwaway VM) where kvxsim.ko may be loaded
# and unloaded; written for busybox sh.
#
#   cases.sh MODULE IMAGE OTHER_IMAGE TOOL_64 TOOL_32 [WORKDIR]
#
# IMAGE is a 64 KiB option ROM for PCI 1D0F:4A21, OTHER_IMAGE another one
# for the same controller. Prints one line per case, with its time, and a
# closing count; exits 0 only if every case passed.
set -u

module=$1 image=$2 other_image=$3 tool64=$4 tool32=$5
work=${6:-/tmp/kvxcases}
mkdir -p "$work"

byte_chip="SST 39SF010A"               # byte program, 128 KiB, 14 us, 70 ms erase
page_chip="WINBOND W29EE011/W29C011A"  # 128-byte pages, 5 ms write, 200 us load window
erase_chip="MOSEL F29C51001T"          # byte program, 10 us, a chip erase of 1 s
amd_chip="AMD29F010"                   # AMD commands, 128 KiB, 14 us, 1 s erase
boot_chip="AM29LV001BB"                # AMD commands, bottom boot: 8, 4, 4, 16 x 7 KiB
image_size=65536
rom=/proc/kvxsim/rom0
another="Another kvxflash is running on this driver; try again when it has finished."
busy="The flash chip is busy; waiting for it to finish"

passed=0
failed=0

# A run that goes on longer than this is killed and its case fails: a page
# write that never gets through must not hold the machine for good.
run_limit=${KVX_RUN_LIMIT:-240}
run() { timeout -s KILL "$run_limit" "$@"; }

# Time on the kernel's clock, in hundredths of a second.
now_cs() { awk '{ printf "%d", $1 * 100 }' /proc/uptime; }

# A counter of the module's (or a line of another of its files) into
# $value, with shell built-ins only: it is polled while a tool runs, which
# every process started in this machine slows down.
read_counter() { # key [file]
    value=
    while read -r key number; do
        if [ "$key" = "$1" ]; then
            value=$number
        fi
    done < "${2:-/proc/kvxsim/counters}"
    [ -n "$value" ] || fail "no $1 in ${2:-/proc/kvxsim/counters}"
}

# A case runs in a subshell: a failed check ends it with the reason.
fail() {
    echo "$*" > "$work/why"
    exit 1
}

# What a passed case has to say.
note() { echo "$*" > "$work/detail"; }

# One run of a case function: its result line, with the time it took.
run_case() {
    name=$1
    shift
    rm -f "$work/why" "$work/detail"
    start=$(now_cs)
    if ("$@"); then
        result=ok
        passed=$((passed + 1))
        text=$(cat "$work/detail" 2>/dev/null)
    else
        result=FAIL
        failed=$((failed + 1))
        text=$(cat "$work/why" 2>/dev/null)
    fi
    took=$(($(now_cs) - start))
    printf 'kvxvm: case %-26s %-4s %3d.%02d s  %s\n' "$name" "$result" $((took / 100)) \
        $((took % 100)) "$text"
    [ $result = ok ]
}

load_module() { # chip [parameter...]
    if grep -q '^kvxsim ' /proc/modules; then
        rmmod kvxsim
    fi
    chip=$1
    shift
    insmod "$module" "chip=\"$chip\"" "$@" || fail "insmod with chip $chip $* failed"
}

# Puts random bytes in the chip, as an old ROM to be replaced.
load_random_rom() {
    head -c 131072 /dev/urandom > "$work/old.rom"
    cat "$work/old.rom" > "$rom"
}

# The ROM as the chip holds it now: the image in the first 64 KiB, and
# beyond it what an erase leaves (byte-program chips: all FF) or the old
# ROM (page-write chips write only the image's pages).
expect_rom_image() {
    cat "$rom" > "$work/now.rom"
    head -c $image_size "$work/now.rom" | cmp -s - "$image" ||
        fail "the ROM is not the image: $(head -c $image_size "$work/now.rom" | cmp - "$image" 2>&1)"
    if [ "$1" = erased ]; then
        tail -c +$((image_size + 1)) "$work/now.rom" | tr -d '\377' | cmp -s - /dev/null ||
            fail "the ROM beyond the image is not erased"
    else
        tail -c +$((image_size + 1)) "$work/now.rom" |
            cmp -s - "$(tail_of_old)" || fail "the ROM beyond the image changed"
    fi
}

tail_of_old() {
    tail -c +$((image_size + 1)) "$work/old.rom" > "$work/old-tail.rom"
    echo "$work/old-tail.rom"
}

# A run that ended as a successful flash: exit 0 and the verdict.
expect_passed() { # status stderr-file
    [ "$1" -ne 137 ] || fail "killed after $run_limit s: $(tail -n 2 "$2" | tr '\n' ' ')"
    [ "$1" -eq 0 ] || fail "exit status $1: $(tail -n 2 "$2" | tr '\n' ' ')"
    grep -q '^Passed !$' "$2" || fail "no \"Passed !\" in: $(tail -n 2 "$2" | tr '\n' ' ')"
}

# Waits until the tool has sent `writes` more ROM writes than `base`: it is
# then in the middle of programming. Fails if it ended first.
wait_for_writes() { # pid base writes
    while read_counter rom_writes && [ $((value - $2)) -lt "$3" ]; do
        state=Z
        read -r _ _ state _ 2> /dev/null < "/proc/$1/stat"
        [ "$state" != Z ] || fail "the run ended before it was programming"
        sleep 0.1
    done
}

# Waits until the tool has printed `text`. Fails if it ended first.
wait_for_text() { # pid file text
    until grep -q "$3" "$2"; do
        state=Z
        read -r _ _ state _ 2> /dev/null < "/proc/$1/stat"
        [ "$state" != Z ] || fail "the run ended before it printed $3"
        sleep 0.05
    done
}

# The cost of one request inside this machine, from a run's counters.
request_cost() { # requests-before centiseconds
    read_counter requests
    requests=$((value - $1))
    note "$(awk -v n="$requests" -v cs="$2" \
        'BEGIN { printf "%d requests, %.1f us per request", n, cs * 10000 / n }')"
}

flash_case() { # tool chip-kind
    load_random_rom
    # A backup never replaces a file: the last case's goes first.
    rm -f "$work/backup.rom"
    read_counter requests
    before=$value
    t0=$(now_cs)
    run "$1" -b "$work/backup.rom" "$image" 2> "$work/run.err"
    status=$?
    request_cost "$before" $(($(now_cs) - t0))
    expect_passed $status "$work/run.err"
    expect_rom_image "$2"
    head -c $image_size "$work/old.rom" | cmp -s - "$work/backup.rom" ||
        fail "the backup is not the old ROM"
}

check_and_verify_case() { # after a flash: the ROM holds the image
    run "$tool64" --check "$image" 2> "$work/check.err"
    status=$?
    [ $status -eq 0 ] || fail "--check: exit status $status"
    grep -q "$byte_chip (0xB5BF): would be flashed" "$work/check.err" ||
        fail "--check: $(tail -n 1 "$work/check.err")"
    run "$tool32" --verify "$image" 2> "$work/verify.err"
    status=$?
    [ $status -eq 0 ] || fail "--verify: exit status $status"
    grep -q '^Controller 0: equal to the image$' "$work/verify.err" ||
        fail "--verify: $(tail -n 1 "$work/verify.err")"
    run "$tool64" --verify "$other_image" 2> "$work/verify.err"
    status=$?
    [ $status -eq 255 ] || fail "--verify of another image: exit status $status"
    grep -q '^Controller 0: differs at offset 0x' "$work/verify.err" ||
        fail "--verify of another image: $(tail -n 1 "$work/verify.err")"
    note "--check, --verify equal and differing"
}

lock_case() {
    load_random_rom
    read_counter rom_writes
    base=$value
    "$tool64" "$image" 2> "$work/first.err" &
    first=$!
    wait_for_writes $first "$base" 100000
    run "$tool32" "$image" 2> "$work/second.err"
    second=$?
    wait $first
    status=$?
    [ $second -eq 255 ] || fail "the second run's exit status is $second" \
        "($(tail -n 1 "$work/second.err")); the first's is $status" \
        "($(tail -n 2 "$work/first.err" | tr '\n' ' '))"
    grep -qxF "$another" "$work/second.err" ||
        fail "the second run says: $(tail -n 1 "$work/second.err")"
    expect_passed $status "$work/first.err"
    expect_rom_image erased
}

# Any user may open the driver's directory and flock it; that keeps no run
# of root's away, since the lock is on the node, which that user cannot open.
# util-linux's flock and setpriv are named by path: busybox has no flock,
# and its own setpriv, which its shell prefers, cannot change user.
lock_other_user_case() {
    util=${KVX_UTIL:-/usr/bin}
    as_nobody="$util/setpriv --reuid=65534 --regid=65534 --clear-groups $util/flock"
    rm -f "$work/held"
    mkfifo -m 666 "$work/held" || fail "mkfifo failed"
    # The holder says it holds the lock by naming the process that keeps it.
    $as_nobody -x -n /proc/scsi/kvx514 sh -c 'echo $$ > "$1"; exec sleep 600' sh \
        "$work/held" 2> "$work/holder.err" &
    holder=$(timeout 60 cat "$work/held")
    [ -n "$holder" ] || fail "the other user could not lock the directory: $(cat "$work/holder.err")"
    run "$tool32" --check "$image" 2> "$work/check.err"
    status=$?
    $as_nobody -x -n /proc/scsi/kvx514/0 true 2> /dev/null
    node_locked=$?
    kill "$holder"
    wait
    [ $status -eq 0 ] || fail "--check: exit status $status ($(tail -n 1 "$work/check.err"))"
    grep -q "$byte_chip (0xB5BF): would be flashed" "$work/check.err" ||
        fail "--check: $(tail -n 1 "$work/check.err")"
    [ $node_locked -ne 0 ] || fail "another user could lock the node"
    note "the directory held by uid 65534"
}

# Kills the tool in the middle of programming; the chip, in the kernel,
# goes on with whatever it was doing.
kill_in_programming() { # tool writes
    load_random_rom
    read_counter rom_writes
    base=$value
    "$1" "$image" 2> "$work/killed.err" &
    pid=$!
    wait_for_writes $pid "$base" "$2"
    kill -9 $pid
    wait $pid 2> /dev/null
    status=$?
    [ $status -eq 137 ] || fail "the killed run's exit status is $status"
    read_counter rom_writes
    [ $((value - base)) -ge "$2" ] || fail "killed after $((value - base)) ROM writes"
    head -c $image_size "$rom" | cmp -s - "$image" && fail "the killed run had programmed everything"
    return 0
}

kill_case() { # tool chip-kind writes
    kill_in_programming "$1" "$3"
    # Longer than any busy time of the chips here (70 ms erase, 5 ms page).
    sleep 1
    run "$1" "$image" 2> "$work/rerun.err"
    expect_passed $? "$work/rerun.err"
    expect_rom_image "$2"
}

# A rerun started at once after a kill, perhaps while the chip is still
# busy, must not claim a success it has not had; when it fails, a run after
# the chip's longest busy time must pass. What the rerun did is the case's
# detail.
expect_honest_rerun() { # rerun-status chip-kind then-tool detail
    if [ "$1" -eq 0 ]; then
        expect_passed 0 "$work/rerun.err"
        expect_rom_image "$2"
        note "the rerun passed$4"
        return 0
    fi
    grep -q '^Passed !$' "$work/rerun.err" && fail "exit status $1 after \"Passed !\""
    note "the rerun failed (status $1)$4: $(tail -n 2 "$work/rerun.err" | tr '\n' ' ')"
    sleep 1
    run "$3" "$image" 2> "$work/third.err"
    expect_passed $? "$work/third.err"
    expect_rom_image "$2"
}

kill_rerun_at_once_case() { # tool chip-kind writes
    kill_in_programming "$1" "$3"
    run "$1" "$image" 2> "$work/rerun.err"
    expect_honest_rerun $? "$2" "$1" ""
}

# What the rerun after a kill had to say about the chip the kill left.
rerun_detail() {
    if grep -qxF "$busy" "$work/rerun.err"; then
        echo "the rerun waited for the busy chip"
    else
        echo "the rerun found the chip ready"
    fi
}

expect_rerun_passed() { # status
    [ "$1" -eq 0 ] || [ "$1" -eq 137 ] ||
        fail "$(rerun_detail), then exit status $1: $(tail -n 2 "$work/rerun.err" | tr '\n' ' ')"
    expect_passed "$1" "$work/rerun.err"
}

# Killed while the chip erases (for a second), and run again at once: the
# chip ignores every cycle until its erase is over, and the rerun waits for
# it.
erase_kill_case() {
    load_random_rom
    "$tool64" "$image" 2> "$work/killed.err" &
    pid=$!
    wait_for_text $pid "$work/killed.err" '^Erasing'
    kill -9 $pid
    wait $pid 2> /dev/null
    run "$tool32" "$image" 2> "$work/rerun.err"
    expect_rerun_passed $?
    expect_rom_image erased
    note "$(rerun_detail)"
}

# Killed at the chip erase's last cycle (10; request 215 of this chip, as
# a trace under the preload simulator numbers it), then a backup taken at
# once, as the same command line run again would take it: the chip erases
# for a second, answering every read with its status bytes (40 00 ...), and
# the backup must wait for it and save the array the erase leaves.
erase_kill_backup_case() {
    load_random_rom
    rm -f "$work/erase-backup.rom"
    echo "requests 215" > /proc/kvxsim/kill_at || fail "cannot arm kill_at"
    "$tool64" "$image" 2> "$work/killed.err" &
    pid=$!
    wait $pid 2> /dev/null
    status=$?
    run "$tool32" --backup "$work/erase-backup.rom" 2> "$work/backup.err"
    backup=$?
    [ $status -eq 137 ] ||
        fail "the killed run's exit status is $status: $(tail -n 1 "$work/killed.err")"
    [ "$(phase_of "$work/killed.err")" = erase ] ||
        fail "killed in $(phase_of "$work/killed.err"), not in erase"
    [ $backup -eq 0 ] ||
        fail "--backup: exit status $backup: $(tail -n 2 "$work/backup.err" | tr '\n' ' ')"
    grep -qxF "$busy" "$work/backup.err" || fail "the backup did not wait for the chip"
    head -c $image_size "$rom" | cmp -s - "$work/erase-backup.rom" ||
        fail "the backup is not the chip's array"
    tr -d '\377' < "$work/erase-backup.rom" | cmp -s - /dev/null ||
        fail "the backup is not the erased array: $(od -An -tx1 -N8 "$work/erase-backup.rom")"
    note "the backup waited for the erase and saved the erased array"
}

# How far a run got, from the last step it announced (on AMD-command chips
# the protection check comes between the chip's name and the erase).
phase_of() { # stderr-file
    phase=identification
    grep -q '^Flash Id: ' "$1" && phase=protection-check
    grep -q '^Erasing' "$1" && phase=erase
    grep -q '^Flashing' "$1" && phase=programming
    grep -q '^Verifing' "$1" && phase=verification
    echo $phase
}

# A stop at an exact point: the module kills the run as its request number
# `at` of the kind counted (requests, or rom_writes, whose numbers do not
# depend on how many status reads the chip's busy times took) is handled.
# The chip, in the kernel, lives on in whatever state that request left
# it; a second run started at once must flash the image, or, where `honest`
# is given, at least not claim to have, with a run after it passing.
cut_case() { # killed-tool rerun-tool chip-kind counter at phase [honest]
    load_random_rom
    echo "$4 $5" > /proc/kvxsim/kill_at || fail "cannot arm kill_at with $4 $5"
    "$1" "$image" 2> "$work/killed.err" &
    pid=$!
    wait $pid 2> /dev/null
    status=$?
    run "$2" "$image" 2> "$work/rerun.err"
    rerun=$?
    [ $status -eq 137 ] ||
        fail "the killed run's exit status is $status: $(tail -n 1 "$work/killed.err")"
    read_counter killed /proc/kvxsim/kill_at
    [ "$value" = $pid ] || fail "the module killed process $value, not the run ($pid)"
    [ "$(phase_of "$work/killed.err")" = "$6" ] ||
        fail "killed in $(phase_of "$work/killed.err"), not in $6"
    if [ "${7:-}" = honest ]; then
        expect_honest_rerun $rerun "$3" "$2" "; killed in $6"
        return 0
    fi
    expect_rerun_passed $rerun
    expect_rom_image "$3"
    note "killed in $6; $(rerun_detail)"
}

# A sector under the image is protected: refused before anything is
# erased, by --check too.
protected_case() {
    load_random_rom
    run "$tool64" --check "$image" 2> "$work/check.err"
    status=$?
    [ $status -eq 255 ] || fail "--check: exit status $status"
    grep -q "$boot_chip (0x6D01): would not be flashed: a flash sector is protected\$" \
        "$work/check.err" || fail "--check: $(tail -n 1 "$work/check.err")"
    run "$tool32" "$image" 2> "$work/run.err"
    status=$?
    [ $status -eq 255 ] || fail "exit status $status: $(tail -n 1 "$work/run.err")"
    grep -qxF "The flash sector is protected!" "$work/run.err" ||
        fail "the run says: $(tail -n 1 "$work/run.err")"
    cmp -s "$rom" "$work/old.rom" || fail "the ROM changed"
    note "--check and the flash refused, the ROM untouched"
}

# Every chip starts in the middle of a chip erase (the module's
# busy_at_start_us): the run waits for it, then flashes.
busy_start_case() {
    load_random_rom
    run "$tool64" "$image" 2> "$work/run.err"
    expect_passed $? "$work/run.err"
    grep -qxF "$busy" "$work/run.err" || fail "no \"$busy\""
    expect_rom_image erased
    note "the run waited for the busy chip"
}

# A run that failed honestly: exit status 255, no "Passed !", and its last
# lines those given, joined by "|".
expect_failed() { # status stderr-file lines
    [ "$1" -ne 137 ] || fail "killed after $run_limit s: $(tail -n 2 "$2" | tr '\n' ' ')"
    [ "$1" -eq 255 ] || fail "exit status $1: $(tail -n 2 "$2" | tr '\n' ' ')"
    grep -q '^Passed !$' "$2" && fail "\"Passed !\" in a failed run"
    count=$(echo "$3" | tr '|' '\n' | wc -l)
    [ "$(tail -n "$count" "$2" | tr '\n' '|')" = "$3|" ] ||
        fail "the run ends: $(tail -n "$count" "$2" | tr '\n' ' ')"
}

# Programming the byte at `offset` never completes (the module's
# stuck_bytes). Bytes are programmed from the top down: the run fails at
# that byte when its data poll gives up, with the bytes above it
# programmed and the rest of the chip as its erase left it.
stuck_byte_case() { # offset
    load_random_rom
    run "$tool64" "$image" 2> "$work/run.err"
    expect_failed $? "$work/run.err" "failed to flash BIOS"
    # The failure is written over the progress ruler, after a carriage return.
    ruler=$(printf '%50s' '' | tr ' ' '=')
    failure=$(printf '%s\rFailed at offset 0x%x' "$ruler" "$1")
    [ "$(tail -n 2 "$work/run.err" | head -n 1)" = "$failure" ] ||
        fail "the run failed with: $(tail -n 2 "$work/run.err" | head -n 1 | tr '\r' ' ')"
    cat "$rom" > "$work/now.rom"
    above=$(($1 + 1))
    head -c "$above" "$work/now.rom" | tr -d '\377' | cmp -s - /dev/null ||
        fail "the ROM up to the stuck byte is not erased"
    tail -c +$((above + 1)) "$work/now.rom" | head -c $((image_size - above)) > "$work/top.rom"
    tail -c +$((above + 1)) "$image" | cmp -s - "$work/top.rom" ||
        fail "the ROM above the stuck byte is not the image's"
    tail -c +$((image_size + 1)) "$work/now.rom" | tr -d '\377' | cmp -s - /dev/null ||
        fail "the ROM beyond the image is not erased"
    note "failed at the stuck byte, the bytes above it programmed"
}

# A chip erase that never ends (the module's erase_hangs). The tool's erase
# poll may give up only once it has made 100000 status reads AND two minutes
# have passed since the erase command: a count of reads alone would call a
# slow but healthy erase failed. Here the 100000 reads pass in about a
# second of the kernel's clock, so at read 120000 the run must still be
# polling, with nothing claimed and nothing written after the erase; the
# module stops it there. (The two minutes run out, and the run says so,
# under the preload simulator's clock: tests/e2e.)
erase_hang_case() {
    load_random_rom
    # The default chip's run makes 18 ROM reads before its erase command.
    echo "rom_reads $((18 + 120000))" > /proc/kvxsim/kill_at || fail "cannot arm kill_at"
    "$tool64" "$image" 2> "$work/run.err" &
    pid=$!
    wait $pid 2> /dev/null
    status=$?
    [ $status -eq 137 ] || fail "exit status $status: $(tail -n 2 "$work/run.err" | tr '\n' ' ')"
    read_counter killed /proc/kvxsim/kill_at
    [ "$value" = $pid ] || fail "the module killed process $value, not the run ($pid)"
    [ "$(tail -n 1 "$work/run.err")" = "Erasing...." ] ||
        fail "the run said: $(tail -n 2 "$work/run.err" | tr '\n' ' ')"
    [ "$(phase_of "$work/run.err")" = erase ] || fail "stopped in $(phase_of "$work/run.err")"
    # Every read since the last write was a status read of the erase poll.
    read_counter reads_since_write
    [ "$value" -ge 120000 ] || fail "a write $value reads before the stop"
    cmp -s "$rom" "$work/old.rom" || fail "the ROM changed"
    note "still polling after $value status reads, nothing written after the erase"
}

# A ROM read the module fails (its fail_read, at 0x200): the backup stops
# the run before anything is erased, as under the simulator's fail_read
# (tests/e2e/backup_run_test.cpp): the tool's exact words and status, the
# ROM untouched, the backup file holding the one block read before.
failed_backup_case() {
    load_random_rom
    printf '%s\n\n%s\n%s\n\n' "Zentrel RAID Controller Flash Update Utility v2.5.6.220" \
        "Backup BIOS, Please wait......" "Read EPROM 512 byte(s) at 0x200 ERROR! " > "$work/expected.err"
    for tool in "$tool64" "$tool32"; do
        rm -f "$work/backup.rom"
        run "$tool" -b "$work/backup.rom" "$image" 2> "$work/run.err"
        status=$?
        [ $status -eq 255 ] || fail "$tool: exit status $status: $(tail -n 1 "$work/run.err")"
        cmp -s "$work/run.err" "$work/expected.err" ||
            fail "$tool says: $(tail -n 2 "$work/run.err" | tr '\n' ' ')"
        head -c 512 "$work/old.rom" | cmp -s - "$work/backup.rom" ||
            fail "$tool: the backup is not the ROM's first 512 bytes"
        cmp -s "$rom" "$work/old.rom" || fail "$tool: the ROM changed"
    done
    note "both builds stopped at the failed read, the ROM untouched"
}

three_in_a_row_case() {
    retries=0
    for _ in 1 2 3; do
        load_random_rom
        run "$tool64" "$image" 2> "$work/row.err"
        expect_passed $? "$work/row.err"
        expect_rom_image kept
        retries=$((retries + $(grep -c 'retry again' "$work/row.err")))
    done
    note "$retries page retries in 3 runs"
}

# The cut points below are numbered from the tool's first request, as a
# trace of the same chip under the preload simulator numbers them
# (kvxsim --timing counted --trace). Up to the end of the erase command the
# request stream is fixed; after it, the number of status reads depends on
# the chip's clock, so points in programming count ROM writes: four a byte
# on the byte-program chips, three commands and 128 data bytes a page on
# the page-write chip.
group_byte() {
    if run_case load-byte-chip load_module "$byte_chip"; then
        run_case byte-x86_64-backup flash_case "$tool64" erased
        run_case byte-i386-backup flash_case "$tool32" erased
        run_case check-verify check_and_verify_case
        run_case lock-second-run lock_case
        run_case lock-other-user lock_other_user_case
        run_case byte-kill-wait-rerun kill_case "$tool64" erased 100000
        run_case byte-kill-rerun-at-once kill_rerun_at_once_case "$tool32" erased 100000
        # Row 1's ID entry (AA 55 90): the chip answers it, and is left in ID mode.
        run_case cut-byte-request-7 cut_case "$tool64" "$tool32" erased requests 7 identification
        # The chip erase's third cycle (80): a command sequence left half way.
        run_case cut-byte-request-142 cut_case "$tool32" "$tool64" erased requests 142 erase
        # Its last cycle (10): the chip erases for 70 ms.
        run_case cut-byte-request-145 cut_case "$tool64" "$tool32" erased requests 145 erase
        # The first byte's A0: the chip takes the next write as data.
        run_case cut-byte-write-126 cut_case "$tool32" "$tool64" erased rom_writes 126 programming
        # Byte 32768's data: half the image programmed, the chip busy with it.
        run_case cut-byte-write-131199 cut_case "$tool64" "$tool32" erased rom_writes 131199 programming
    fi
}

group_page() {
    if run_case load-page-chip load_module "$page_chip"; then
        run_case page-x86_64-backup flash_case "$tool64" kept
        run_case page-i386-backup flash_case "$tool32" kept
        run_case page-three-in-a-row three_in_a_row_case
        run_case page-kill-wait-rerun kill_case "$tool32" kept 30000
        run_case page-kill-rerun-at-once kill_rerun_at_once_case "$tool64" kept 30000
        # The six-cycle ID entry's last cycle (60): the chip in ID mode.
        run_case cut-page-request-17 cut_case "$tool64" "$tool32" kept requests 17 identification
        # The A0 of the one-byte page that starts programming: a page load
        # with nothing loaded yet. The rerun's first write loads a byte, its
        # second (another page) starts the 5 ms write of that page, which the
        # rerun's identification meets at the chip's own row; the write is over
        # before the sweep ends, so the two reads after it find the chip ready,
        # and the rows tried once more find it.
        run_case cut-page-write-18 cut_case "$tool32" "$tool64" kept rom_writes 18 programming
        # Half of the page at 0x7F80 loaded: the chip writes it when its load
        # window closes and is busy for 5 ms.
        run_case cut-page-write-33622 cut_case "$tool64" "$tool32" kept rom_writes 33622 programming
    fi
}

group_erase() {
    if run_case load-erase-chip load_module "$erase_chip"; then
        run_case erase-kill-rerun-at-once erase_kill_case
        run_case erase-kill-backup-at-once erase_kill_backup_case
    fi
}

group_amd() {
    if run_case load-amd-chip load_module "$amd_chip"; then
        # The protection check's second read: the chip in autoselect mode.
        run_case cut-amd-request-224 cut_case "$tool64" "$tool32" erased requests 224 protection-check
        # The chip erase's last cycle (10): the chip erases for 1 s.
        run_case cut-amd-request-233 cut_case "$tool32" "$tool64" erased requests 233 erase
        # The A0 of byte 0x7FFE: half the image programmed, the chip takes the
        # next write as data.
        run_case cut-amd-write-131274 cut_case "$tool64" "$tool32" erased rom_writes 131274 programming
    fi
}

group_busy() {
    if run_case load-busy-chip load_module "$byte_chip" busy_at_start_us=300000; then
        run_case busy-at-start busy_start_case
    fi
}

group_protected() {
    if run_case load-protected-chip load_module "$boot_chip" protected_sectors=0x2000; then
        run_case protected-sector protected_case
    fi
}

# Byte 0xFFF0: the sixteenth programmed, from the image's top.
group_stuck() {
    if run_case load-stuck-byte-chip load_module "$byte_chip" stuck_bytes=65520; then
        run_case stuck-byte stuck_byte_case 65520
    fi
}

group_hang() {
    if run_case load-erase-hang-chip load_module "$byte_chip" erase_hangs=1; then
        run_case erase-hangs erase_hang_case
    fi
}

group_fail_read() {
    if run_case load-fail-read-chip load_module "$byte_chip" fail_read=0x200; then
        run_case failed-backup failed_backup_case
    fi
}

# The groups of cases, each on a module of its own; KVX_CASE_GROUPS (in
# the environment, or as a parameter on the VM's kernel command line)
# names those to run, all by default, so that VMs can share them out.
all_groups="byte page erase amd busy protected stuck hang fail_read"
for group in $(echo "${KVX_CASE_GROUPS:-$all_groups}" | tr ',' ' '); do
    case " $all_groups " in
    *" $group "*) "group_$group" ;;
    *)
        echo "kvxvm: no group of cases called $group"
        failed=$((failed + 1))
        ;;
    esac
done
rmmod kvxsim 2> /dev/null

echo "kvxvm: $passed passed, $failed failed"
[ $failed -eq 0 ]
