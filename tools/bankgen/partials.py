"""Designs one table's spectrum: amplitudes and phases of harmonics 1..128.

1. The family recipe gives a spectral shape h(k) for the member.
2. A tilt q^k is solved by bisection, with the even harmonics scaled so the odd
   share is exactly the target, until the brightness is the target too.
   Brightness = O * B_odd + (1 - O) * B_even for odd share O, and both part
   brightnesses grow with q, so one bisection settles both targets.
3. A floor keeps every harmonic of the series at least 1e-4 of the strongest
   one (the top of the series must be really present, not lost in rounding),
   and the fundamental is kept at 2 % of the strongest harmonic or more.
4. The family's phase style is taken, then blended towards impulse phases
   (peak-limited members) or towards flat-wave phases (all others) until the
   crest factor is safely on the right side of 2.5 = 0.95 / 0.38.
"""

import math

import detmath
import dft
from families import FAMILIES, VOWELS

TOP = dft.TOP

# A member plays at the peak limit when its crest factor exceeds
# PEAK_LIMIT / RMS_TARGET = 2.5; these keep every member clear of that border.
CREST_PEAKY = 2.65
CREST_FLAT = 2.35
SHAVE_CEILING = 2.0   # clip level of one shaving step, in RMS
SHAVE_STEPS = 200

CORNER_OPEN = 4096.0      # a low-pass corner this high leaves harmonics 1..128 alone
TILT_RATE = 0.05          # upward tilt per unit of x beyond the open filter
X_DARKEST = -12.0         # corner far below the fundamental: nearly a sine
X_BRIGHTEST = 2.0         # open filter, +0.1 per harmonic of upward tilt
OPEN_HEADROOM = 1.5       # open-filter brightness over the member's target
POWER_STEP = 0.05         # how the recipe's slope is flattened to get that headroom
FLOOR_START = 1e-4        # relative level of the floor under each parity's series
TOP_PRESENT = 1.2e-4      # the series' last harmonic, relative to the strongest
FUNDAMENTAL_MIN = 0.02    # weakest acceptable fundamental, relative to the strongest
MIN_ABOVE_SINE = 0.01    # targets closer than this to the darkest reachable value are lifted

_LOGK = [0.0] + [detmath.log(float(k)) for k in range(1, TOP + 1)]
_LN10_20 = detmath.log(10.0) / 20.0


def _lerp(pair, t):
    return pair[0] + (pair[1] - pair[0]) * t


class Lcg:
    """Fixed pseudo-random numbers (same sequence everywhere)."""

    def __init__(self, seed):
        self.state = (seed * 2654435761 + 12345) & 0xFFFFFFFF

    def uniform(self):  # in [-1, 1)
        self.state = (self.state * 1664525 + 1013904223) & 0xFFFFFFFF
        return self.state / 2147483648.0 - 1.0


def _gauss(x):
    return detmath.exp(-x * x)


