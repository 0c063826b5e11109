#!/usr/bin/env python3
"""The reference figures that the Whisper engine's front end and tokenizer are tested against.

This is a tool beside the product: it runs the `transformers` package's WhisperFeatureExtractor
and WhisperTokenizer on a published model folder and writes the small fixtures committed under
tests/local_service/fixtures/whisper/. Nothing in the service or its tests runs it.

Make a virtual environment outside the checkout first (no torch is needed):
  python3 -m venv /tmp/venv-whisper && /tmp/venv-whisper/bin/pip install transformers numpy soundfile
  /tmp/venv-whisper/bin/python bench/whisper_reference_frontend.py --model /tmp/models/whisper-tiny

Written:
  mel_librivox1.f32     the log-mel of the first LibriVox recording in its 30 s window: the
                        first 720 of its 3000 frames (710 of speech and the first silent ones),
                        80 rows of 720 float32 values, row-major, little-endian
  mel_librivox1_5s.f32  the same recording cut to a 5 s window: 80 rows of 500 values
  tokenizer_cases.json  texts and their ids; ids and the text they decode to (special tokens
                        skipped)

`--unicode-table` prints instead the letter and number ranges the tokenizer's pre-tokenizer
uses (local_service/engines/whisper/unicode_classes.cpp), from this Python's Unicode tables.
"""
import argparse
import json
import os
import sys
import unicodedata

LIBRIVOX = "/usr/share/pocketsphinx/test/data/librivox"
FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "local_service", "fixtures", "whisper")
SPEECH_FRAMES = 720

ENCODE_TEXTS = [
    "Hello, world! How are you today?",
    " Hello world",
    "  two leading spaces",
    "I'm sure it's fine, isn't it? They'll say we've done what you'd expect.",
    "DON'T SHOUT'S",
    "The year 2024 had 365 days, 12 months and 3.14159 pies.",
    "Grüße aus Köln",
    "Où est la bibliothèque ? C'est l'été, déjà !",
    "Привет, мир! Ελληνικά γράμματα.",
    "日本語のテキストです。",
    "我们今天去北京。",
    "Emoji: 👍🏽 🎉 and 🇩🇪",
    "line one\nline two\n\n  indented\ttab",
    "trailing spaces   ",
    "a \u00a0b\u3000c\u2003d",
    "x\u001cy",
    "mixed123abc 456",
    "e-mail: talvira@example.com (see https://example.com/a?b=c)",
    "<|en|> is text here, not a token",
    "\u0663\u0664 \u2167 \u00bd",
    "Ꭰ ǅ ʰ ꙮ",
    "",
]


def reference_mel(model, out):
    import numpy as np
    import soundfile
    from transformers import WhisperFeatureExtractor

    with open(os.path.join(LIBRIVOX, "transcription")) as lines:
        first = lines.readline()
    name = first[first.rindex("(") + 1:first.rindex(")")]
    audio, rate = soundfile.read(os.path.join(LIBRIVOX, name + ".wav"), dtype="float32")
    assert rate == 16000, rate
    extractor = WhisperFeatureExtractor.from_pretrained(model)
    window = extractor(audio, sampling_rate=16000, return_tensors="np").input_features[0]
    assert window.shape == (80, 3000), window.shape
    np.ascontiguousarray(window[:, :SPEECH_FRAMES], dtype="<f4").tofile(os.path.join(out, "mel_librivox1.f32"))
    short = extractor(audio, sampling_rate=16000, max_length=80000, return_tensors="np").input_features[0]
    assert short.shape == (80, 500), short.shape
    np.ascontiguousarray(short, dtype="<f4").tofile(os.path.join(out, "mel_librivox1_5s.f32"))
    print(f"{name}: {len(audio)} samples", file=sys.stderr)


def reference_tokens(model, out):
    from transformers import WhisperTokenizer

    tokenizer = WhisperTokenizer.from_pretrained(model)

    def ids(text):
        return tokenizer.encode(text, add_special_tokens=False, split_special_tokens=True)

    def token(name):
        return tokenizer.convert_tokens_to_ids(name)

    sot, prev, eot = token("<|startoftranscript|>"), token("<|startofprev|>"), token("<|endoftext|>")
    en, transcribe, no_timestamps = token("<|en|>"), token("<|transcribe|>"), token("<|notimestamps|>")
    hello, world = ids(" Hello"), ids(" world.")
    first_time, later_time = token("<|0.00|>"), token("<|2.40|>")
    gruesse = ids(" Grüße")
    # The bytes of "ü" (0xC3 0xBC) are two tokens of their own; one alone is broken UTF-8.
    u_lead, u_trail = token("Ã"), token("¼")
    decode_ids = [
        [sot, en, transcribe, no_timestamps] + hello + world + [eot],
        [sot, en, transcribe, first_time] + hello + [later_time] + world + [eot],
        [prev] + ids(" Talvira, Köln") + [sot, en, transcribe, no_timestamps] + hello + [eot],
        [prev] + hello,
        hello + [prev] + world,
        ids(" isn't it?") + ids(" ,") + ids(" .") + ids(" 's"),
        gruesse,
        ids("Gr") + [u_lead] + ids("ße"),
        ids("Gr") + [u_trail, u_trail] + ids("ße"),
        ids("Gr") + [u_lead] + [eot] + [u_trail] + ids("ße"),
        ids(" 日本語") + ids(" 👍🏽") + ids("\n\n"),
        [],
        [eot, sot],
    ]
    cases = {
        "encode": [{"text": text, "ids": ids(text)} for text in ENCODE_TEXTS],
        "decode": [{"ids": case, "text": tokenizer.decode(case, skip_special_tokens=True)} for case in decode_ids],
    }
    with open(os.path.join(out, "tokenizer_cases.json"), "w", encoding="utf-8") as f:
        json.dump(cases, f, ensure_ascii=False, indent=1)
        f.write("\n")


def unicode_table():
    def kind(code):
        category = unicodedata.category(chr(code))
        return {"L": "kL", "N": "kN"}.get(category[0])

    ranges = []
    for code in range(0x110000):
        k = kind(code)
        if k is None:
            continue
        if ranges and ranges[-1][2] == k and ranges[-1][1] == code - 1:
            ranges[-1][1] = code
        else:
            ranges.append([code, code, k])
    print(f"// Unicode {unicodedata.unidata_version}: {len(ranges)} ranges.")
    for first, last, k in ranges:
        print(f"{{0x{first:X}, 0x{last:X}, {k}}},")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--model", default="/tmp/models/whisper-tiny", help="a published Whisper model folder")
    parser.add_argument("--out", default=FIXTURES, help="where the fixtures go")
    parser.add_argument("--unicode-table", action="store_true", help="print the letter and number ranges")
    args = parser.parse_args()
    if args.unicode_table:
        unicode_table()
        return
    os.makedirs(args.out, exist_ok=True)
    reference_mel(args.model, args.out)
    reference_tokens(args.model, args.out)


if __name__ == "__main__":
    main()
