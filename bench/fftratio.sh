#!/usr/bin/env bash
# The tables of bench/fftbench's fastest repetitions: varlo's forward plus
# inverse real transform against FFTW's, per length, then the double
# convolution block against FFTW's double complex pair.
#   bench/fftratio.sh RESULTS.csv
set -euo pipefail
awk -F, '
    $1 == "name" { for (i = 1; i <= NF; ++i) { gsub(/"/, "", $i); col[$i] = i }; next }
    !("name" in col) { next }
    {
        name = $1; gsub(/"/, "", name)
        if (name !~ /_min$/) next
        split(name, part, "[/_]")
        # Gflop/s of the fastest repetition: 5 n log2 n flops per pair.
        t = $(col["cpu_time"]); g = 5 * part[2] * log(part[2]) / log(2) / t
        if (part[1] == "varlopair") { v[part[2]] = t; vg[part[2]] = g; lens[part[2]] = 1 }
        else if (part[1] == "fftwpair") { w[part[2]] = t; wg[part[2]] = g }
        else if (part[1] == "varlodouble") { dv[part[2]] = t; dlens[part[2]] = 1 }
        else if (part[1] == "fftwdouble") { dw[part[2]] = t }
    }
    END {
        printf "| %6s | %10s | %10s | %10s | %13s | %12s |\n", "n", "varlo ns", "FFTW ns", "varlo/FFTW", "varlo Gflop/s", "FFTW Gflop/s"
        print "|--------|------------|------------|------------|---------------|--------------|"
        m = 0
        for (n in lens) order[++m] = n + 0
        for (i = 1; i <= m; ++i) for (j = i + 1; j <= m; ++j) if (order[j] < order[i]) { x = order[i]; order[i] = order[j]; order[j] = x }
        for (i = 1; i <= m; ++i) {
            n = order[i] ""
            if (n in w) printf "| %6s | %10.0f | %10.0f | %10.2f | %13.2f | %12.2f |\n", n, v[n], w[n], v[n] / w[n], vg[n], wg[n]
            else printf "| %6s | %10.0f | %10s | %10s | %13.2f | %12s |\n", n, v[n], "-", "-", vg[n], "-"
        }
        print ""
        print "double precision: forward, product and inverse of n complex points (two real blocks)"
        printf "| %6s | %10s | %10s | %10s |\n", "n", "varlo ns", "FFTW ns", "varlo/FFTW"
        print "|--------|------------|------------|------------|"
        m = 0
        for (n in dlens) dorder[++m] = n + 0
        for (i = 1; i <= m; ++i) for (j = i + 1; j <= m; ++j) if (dorder[j] < dorder[i]) { x = dorder[i]; dorder[i] = dorder[j]; dorder[j] = x }
        for (i = 1; i <= m; ++i) {
            n = dorder[i] ""
            if (n in dw) printf "| %6s | %10.0f | %10.0f | %10.2f |\n", n, dv[n], dw[n], dv[n] / dw[n]
            else printf "| %6s | %10.0f | %10s | %10s |\n", n, dv[n], "-", "-"
        }
    }' "$1"
