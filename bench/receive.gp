# Frames per second by frame size: the library (waiting on its eventfd, and
# spinning) beside the two raw baselines. Called by scripts/bench with data=... and out=...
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
plot data using 3:xtic(1) title "library, eventfd wait" lc rgb "#3366cc", \
     '' using 2 title "library, spinning (reference)" lc rgb "#99bbdd", \
     '' using 5 title "raw two-thread pipeline" lc rgb "#ee9944", \
     '' using 4 title "raw recv-and-cut loop, one thread" lc rgb "#cc4422"
