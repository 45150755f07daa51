"""The 32 wavetable families: their targets and the recipe of each sound.

Every family has eight members 01..08. For each member the table gives the
target brightness (energy-weighted mean harmonic number, sum k*a_k^2 / sum
a_k^2) and the target odd share (share of the energy in odd harmonics). The
recipe describes the family's spectral shape; the generator then tilts that
shape and balances its odd against its even harmonics until the member lands on
its two targets (see partials.py).

Recipe keys (values given as (first, last) are interpolated across 01..08):
  power      base slope: amplitudes fall as k^-power before tilting
  formants   resonances: (centre first, centre last, width, gain), in harmonic
             numbers; a gain g lifts the peak to 1 + g times its surroundings
  vowels     a vowel path ("a", "e", "i", "o", "u") sung at `pitch` Hz; the
             three formants of each vowel become resonances
  comb       (period first, period last, depth): regular notches every period
             harmonics, the crystal and grid families' signature
  notch      (position first, position last): |sin(pi k x)| zeros, the spectrum
             of a pulse of width x or of a string plucked at x
  ripple     (rate first, rate last, depth): bands in octave steps (prisms)
  clusters   (list of harmonic numbers, gain): bell-like partial groups
  drawbars   harmonic -> level rows for 01 and 08 (organ registrations); the
             other harmonics sit at `leak` (the crosstalk of a tone-wheel set)
  fundamental  extra weight of harmonic 1 (a firm body for thin sounds)
  jitter     dB of fixed pseudo-random amplitude variation (breath, air)
  order      steepness of the low-pass that sets the brightness (default 2)
  phases     phase style: "sine" (all harmonics start together, saw-like),
             "cos" (all peaks together, pulse-like), "alt" (alternating, soft
             and triangle-like), "random" (fixed pseudo-random), "spread" (the
             phases that give the flattest wave for the spectrum)
  peaky      members 01..08 that are peak-limited: their spectra are shaped
             into a sharp impulse (crest factor above 2.5), so they play at the
             0.95 peak limit instead of the common RMS of 0.38
  odd_end    for members whose odd share is 1.00: the last odd harmonic of
             their series (a gentle cut below the top of the table)
"""

VOWELS = {
    # First three formant frequencies in Hz, typical adult averages.
    "a": (730.0, 1090.0, 2440.0),
    "e": (530.0, 1840.0, 2480.0),
    "i": (270.0, 2290.0, 3010.0),
    "o": (570.0, 840.0, 2410.0),
    "u": (300.0, 870.0, 2240.0),
}

ALL = (True,) * 8
NONE = (False,) * 8

