# The step rate against time of one move of each length of the cycle, from
# the emulated chip's edge times (commands-host-motion-bench --plot-data).
#   gnuplot -e "data='motion.dat'; out='motion.png'" tools/motion-plot.gp
# The title is the data's "#title" line.
set terminal pngcairo size 1200,480 font "sans,10"
set output out
title_text = system("sed -n 's/^#title //p' '".data."'")
set multiplot layout 1,2 title title_text
set xlabel "time from the move's first step (ms)"
set ylabel "step rate (steps/s)"
set grid
set key top right
set yrange [0:11000]
lengths = "1 8 16 100 1000 1200 10000"
set title "all moves"
set xrange [0:1500]
plot for [i=1:7] data index (i-1) using 1:2 with steps lw 2 title word(lengths, i)." steps"
set title "the first 120 ms"
set xrange [0:120]
set yrange [0:3200]
set key top left
plot for [i=1:7] data index (i-1) using 1:2 with steps lw 2 title word(lengths, i)." steps"
unset multiplot
