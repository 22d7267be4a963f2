#!/usr/bin/env bash
# Runs BusWorkout in a JVM under valgrind's memcheck and fails if any
# definitely lost block was allocated by this library (a frame in native/ or
# platform/, or in libVelkorMidiJNILib without line information). The JVM's
# own losses are reported by valgrind too; they are not ours and are
# counted apart.
# Usage: jvm-leak-check.sh JAVA CLASSPATH LIBRARY_DIR SOURCE_ROOT SECONDS LOG
set -euo pipefail
java="$1" classpath="$2" libdir="$3" root="$4" seconds="$5" log="$6"

valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite --num-callers=40 \
  --fullpath-after="$root/" --log-file="$log" \
  "$java" -XX:+UseSerialGC -Djava.library.path="$libdir" -cp "$classpath" tessmidi.BusWorkout "$seconds"

# Loss records are blocks of lines from "... are definitely lost ..." to the
# next empty valgrind line.
awk '
  /are definitely lost in loss record/ { inrecord = 1; ours = 0; head = $0; next }
  inrecord && /^==[0-9]+== *$/ {
    if (ours) { print head; ourrecords++ } else jvmrecords++
    inrecord = 0; next
  }
  inrecord && (/\((native|platform)\// || /libVelkorMidiJNILib/) { ours = 1 }
  END {
    printf "definitely lost records: %d from this library, %d from the JVM\n", ourrecords, jvmrecords
    exit ourrecords > 0
  }' "$log"
