# Frames per second by frame size: the library (no event, eventfd) beside the
# raw receive loop. Called by scripts/bench with data=... and out=...
set terminal pngcairo size 900,520 font ",10" noenhanced
set output out
set title "Receive over loopback TCP: frames per second by frame size"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set logscale y
set format y "%.0s%c"
set yrange [1000:*]
set ylabel "frames per second (log scale)"
set xlabel "frame size (bytes)"
set key top right
set grid ytics
plot data using 2:xtic(1) title "library, no event" lc rgb "#3366cc", \
     '' using 3 title "library, eventfd" lc rgb "#66aadd", \
     '' using 4 title "raw recv-and-cut loop" lc rgb "#dd6633"