def recipe_power(table):
    return _lerp(FAMILIES[table // 8][3]["power"], (table % 8) / 7.0)


def shape(table, power):
    """h(k) of the member's recipe with base slope k^-power, k = 1..TOP (index k-1)."""
    family = FAMILIES[table // 8]
    member = table % 8
    t = member / 7.0
    r = family[3]
    h = [detmath.exp(-power * _LOGK[k]) for k in range(1, TOP + 1)]

    resonances = []
    for c0, c1, width, gain in r.get("formants", []):
        resonances.append((_lerp((c0, c1), t), width, gain))
    if "vowels" in r:
        pitch = r["pitch"]
        for f, bandwidth, gain in zip(VOWELS[r["vowels"][member]], (90.0, 110.0, 170.0),
                                      (8.0, 5.0, 3.0)):
            resonances.append((f / pitch, max(bandwidth / pitch, 0.7), gain))
    if resonances:
        for k in range(1, TOP + 1):
            lift = 1.0
            for centre, width, gain in resonances:
                lift += gain * _gauss((k - centre) / width)
            h[k - 1] *= lift

    if "comb" in r:
        period = _lerp(r["comb"][:2], t)
        depth = r["comb"][2]
        for k in range(1, TOP + 1):
            c = 0.5 + 0.5 * detmath.cos(detmath.TWO_PI * (k - 1) / period)
            h[k - 1] *= (1.0 - depth) + depth * c + 0.01
    if "notch" in r:
        x = _lerp(r["notch"], t)
        for k in range(1, TOP + 1):
            h[k - 1] *= abs(detmath.sin(detmath.PI * k * x)) + 0.02
    if "ripple" in r:
        rate = _lerp(r["ripple"][:2], t)
        depth = r["ripple"][2]
        for k in range(1, TOP + 1):
            octave = _LOGK[k] / detmath.LN2
            h[k - 1] *= 1.0 + depth * detmath.sin(detmath.TWO_PI * rate * octave)
    if "clusters" in r:
        partials, gain = r["clusters"]
        for k in partials:
            h[k - 1] *= 1.0 + gain
    if "drawbars" in r:
        first, last = r["drawbars"]
        for k in range(1, TOP + 1):
            level = _lerp((first.get(k, 0.0), last.get(k, 0.0)), t)
            h[k - 1] *= max(level, r.get("leak", 0.03))
    if "jitter" in r:
        rng = Lcg(1000 + table)
        for k in range(2, TOP + 1):
            h[k - 1] *= detmath.exp(_LN10_20 * r["jitter"] * rng.uniform())
    h[0] *= r.get("fundamental", 1.0)
    return h


def _tilted(h, x, present, floor, order):
    """The shape through the member's brightness control x, then each parity's
    series lifted to its floor.

    x <= 0: a low-pass of the given order with its corner at CORNER_OPEN * e^x
    (harmonic numbers), amplitude 1 / sqrt(1 + (k / corner)^(2 order)).
    x > 0: the filter open and the spectrum tilted up by e^(TILT_RATE x k),
    for the few members brighter than their recipe itself.
    Both parts raise the brightness steadily with x, so it can be bisected."""
    corner = CORNER_OPEN * detmath.exp(min(x, 0.0))
    q = detmath.exp(TILT_RATE * max(x, 0.0))
    inv = 1.0 / corner
    g = [0.0] * TOP
    qk = 1.0
    for k in range(1, TOP + 1):
        qk *= q
        if present[k - 1]:
            r = k * inv
            r2 = r * r
            rn = r2
            for _ in range(order - 1):
                rn *= r2
            g[k - 1] = h[k - 1] * qk / math.sqrt(1.0 + rn)
    for parity in (1, 0):
        peak = max([g[k - 1] for k in range(1, TOP + 1) if k % 2 == parity] + [0.0])
        level = floor * peak
        for k in range(1, TOP + 1):
            if k % 2 == parity and present[k - 1] and g[k - 1] < level:
                g[k - 1] = level
    return g


def _balance(g, odd_share):
    """Scale the even harmonics so the odd share is exact; returns (a, brightness)."""
    eo = detmath.total([g[k - 1] * g[k - 1] for k in range(1, TOP + 1, 2)])
    mo = detmath.total([k * g[k - 1] * g[k - 1] for k in range(1, TOP + 1, 2)])
    if odd_share >= 1.0:
        return list(g), mo / eo
    ee = detmath.total([g[k - 1] * g[k - 1] for k in range(2, TOP + 1, 2)])
    me = detmath.total([k * g[k - 1] * g[k - 1] for k in range(2, TOP + 1, 2)])
    scale = math.sqrt(((1.0 - odd_share) * eo) / (odd_share * ee))
    a = [g[k - 1] * (scale if k % 2 == 0 else 1.0) for k in range(1, TOP + 1)]
    return a, odd_share * mo / eo + (1.0 - odd_share) * me / ee


def solve_amplitudes(table, brightness, odd_share):
    """Returns (amplitudes, brightness aimed at, brightness control x)."""
    family = FAMILIES[table // 8]
    member = table % 8
    pure_odd = odd_share >= 1.0
    last = family[3]["odd_end"][member] if pure_odd else TOP
    present = [(k <= last) and (k % 2 == 1 or not pure_odd) for k in range(1, TOP + 1)]
    order = family[3].get("order", 2)
    # The low-pass should do the darkening: flatten the recipe's slope until
    # the open filter is clearly brighter than the member has to be.
    power = recipe_power(table)
    while True:
        h = shape(table, power)
        open_b = _balance(_tilted(h, 0.0, present, FLOOR_START, order), odd_share)[1]
        if open_b >= OPEN_HEADROOM * brightness or power <= 0.0:
            break
        power = max(0.0, power - POWER_STEP)
    floor = FLOOR_START
    for _ in range(20):
        lo, hi = X_DARKEST, X_BRIGHTEST
        darkest = _balance(_tilted(h, lo, present, floor, order), odd_share)[1]
        target = max(brightness, darkest + MIN_ABOVE_SINE)
        if _balance(_tilted(h, hi, present, floor, order), odd_share)[1] < target:
            raise RuntimeError("table %d cannot reach brightness %g" % (table, target))
        for _ in range(60):
            mid = 0.5 * (lo + hi)
            if _balance(_tilted(h, mid, present, floor, order), odd_share)[1] < target:
                lo = mid
            else:
                hi = mid
        x = 0.5 * (lo + hi)
        a, _ = _balance(_tilted(h, x, present, floor, order), odd_share)
        strongest = max(a)
        if a[0] < FUNDAMENTAL_MIN * strongest:
            h[0] *= 2.0
            continue
        if a[last - 1] < TOP_PRESENT * strongest:
            floor *= 1.5 * TOP_PRESENT * strongest / a[last - 1]
            continue
        return a, target, x
    raise RuntimeError("table %d: no spectrum meets the floor and fundamental rules" % table)


def style_phases(table, amplitudes):
    style = FAMILIES[table // 8][3]["phases"]
    if style == "sine":
        return [0.0] * TOP
    if style == "cos":
        return [detmath.HALF_PI] * TOP
    if style == "alt":
        return [detmath.PI if (k // 2) % 2 else 0.0 for k in range(1, TOP + 1)]
    if style == "random":
        rng = Lcg(5000 + table)
        return [detmath.PI * rng.uniform() for _ in range(TOP)]
    if style == "spread":
        return spread_phases(amplitudes)
    raise ValueError(style)


def spread_phases(amplitudes):
    """Phases that spread each harmonic's peak over the cycle in proportion to
    its energy (a quadratic phase law generalised to any spectrum): the wave
    comes out nearly flat-topped, with a low crest factor."""
    energy = detmath.total([a * a for a in amplitudes])
    phases = []
    s1 = 0.0  # energy share of harmonics below k
    s2 = 0.0  # the same, weighted by harmonic number
    for k in range(1, TOP + 1):
        phases.append(-detmath.TWO_PI * (k * s1 - s2))
        p = amplitudes[k - 1] * amplitudes[k - 1] / energy
        s1 += p
        s2 += k * p
    return phases


def solve_phases(table, amplitudes):
    """Returns the phases as (cos, sin) pairs and the crest factor of the cycle.

    Peak-limited members blend their style's phases towards the impulse (all
    harmonics peaking together) just far enough; the others shave the peaks of
    their style's wave until it is flat enough, which moves the phases only as
    much as needed."""
    peaky = FAMILIES[table // 8][3]["peaky"][table % 8]
    start = style_phases(table, amplitudes)
    units = dft.unit_phases(start)
    c = dft.crest(dft.synthesize(amplitudes, units))
    if peaky:
        if c >= CREST_PEAKY:
            return units, c
        goal = [detmath.HALF_PI] * TOP
        best = dft.unit_phases(goal)
        c_best = dft.crest(dft.synthesize(amplitudes, best))
        if c_best < CREST_PEAKY:
            raise RuntimeError("table %d cannot be made impulsive (crest %.3f)" % (table, c_best))
        # Smallest blend that is sharp enough keeps most of the family's style.
        lo, hi = 0.0, 1.0
        for _ in range(12):
            mid = 0.5 * (lo + hi)
            trial = dft.unit_phases([p + mid * (g - p) for p, g in zip(start, goal)])
            c_trial = dft.crest(dft.synthesize(amplitudes, trial))
            if c_trial >= CREST_PEAKY:
                hi, best, c_best = mid, trial, c_trial
            else:
                lo = mid
        return best, c_best
    for _ in range(SHAVE_STEPS):
        if c <= CREST_FLAT:
            return units, c
        units = dft.clip_phases(amplitudes, units, SHAVE_CEILING)
        c = dft.crest(dft.synthesize(amplitudes, units))
    raise RuntimeError("table %d: crest factor stays at %.3f" % (table, c))
