#!/usr/bin/env python3
"""Previews the built factory bank: renders every patch with its category's
phrase to FLAC and a picture (through `qlume batch`, one job per patch) and
writes an HTML page listing the bank by category with the pictures and audio
players. Run it through the build:

    cmake --build build/x86_64 --target qlume_bank_preview

which writes build/x86_64/preset-preview/index.html (open it in a browser).
"""
import argparse
import html
import json
import os
import subprocess
import sys

# The order and names of the categories, as the bank lists them.
CATEGORIES = [("Bass", "bass"), ("Lead", "lead"), ("Pad", "pad"), ("Keys", "keys"), ("Pluck", "pluck"),
              ("Bell & Mallet", "bell"), ("Rhythmic", "rhythmic"), ("Effects & Textures", "texture")]
PHRASES = {"bass": "a two-bar bass line", "lead": "a two-bar melody", "pad": "two held chords",
           "keys": "four chords", "pluck": "a sixteenth-note arpeggio", "bell": "a few struck notes",
           "rhythmic": "one chord held for two bars", "texture": "a fifth held for three bars"}

PAGE_STYLE = """
body { font-family: sans-serif; margin: 2em; background: #15171c; color: #e4e6eb; }
h1 { font-weight: 600; } h2 { margin-top: 2em; border-bottom: 1px solid #3a3f4b; padding-bottom: .3em; }
.patch { display: inline-block; vertical-align: top; width: 420px; margin: 0 1.5em 1.5em 0; }
.patch img { width: 420px; border: 1px solid #3a3f4b; }
.patch audio { width: 420px; }
.name { font-weight: 600; font-size: 1.1em; } .tags { color: #9aa0ab; font-size: .9em; }
nav a { color: #8fb8ff; margin-right: 1em; }
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--qlume", required=True, help="the qlume tool")
    parser.add_argument("--bank", required=True, help="the built bank (index.json and .fxp files)")
    parser.add_argument("--phrases", required=True, help="the categories' MIDI phrases")
    parser.add_argument("--out", required=True, help="the preview folder to write")
    parser.add_argument("--jobs", type=int, default=min(6, os.cpu_count() or 1), help="renders at a time")
    args = parser.parse_args()

    with open(os.path.join(args.bank, "index.json"), encoding="utf-8") as f:
        patches = json.load(f)
    os.makedirs(args.out, exist_ok=True)
    slugs = dict(CATEGORIES)
    jobs_path = os.path.join(args.out, "jobs.jsonl")
    with open(jobs_path, "w", encoding="utf-8") as jobs:
        for p in patches:
            jobs.write(json.dumps({
                "midi": os.path.join(args.phrases, slugs[p["category"]] + ".mid"),
                "state": os.path.join(args.bank, p["file"]),
                "output": os.path.join(args.out, p["slug"] + ".flac"),
                "picture": os.path.join(args.out, p["slug"] + ".png"),
            }) + "\n")
    print(f"preview: rendering {len(patches)} patches into {args.out}", flush=True)
    done = subprocess.run([args.qlume, "batch", jobs_path, "--jobs", str(args.jobs), "--quiet"])
    if done.returncode != 0:
        sys.exit(f"preview: qlume batch failed with exit code {done.returncode}")

    parts = ["<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">",
             "<title>Q-LUME factory bank</title><style>" + PAGE_STYLE + "</style></head><body>",
             f"<h1>Q-LUME factory bank</h1><p>{len(patches)} patches, each heard with a phrase of its category "
             "at 120 beats per minute. Load one with <code>qlume render --preset NAME</code> or the "
             ".fxp file in any VST 2 host.</p><nav>"]
    parts += [f"<a href=\"#{slug}\">{html.escape(name)}</a>" for name, slug in CATEGORIES]
    parts.append("</nav>")
    for name, slug in CATEGORIES:
        members = [p for p in patches if p["category"] == name]
        if not members:
            continue
        parts.append(f"<h2 id=\"{slug}\">{html.escape(name)}</h2><p>Phrase: {PHRASES[slug]}.</p>")
        for p in members:
            parts.append(
                "<div class=\"patch\">"
                f"<div class=\"name\">{html.escape(p['name'])}</div>"
                f"<div>{html.escape(p['description'])}</div>"
                f"<div class=\"tags\">{html.escape(', '.join(p['tags']))}</div>"
                f"<img src=\"{p['slug']}.png\" alt=\"waveform and spectrogram of {html.escape(p['name'])}\">"
                f"<audio controls preload=\"none\" src=\"{p['slug']}.flac\"></audio></div>")
    parts.append("</body></html>\n")
    page = os.path.join(args.out, "index.html")
    with open(page, "w", encoding="utf-8") as f:
        f.write("\n".join(parts))
    os.remove(jobs_path)
    print(f"preview: wrote {page}")


if __name__ == "__main__":
    main()
