#!/usr/bin/python3
# Makes the eight script packs web/packs/qvx-*.woff2 and web/packs/OFL.txt from
# Debian's Noto fonts. The output is committed, so building Tessivane does not
# need the font packages; run this again only to change a pack.
#
# Needs (Debian): fonts-noto-core fonts-noto-cjk python3-fonttools python3-brotli
# Run with Debian's own python3 (/usr/bin/python3), which has fontTools.
#
# Each pack keeps every character of the unicode ranges that box.css and
# flyout.css declare for it, plus whatever the font's layout features reach from
# them (Arabic joining forms, Indic conjuncts), so shaping works inside a pack.
import pathlib
import sys

from fontTools import subset
from fontTools.pens.cu2quPen import Cu2QuPen
from fontTools.pens.ttGlyphPen import TTGlyphPen
from fontTools.ttLib import TTFont, newTable

NOTO = pathlib.Path("/usr/share/fonts/truetype/noto")
CJK = pathlib.Path("/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc")
CJK_INDEX = {"JP": 0, "KR": 1, "SC": 2}  # faces inside the collection

# pack: (font source, unicode ranges as declared by the pages)
PACKS = {
    "ar": (NOTO / "NotoSansArabic-Regular.ttf", ["0600-06FF", "0750-077F", "08A0-08FF", "FB50-FDFF", "FE70-FEFF"]),
    "ko": ((CJK, "KR"), ["AC00-D7A3", "1100-11FF", "3130-318F"]),
    "ja": ((CJK, "JP"), ["3040-309F", "30A0-30FF", "4E00-9FAF", "3000-303F", "FF00-FFEF"]),
    "zh": ((CJK, "SC"), ["4E00-9FAF", "3000-303F"]),
    "th": (NOTO / "NotoSansThai-Regular.ttf", ["0E00-0E7F"]),
    "hi": (NOTO / "NotoSansDevanagari-Regular.ttf", ["0900-097F", "1CD0-1CFF", "A830-A83F"]),
    "bn": (NOTO / "NotoSansBengali-Regular.ttf", ["0980-09FF"]),
    "he": (NOTO / "NotoSansHebrew-Regular.ttf", ["0590-05FF", "FB1D-FB4F"]),
}


def unicodes(ranges):
    out = []
    for r in ranges:
        lo, hi = (int(x, 16) for x in r.split("-"))
        out.extend(range(lo, hi + 1))
    return out


def load(source):
    if isinstance(source, tuple):
        path, face = source
        return TTFont(path, fontNumber=CJK_INDEX[face])
    return TTFont(source)


def cff_to_truetype(font):
    # The packs carry TrueType outlines: the CJK faces come with cubic (CFF)
    # outlines, which are turned into quadratic ones within one font unit.
    glyph_order = font.getGlyphOrder()
    glyph_set = font.getGlyphSet()
    glyf = newTable("glyf")
    glyf.glyphOrder = glyph_order
    glyf.glyphs = {}
    for name in glyph_order:
        pen = TTGlyphPen(glyph_set)
        glyph_set[name].draw(Cu2QuPen(pen, 1.0, reverse_direction=True))
        glyf.glyphs[name] = pen.glyph()
    font["loca"] = newTable("loca")
    font["glyf"] = glyf
    for tag in ("CFF ", "VORG"):
        if tag in font:
            del font[tag]
    maxp = font["maxp"]
    maxp.tableVersion = 0x00010000
    for field in ("maxZones", "maxTwilightPoints", "maxStorage", "maxFunctionDefs", "maxInstructionDefs",
                  "maxStackElements", "maxSizeOfInstructions", "maxComponentElements"):
        setattr(maxp, field, 1 if field == "maxZones" else 0)
    maxp.maxComponentDepth = 0
    post = font["post"]
    post.formatType = 3.0
    font["head"].glyphDataFormat = 0
    font.sfntVersion = "\0\1\0\0"


def make_pack(code, source, ranges, out_dir):
    font = load(source)
    options = subset.Options()
    # Complex scripts need every shaping feature. The CJK faces keep only
    # composition, kerning and the Hangul jamo features: their "locl" rules alone
    # would pull in every other region's forms and double the pack.
    cjk = isinstance(source, tuple)
    options.layout_features = ["ccmp", "kern", "ljmo", "vjmo", "tjmo"] if cjk else ["*"]
    options.name_IDs = ["*"]
    options.name_languages = ["*"]
    options.notdef_outline = True
    options.flavor = "woff2"
    subsetter = subset.Subsetter(options)
    subsetter.populate(unicodes=unicodes(ranges))
    subsetter.subset(font)
    if "CFF " in font:
        cff_to_truetype(font)
    target = out_dir / f"qvx-{code}.woff2"
    font.flavor = "woff2"
    font.save(target)
    cmap = font.getBestCmap()
    print(f"{target.name}: {len(font.getGlyphOrder())} glyphs, {len(cmap)} characters, "
          f"{target.stat().st_size} bytes, weight {font['OS/2'].usWeightClass}")


def write_licence(out_dir):
    # Debian keeps the licence text in the package's machine-readable copyright
    # file, one leading blank per line and " ." for an empty line.
    lines = pathlib.Path("/usr/share/doc/fonts-noto-core/copyright").read_text().splitlines()
    start = next(i for i, line in enumerate(lines)
                 if line == "License: OFL-1.1" and lines[i + 1].startswith(" "))
    body = []
    for line in lines[start + 1:]:
        if not line.startswith(" "):
            break
        body.append("" if line == " ." else line[1:])
    text = ("Noto fonts (https://notofonts.github.io), Copyright 2010-2020 Google LLC\n\n"
            "This Font Software is licensed under the SIL Open Font License, Version 1.1.\n"
            "This license is copied below, and is also available with a FAQ at:\n"
            "https://openfontlicense.org\n\n"
            "-----------------------------------------------------------\n"
            "SIL OPEN FONT LICENSE Version 1.1 - 26 February 2007\n"
            "-----------------------------------------------------------\n\n" + "\n".join(body).strip() + "\n")
    text.encode("ascii")
    (out_dir / "OFL.txt").write_text(text)
    print(f"OFL.txt: {len(text)} bytes")


def main():
    out_dir = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent.parent / "web/packs")
    out_dir.mkdir(parents=True, exist_ok=True)
    only = sys.argv[2:]
    for code, (source, ranges) in PACKS.items():
        if not only or code in only:
            make_pack(code, source, ranges, out_dir)
    write_licence(out_dir)


if __name__ == "__main__":
    main()
