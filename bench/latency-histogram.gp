# Latency histograms from the benchmark run: one value in microseconds per
# line and message. Called by scripts/bench.sh as
#   gnuplot -e "dir='build/bench'; out='...png'" bench/latency-histogram.gp
set terminal pngcairo size 1000,760 font "DejaVu Sans,10"
set output out
set multiplot layout 2,1 title "tessmidi: latency from Receiver.send to the input device's Receiver, 3-byte messages at 1 kHz"
set style fill solid 0.5 border -1
set grid ytics
# Headroom above the tallest bar, which autoscaling would cut at the frame.
set offsets 0, 0, graph 0.1, 0
set ylabel "messages (%)"
set xlabel "latency (µs)"
bin(x, width) = width * floor(x / width) + width / 2.0

busfile = dir . "/latency-bus.txt"
stats busfile using 1 nooutput name "BUS"
# The axis ends at four times the median; what lies beyond is counted in the title.
buslimit = 4 * BUS_median
stats busfile using ($1 > buslimit ? 1 : 0) nooutput name "BUSFAR"
set title sprintf("built-in bus \"Bus 1\" (%d messages): p50 %.0f µs; %d beyond %.0f µs, the longest %.0f µs", \
    BUS_records, BUS_median, BUSFAR_sum, buslimit, BUS_max)
set xrange [0:buslimit]
set boxwidth 4
plot busfile using (bin($1, 5)):(100.0 / BUS_records) smooth frequency with boxes lc rgb "#3465a4" title "ours, 5 µs bins"

ours = dir . "/latency-jack-64.txt"
peer = dir . "/latency-rtmidi-64.txt"
if (system("test -s " . ours . " && test -s " . peer . " && echo yes") eq "yes") {
    stats ours using 1 nooutput name "OURS"
    stats peer using 1 nooutput name "PEER"
    jacklimit = 1.6 * (OURS_up_quartile > PEER_up_quartile ? OURS_up_quartile : PEER_up_quartile)
    set title sprintf("JACK, dummy driver, 48 kHz, 64-frame periods: p50 ours %.0f µs, RtMidi %.0f µs (longest %.0f / %.0f µs)", \
        OURS_median, PEER_median, OURS_max, PEER_max)
    set boxwidth 40
    set xrange [0:jacklimit]
    plot ours using (bin($1, 50)):(100.0 / OURS_records) smooth frequency with boxes lc rgb "#3465a4" title "ours, 50 µs bins", \
         peer using (bin($1, 50)):(100.0 / PEER_records) smooth frequency with boxes lc rgb "#cc0000" fs transparent solid 0.4 title "RtMidi"
} else {
    set title "JACK: no figures in this run"
    unset xrange
    plot 0 notitle
}
unset multiplot
