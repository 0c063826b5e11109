#!/usr/bin/env python3
"""The five LibriVox sentences through another Whisper implementation, beside bench_whisper's same figures.

A tool beside the product, never part of it or of its tests. It decodes each file as one 30 s window
at the same precision as the engine (float32, one beam, greedy with no temperature fallback, no
timestamps, English, no voice-activity filter) on the same threads pinned to the same cores, and prints
the time per file (median of --runs after one warm-up) and in all, the word error rate, and the ratio
to bench_whisper's time for the same work (its `transcribe_window` on a 30 s window; its dictation fed
at once, whose encoder input is the audio + 10 s, beside it).

The other implementations, each where it can run:
  - faster-whisper (CTranslate2) with Systran/faster-whisper-base fetched from the hub by name; when the
    hub refuses it (403 or 404), a CTranslate2 folder given with --ct2-folder instead, converted from
    the hub's openai/whisper-base at float32 (the same conversion Systran publishes, without float16):
        PYTHONPATH=/tmp/ct2-conv /tmp/venv-refs/bin/python -m ctranslate2.converters.transformers \\
            --model /tmp/models/whisper-base --output_dir /tmp/ct2-whisper-base-f32 \\
            --copy_files tokenizer.json preprocessor_config.json --quantization float32
    (ctranslate2 installed with `pip install --target /tmp/ct2-conv ctranslate2 --no-deps` beside a
    Python that has torch and transformers)
  - the transformers pipeline (PyTorch, float32, greedy), run by --transformers-python, a Python with
    torch and transformers (the reference's /tmp/venv-refs, see bench/whisper_reference.py)

Set-up, outside the checkout:
    python3 -m venv /tmp/venv-bench && /tmp/venv-bench/bin/pip install faster-whisper
    /tmp/venv-bench/bin/python bench/whisper_compare.py --bench build-bench/bin/bench_whisper \\
        --folder /tmp/models/whisper-base --ct2-folder /tmp/ct2-whisper-base-f32 \\
        --transformers-python /tmp/venv-refs/bin/python
"""

import argparse
import json
import os
import pathlib
import re
import statistics
import subprocess
import sys
import time
import wave

LIBRIVOX = pathlib.Path("/usr/share/pocketsphinx/test/data/librivox")


def recordings():
    """(name, reference words) in the transcription file's order."""
    out = []
    for line in (LIBRIVOX / "transcription").read_text().splitlines():
        match = re.match(r"(.*)\((\S+)\)\s*$", line)
        if match:
            text = match.group(1).replace("<s>", " ").replace("</s>", " ")
            out.append((match.group(2), words_of(text)))
    return out


def words_of(text):
    """Lower-case words of letters, digits and apostrophes, as the C++ benches score them."""
    words = []
    for word in text.split():
        clean = "".join(c for c in word if c.isalnum() or c == "'").lower()
        if clean:
            words.append(clean)
    return words


def normalised_words(text):
    """Hyphenated words as their parts and "mr" as the reference spells it."""
    return ["mister" if w == "mr" else w for w in words_of(text.replace("-", " "))]


def edit_distance(a, b):
    row = list(range(len(b) + 1))
    for i in range(1, len(a) + 1):
        diagonal, row[0] = row[0], i
        for j in range(1, len(b) + 1):
            up = row[j]
            row[j] = min(row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1]))
            diagonal = up
    return row[len(b)]


def word_error_rates(texts):
    refs = recordings()
    words = sum(len(r) for _, r in refs)
    plain = sum(edit_distance(r, words_of(texts.get(n, ""))) for n, r in refs)
    normal = sum(edit_distance(r, normalised_words(texts.get(n, ""))) for n, r in refs)
    return plain / words, normal / words


def samples_of(name):
    import numpy as np
    with wave.open(str(LIBRIVOX / (name + ".wav"))) as w:
        assert w.getframerate() == 16000 and w.getnchannels() == 1 and w.getsampwidth() == 2
        return np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float32) / 32768.0


def timed(decode, runs):
    """Per file: the median time of `runs` decodings (after one warm-up) and the text."""
    names = [n for n, _ in recordings()]
    audio = {n: samples_of(n) for n in names}
    decode(audio[names[0]])
    files = {}
    for name in names:
        times, text = [], ""
        for _ in range(runs):
            start = time.perf_counter()
            text = decode(audio[name])
            times.append((time.perf_counter() - start) * 1000)
        files[name] = {"ms": statistics.median(times), "text": text.strip()}
    return files


def worker_faster_whisper(args):
    from faster_whisper import WhisperModel
    model = WhisperModel(args.model_id, device="cpu", compute_type="float32", cpu_threads=args.threads, num_workers=1)

    def decode(samples):
        segments, _ = model.transcribe(samples, language="en", task="transcribe", beam_size=1, best_of=1,
                                       temperature=0.0, without_timestamps=True, vad_filter=False,
                                       condition_on_previous_text=False)
        return " ".join(s.text.strip() for s in segments)

    return timed(decode, args.runs)


