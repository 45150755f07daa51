"""512-point transforms and the eight band-limited levels of one table.

A radix-2 transform on separate real and imaginary lists: every operation is a
single IEEE double operation in a fixed order, so the results are the same bits
on every machine (no fused multiply-add can creep in).
"""

import math

import detmath

N = 512            # samples per cycle
TOP = 128          # highest harmonic of level 0
LEVELS = 8         # level L keeps harmonics 1 .. TOP >> L
RMS_TARGET = 0.38  # common loudness of every level ...
PEAK_LIMIT = 0.95  # ... unless that would push its peak above this

_COS = [detmath.cos(detmath.TWO_PI * j / N) for j in range(N // 2)]
_SIN = [detmath.sin(detmath.TWO_PI * j / N) for j in range(N // 2)]


def _bit_reverse_order():
    bits = N.bit_length() - 1
    order = []
    for i in range(N):
        r = 0
        for b in range(bits):
            if i >> b & 1:
                r |= 1 << (bits - 1 - b)
        order.append(r)
    return order


_ORDER = _bit_reverse_order()


def transform(re, im, sign):
    """Unnormalised DFT: X[k] = sum x[n] e^(sign * 2 pi i k n / N)."""
    re = [re[i] for i in _ORDER]
    im = [im[i] for i in _ORDER]
    size = 2
    while size <= N:
        half = size // 2
        step = N // size
        for start in range(0, N, size):
            t = 0
            for j in range(start, start + half):
                wr = _COS[t]
                wi = _SIN[t] if sign > 0 else -_SIN[t]
                t += step
                k = j + half
                xr = re[k]
                xi = im[k]
                tr = wr * xr - wi * xi
                ti = wr * xi + wi * xr
                ur = re[j]
                ui = im[j]
                re[j] = ur + tr
                im[j] = ui + ti
                re[k] = ur - tr
                im[k] = ui - ti
        size *= 2
    return re, im


def unit_phases(phases):
    """Angles as (cos, sin) pairs."""
    return [(detmath.cos(p), detmath.sin(p)) for p in phases]


def synthesize(amplitudes, units):
    """One cycle of sum a_k sin(2 pi k n / N + phi_k), with amplitudes[k-1] = a_k
    and units[k-1] = (cos phi_k, sin phi_k)."""
    re = [0.0] * N
    im = [0.0] * N
    for k in range(1, len(amplitudes) + 1):
        a = amplitudes[k - 1]
        if a != 0.0:
            re[k] = a * units[k - 1][0]
            im[k] = a * units[k - 1][1]
    _, out = transform(re, im, +1)
    return out


def clip_phases(amplitudes, units, ceiling):
    """One step of peak shaving: clip the cycle at `ceiling` times its RMS and
    keep the phases of the clipped wave (the amplitudes stay as they are)."""
    x = synthesize(amplitudes, units)
    rms = math.sqrt(math.fsum([v * v for v in x]) / N)
    level = ceiling * rms
    x = [level if v > level else (-level if v < -level else v) for v in x]
    re, im = transform(x, [0.0] * N, -1)
    out = []
    for k in range(1, len(amplitudes) + 1):
        # sum a sin(wkn + phi) has bin k = (N / 2) a e^(i (phi - pi / 2)).
        c, s = -im[k], re[k]
        m = math.sqrt(c * c + s * s)
        out.append((c / m, s / m) if m > 0.0 else units[k - 1])
    return out


def crest(samples):
    peak = max(abs(x) for x in samples)
    rms = math.sqrt(math.fsum([x * x for x in samples]) / N)
    return peak / rms


def build_levels(source):
    """The eight levels of a source cycle: keep bins 1 .. TOP >> L of its DFT
    (and their conjugates), zero the rest and DC, transform back, scale by the
    gain rule and append the guard sample. Returns (levels, bins of level 0,
    per-level (gain, peak-limited))."""
    spec_re, spec_im = transform(list(source), [0.0] * N, -1)
    levels = []
    info = []
    for level in range(LEVELS):
        keep = TOP >> level
        re = [0.0] * N
        im = [0.0] * N
        for k in range(1, keep + 1):
            re[k] = spec_re[k]
            im[k] = spec_im[k]
        out, _ = transform(re, im, +1)
        x = [2.0 * v / N for v in out]
        rms = math.sqrt(math.fsum([v * v for v in x]) / N)
        peak = max(abs(v) for v in x)
        gain_rms = RMS_TARGET / rms
        gain_peak = PEAK_LIMIT / peak
        limited = gain_peak < gain_rms
        gain = gain_peak if limited else gain_rms
        samples = [v * gain for v in x]
        samples.append(samples[0])
        levels.append(samples)
        info.append((gain, limited))
    bins = [(spec_re[k], spec_im[k]) for k in range(1, TOP + 1)]
    return levels, bins, info