FAMILIES = [
    ("Velvet Reed",
     (2.8, 4.5, 5.6, 6.2, 6.3, 5.9, 5.0, 4.1),
     (1.00, 0.99, 0.99, 0.99, 0.99, 0.98, 0.99, 0.99),
     dict(power=(1.3, 1.1), formants=[(4.0, 9.0, 4.0, 1.5)], phases="sine", peaky=NONE,
          odd_end=(119,) * 8)),
    ("Copper Edge",
     (2.8, 4.5, 6.1, 7.7, 9.1, 10.4, 11.4, 11.9),
     (0.64, 0.51, 0.43, 0.46, 0.52, 0.56, 0.56, 0.58),
     dict(power=(1.0, 0.9), formants=[(12.0, 40.0, 10.0, 0.8)], phases="sine", peaky=ALL)),
    ("Hollow Glass",
     (2.9, 4.6, 6.2, 7.4, 8.2, 8.4, 7.9, 6.9),
     (0.03, 0.04, 0.07, 0.12, 0.18, 0.26, 0.37, 0.48),
     dict(power=(1.6, 1.4), formants=[(6.0, 12.0, 3.0, 2.0)], comb=(3.0, 5.0, 0.6),
          phases="alt", peaky=NONE)),
    ("Silver Wire",
     (1.6, 2.0, 4.2, 5.5, 3.0, 2.1, 3.5, 1.8),
     (0.72, 0.87, 0.79, 0.61, 0.82, 0.95, 0.92, 0.96),
     dict(power=(0.8, 0.8), fundamental=3.0, notch=(0.13, 0.31), phases="random", peaky=NONE)),
    ("Brass Ember",
     (3.0, 4.7, 6.3, 7.9, 9.5, 11.0, 12.4, 13.6),
     (0.83, 0.57, 0.30, 0.31, 0.49, 0.63, 0.61, 0.53),
     dict(power=(0.5, 0.5), formants=[(3.0, 14.0, 5.0, 4.0)], phases="cos", peaky=ALL)),
    ("Nordic Pipe",
     (2.8, 3.8, 4.3, 3.0, 5.4, 1.9, 1.8, 2.1),
     (0.55, 0.27, 0.67, 0.86, 0.99, 0.95, 0.94, 0.99),
     dict(power=(2.0, 2.0), fundamental=2.0, jitter=3.0, phases="alt", peaky=NONE)),
    ("Crystal Comb",
     (2.6, 2.6, 2.9, 3.1, 3.9, 4.3, 4.0, 3.1),
     (1.00, 0.97, 0.91, 0.84, 0.94, 0.73, 0.90, 0.82),
     dict(power=(1.3, 1.2), comb=(3.0, 7.0, 0.9), phases="sine", peaky=NONE, odd_end=(113,) * 8)),
    ("Iron Choir",
     (4.0, 5.0, 6.4, 6.4, 5.8, 6.3, 7.1, 5.4),
     (0.51, 0.55, 0.51, 0.60, 0.75, 0.74, 0.73, 0.80),
     dict(power=(0.7, 0.7), vowels=("a", "o", "a", "e", "o", "a", "e", "u"), pitch=220.0,
          phases="cos", peaky=ALL)),
    ("Vowel Amber",
     (4.9, 5.7, 5.9, 5.5, 4.7, 3.9, 3.1, 2.4),
     (1.00, 0.99, 0.99, 0.99, 0.99, 0.99, 0.99, 0.99),
     dict(power=(1.0, 1.0), vowels=("a", "a", "e", "e", "o", "o", "u", "u"), pitch=130.0,
          phases="sine", peaky=NONE, odd_end=(125,) * 8)),
    ("Vowel Ocean",
     (5.5, 7.0, 8.5, 9.8, 10.7, 11.2, 11.0, 10.1),
     (0.50, 0.55, 0.55, 0.54, 0.55, 0.59, 0.64, 0.71),
     dict(power=(0.6, 0.6), vowels=("o", "a", "e", "i", "i", "e", "a", "o"), pitch=110.0,
          phases="cos", peaky=ALL)),
    ("Vowel Ether",
     (5.5, 6.8, 7.7, 8.0, 7.6, 6.7, 5.5, 4.3),
     (0.05, 0.09, 0.15, 0.24, 0.34, 0.46, 0.58, 0.67),
     dict(power=(0.9, 0.9), vowels=("i", "e", "a", "e", "i", "o", "u", "o"), pitch=150.0,
          jitter=2.0, phases="random", peaky=NONE)),
    ("Vowel Umber",
     (5.8, 6.0, 4.2, 4.0, 6.2, 3.1, 2.7, 2.5),
     (0.48, 0.57, 0.78, 0.84, 0.71, 0.87, 0.92, 0.91),
     dict(power=(1.2, 1.2), vowels=("o", "a", "u", "o", "a", "u", "o", "u"), pitch=100.0,
          phases="alt", peaky=NONE)),
    ("Neon Prism",
     (5.7, 7.3, 8.9, 10.4, 11.7, 12.8, 13.5, 13.6),
     (0.42, 0.64, 0.65, 0.54, 0.45, 0.48, 0.57, 0.64),
     dict(power=(0.7, 0.7), ripple=(1.5, 3.0, 0.8), phases="cos", peaky=ALL)),
    ("Digital Harp",
     (4.6, 4.2, 4.7, 3.2, 3.5, 2.5, 1.6, 1.4),
     (0.54, 0.78, 0.54, 0.86, 0.99, 0.90, 0.98, 0.99),
     dict(power=(1.0, 1.3), notch=(0.07, 0.45), phases="sine",
          peaky=(True, True, True, False, False, False, False, False))),
    ("Obsidian",
     (4.2, 4.9, 5.1, 4.2, 3.0, 2.1, 1.5, 1.3),
     (0.56, 0.42, 0.97, 0.66, 0.96, 0.90, 0.96, 0.96),
     dict(power=(1.4, 1.6), formants=[(8.0, 5.0, 1.2, 3.0)], phases="spread", peaky=NONE)),
    ("Aurora Fold",
     (5.4, 4.5, 4.4, 5.1, 5.1, 3.2, 1.8, 1.7),
     (0.55, 0.71, 0.80, 0.77, 0.79, 0.87, 0.93, 0.94),
     dict(power=(0.9, 1.1), ripple=(4.0, 2.0, 0.9), formants=[(7.0, 3.0, 3.0, 1.0)],
          phases="alt", peaky=NONE)),
    ("Twin Peaks",
     (5.4, 5.1, 4.4, 3.6, 2.9, 2.3, 1.9, 1.6),
     (1.00, 1.00, 0.99, 0.99, 0.99, 1.00, 1.00, 1.00),
     dict(power=(1.5, 1.5), formants=[(3.0, 2.0, 1.0, 6.0), (11.0, 5.0, 1.5, 6.0)],
          phases="sine", peaky=NONE, odd_end=(127, 121, 127, 127, 127, 115, 107, 99))),
    ("Solar Pulse",
     (7.9, 9.1, 10.1, 10.5, 10.3, 9.3, 7.8, 6.2),
     (0.50, 0.52, 0.56, 0.61, 0.66, 0.72, 0.79, 0.85),
     dict(power=(1.0, 1.0), notch=(0.12, 0.42), phases="cos", peaky=ALL)),
    ("Deep Wood",
     (7.1, 7.5, 7.3, 6.4, 5.3, 4.1, 3.2, 2.4),
     (0.13, 0.21, 0.33, 0.45, 0.57, 0.67, 0.75, 0.81),
     dict(power=(1.2, 1.2), formants=[(4.0, 4.0, 1.0, 5.0), (10.0, 10.0, 1.5, 2.0)],
          phases="cos", peaky=(True, True, True, True, True, True, False, False))),
    ("Arctic Air",
     (2.3, 3.0, 4.5, 2.2, 1.7, 1.8, 1.3, 1.3),
     (0.83, 0.83, 0.78, 0.86, 0.89, 0.88, 0.90, 0.90),
     dict(power=(0.5, 0.5), fundamental=4.0, jitter=6.0, phases="random", peaky=NONE)),
    ("Chrome Bell",
     (8.2, 9.7, 11.0, 12.1, 12.7, 12.6, 11.8, 10.2),
     (0.43, 0.41, 0.51, 0.59, 0.62, 0.63, 0.67, 0.75),
     dict(power=(0.5, 0.5), clusters=([2, 3, 5, 6, 8, 9, 11, 12, 16, 17, 23, 24], 6.0),
          phases="cos", peaky=ALL)),
    ("Phosphor",
     (4.8, 4.0, 3.1, 2.5, 2.0, 1.6, 1.4, 1.3),
     (0.82, 0.87, 0.89, 0.90, 0.99, 0.96, 0.99, 0.98),
     dict(power=(1.8, 1.8), phases="alt", peaky=NONE)),
    ("Mirror Grid",
     (3.6, 2.5, 1.6, 1.3, 1.2, 1.1, 1.1, 1.1),
     (1.00, 0.82, 0.99, 0.97, 0.99, 0.99, 0.99, 0.98),
     dict(power=(1.1, 1.1), comb=(4.0, 4.0, 1.0), phases="sine", peaky=NONE, odd_end=(97,) * 8)),
    ("Silk Spectrum",
     (4.8, 5.3, 4.4, 2.5, 1.5, 1.6, 1.6, 1.3),
     (0.77, 0.77, 0.82, 0.91, 0.96, 0.96, 0.96, 0.97),
     dict(power=(1.5, 1.5), formants=[(4.0, 2.0, 3.0, 2.0)], phases="spread", peaky=NONE)),
    ("Liquid Reed",
     (4.1, 3.4, 2.7, 2.2, 1.8, 1.5, 1.3, 1.2),
     (1.00, 1.00, 1.00, 1.00, 1.00, 1.00, 1.00, 1.00),
     dict(power=(1.0, 1.0), formants=[(5.0, 3.0, 2.5, 1.5)], phases="sine", peaky=NONE,
          odd_end=(127, 121, 115, 109, 103, 99, 95, 91))),
    ("Carbon Keys",
     (9.4, 9.8, 9.5, 8.6, 7.2, 5.6, 4.2, 3.1),
     (0.58, 0.61, 0.67, 0.73, 0.80, 0.86, 0.91, 0.94),
     dict(power=(1.0, 1.0), fundamental=2.0, formants=[(12.0, 6.0, 3.0, 3.0)], phases="cos",
          peaky=ALL)),
    ("Magnetic Arc",
     (6.9, 6.1, 5.1, 4.0, 3.0, 2.4, 1.9, 1.6),
     (0.32, 0.44, 0.56, 0.67, 0.75, 0.81, 0.85, 0.88),
     dict(power=(1.0, 1.0), formants=[(8.0, 2.0, 6.0, 2.0)], phases="random", peaky=NONE)),
    ("Frozen Brass",
     (2.5, 1.4, 1.1, 1.3, 1.1, 1.1, 1.1, 1.0),
     (0.91, 0.97, 0.98, 0.98, 0.99, 0.99, 0.99, 1.00),
     dict(power=(1.5, 1.5), order=3, formants=[(3.0, 3.0, 1.5, 2.0)], phases="alt", peaky=NONE,
          odd_end=(89,) * 8)),
    ("Quartz Pluck",
     (10.3, 11.3, 11.8, 11.6, 10.7, 9.1, 7.1, 5.3),
     (0.60, 0.58, 0.57, 0.62, 0.71, 0.78, 0.85, 0.90),
     dict(power=(0.6, 0.8), notch=(0.03, 0.2), phases="cos", peaky=ALL)),
    ("Electric Organ",
     (3.7, 2.9, 2.3, 1.8, 1.5, 1.3, 1.2, 1.1),
     (0.80, 0.91, 0.96, 0.95, 0.99, 0.98, 0.99, 0.99),
     dict(power=(0.0, 0.0), leak=0.005,
          drawbars=({1: 1.0, 2: 0.8, 3: 0.9, 4: 0.8, 5: 0.8, 6: 0.8, 8: 0.9, 9: 0.6, 10: 0.8,
                     12: 0.8, 15: 0.5, 16: 0.9},
                    {1: 1.0, 2: 0.3, 3: 0.4, 4: 0.1, 6: 0.1, 8: 0.05}),
          phases="random", peaky=NONE)),
    ("Spectral Wing",
     (1.9, 1.3, 1.5, 1.3, 1.3, 1.2, 1.1, 1.1),
     (0.99, 0.97, 0.97, 0.99, 0.99, 0.99, 0.99, 0.99),
     dict(power=(2.0, 2.0), formants=[(20.0, 60.0, 8.0, 30.0)], phases="spread", peaky=NONE)),
    ("Noir Ribbon",
     (4.7, 2.5, 1.6, 1.8, 1.8, 1.4, 1.1, 1.1),
     (0.81, 0.93, 0.97, 0.97, 0.97, 0.98, 0.99, 0.99),
     dict(power=(1.6, 1.6), formants=[(3.0, 2.0, 1.0, 2.0)], phases="alt", peaky=NONE)),
]


def table_name(t):
    return "%s %02d" % (FAMILIES[t // 8][0], t % 8 + 1)