def worker_transformers(args):
    import torch
    from transformers import pipeline
    torch.set_num_threads(args.threads)
    asr = pipeline("automatic-speech-recognition", model=args.model_id, dtype=torch.float32, device="cpu")
    generate = {"language": "en", "task": "transcribe", "num_beams": 1, "do_sample": False}

    def decode(samples):
        with torch.inference_mode():
            return asr({"raw": samples, "sampling_rate": 16000}, return_timestamps=False, generate_kwargs=generate)["text"]

    return timed(decode, args.runs)


def run_worker(python, kind, model_id, args):
    """One implementation in a child process (its own interpreter and packages); None when it cannot run."""
    command = [python, __file__, "--worker", kind, "--model-id", model_id, "--threads", str(args.threads),
               "--runs", str(args.runs)]
    done = subprocess.run(command, capture_output=True, text=True)
    for line in done.stdout.splitlines():
        if line.startswith("JSON "):
            return json.loads(line[5:]), ""
    lines = done.stderr.strip().splitlines() or ["no output"]
    refused = [line for line in lines if re.search(r"\b40[34]\b", line)]
    return None, (refused or lines)[-1].strip()


def run_bench(args):
    command = [args.bench, "--threads", str(args.threads), "--runs", str(args.runs), "--only", "files", "--json",
               args.folder]
    done = subprocess.run(command, capture_output=True, text=True, check=True)
    for line in done.stdout.splitlines():
        if line.startswith("JSON "):
            return json.loads(line[5:])
    sys.exit("whisper_compare: bench_whisper printed no figures")


def cpu_model():
    for line in pathlib.Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            return line.split(":", 1)[1].strip()
    return "unknown"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bench", default="build-bench/bin/bench_whisper")
    parser.add_argument("--folder", default="/tmp/models/whisper-base", help="the hub's openai/whisper-base files")
    parser.add_argument("--hub-id", default="Systran/faster-whisper-base")
    parser.add_argument("--ct2-folder", help="a CTranslate2 conversion of the same model at float32")
    parser.add_argument("--transformers-python", help="a Python with torch and transformers")
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--cores", default="0,1")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--worker", choices=["faster-whisper", "transformers"], help=argparse.SUPPRESS)
    parser.add_argument("--model-id", help=argparse.SUPPRESS)
    args = parser.parse_args()

    os.sched_setaffinity(0, {int(c) for c in args.cores.split(",")})  # children inherit it
    if args.worker:
        work = worker_faster_whisper if args.worker == "faster-whisper" else worker_transformers
        print("JSON " + json.dumps(work(args)))
        return

    print(f"conditions: {cpu_model()}, cores {args.cores}, {args.threads} threads, float32, greedy, "
          f"median of {args.runs}, load average {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    ours = run_bench(args)
    rows = [("bench_whisper, one 30 s window", {n: {"ms": f["window_ms"], "text": f["text"]} for n, f in ours["files"].items()}),
            ("bench_whisper, dictation fed at once", {n: {"ms": f["dictation_ms"], "text": f["dictation_text"]}
                                                      for n, f in ours["files"].items()})]
    others = []
    files, why = run_worker(sys.executable, "faster-whisper", args.hub_id, args)
    if files is None:
        print(f"faster-whisper with {args.hub_id} from the hub: not available ({why})")
    else:
        others.append((f"faster-whisper {args.hub_id}", files))
    if args.ct2_folder:
        files, why = run_worker(sys.executable, "faster-whisper", args.ct2_folder, args)
        if files is None:
            print(f"faster-whisper with {args.ct2_folder}: not available ({why})")
        else:
            others.append(("faster-whisper, float32 conversion", files))
    if args.transformers_python:
        files, why = run_worker(args.transformers_python, "transformers", args.folder, args)
        if files is None:
            print(f"transformers pipeline: not available ({why})")
        else:
            others.append(("transformers pipeline", files))

    names = [n for n, _ in recordings()]
    window = rows[0][1]
    header = "| implementation | " + " | ".join(n[-4:] for n in names) + " | total ms | WER | WER normalised | ratio to window |"
    print(header)
    print("|" + "---|" * (header.count("|") - 1))
    for label, files in rows + others:
        total = sum(files[n]["ms"] for n in names)
        plain, normal = word_error_rates({n: files[n]["text"] for n in names})
        ratio = total / sum(window[n]["ms"] for n in names)
        cells = " | ".join(f"{files[n]['ms']:.0f}" for n in names)
        print(f"| {label} | {cells} | {total:.0f} | {plain:.3f} | {normal:.3f} | {ratio:.2f} |")
    for label, files in others:
        print(f"{label}:")
        for n in names:
            print(f"  {n[-4:]}: {files[n]['text']}")


if __name__ == "__main__":
    main()
