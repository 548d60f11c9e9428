#!/usr/bin/python3
"""Checks that a screenshot of the status page shows the page drawn: the
window's size, many colours, much of it not background, and the colours of
the result swatches (so the page's own style applied).

Usage: check-screenshot.py <file.png>; exit status 0 when it does."""
import sys

from PIL import Image

# Result colours of the page's style (legend swatches are drawn as they are).
COLOURS = {"ok": (0x2E, 0x9D, 0x4F), "failed": (0xD6, 0x40, 0x2B), "killed": (0x7B, 0x3F, 0xA0),
           "missed": (0xF0, 0xA5, 0x00)}


def main(path):
    image = Image.open(path).convert("RGB")
    width, height = image.size
    if width < 800 or height < 600:
        return "too small: %dx%d" % (width, height)
    counts = image.getcolors(maxcolors=width * height)
    background = max(counts)[0]
    drawn = width * height - background
    if len(counts) < 20:
        return "only %d colours" % len(counts)
    if drawn < width * height // 50:
        return "only %d of %d pixels differ from the background" % (drawn, width * height)
    present = {colour for _, colour in counts}
    missing = [name for name, colour in COLOURS.items() if colour not in present]
    if missing:
        return "colours of %s not drawn" % ", ".join(missing)
    print("%dx%d, %d colours, %d pixels drawn" % (width, height, len(counts), drawn))
    return None


if __name__ == "__main__":
    problem = main(sys.argv[1])
    if problem:
        print(problem)
        sys.exit(1)
