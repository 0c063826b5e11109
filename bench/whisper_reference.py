#!/usr/bin/env python3
"""The Whisper reference: makes the committed fixtures the local service's Whisper engine is checked against.

A tool beside the product, never part of it: it runs the `transformers` package (with PyTorch, float32 on
the CPU) on the published checkpoints once, and writes what that reference decodes into
tests/local_service/fixtures/whisper/. Neither the tests nor CI need it or its packages.

    python3 -m venv /tmp/venv-refs
    /tmp/venv-refs/bin/pip install torch transformers numpy soundfile
    /tmp/venv-refs/bin/python bench/whisper_reference.py speech    # the espeak-ng inputs (needs espeak-ng, sox)
    /tmp/venv-refs/bin/python bench/whisper_reference.py fixtures  # ref_greedy.json, ref_debug_tiny.json
    /tmp/venv-refs/bin/python bench/whisper_reference.py measure   # the reference's word error rate and speed

--models names the folder holding whisper-tiny, whisper-base, whisper-small, whisper-tiny.en and
whisper-base.en as the Hugging Face hub publishes them (openai/whisper-*); they are loaded from there,
so nothing is fetched. Decoding is greedy: one beam, no sampling, no temperature fallback, no
timestamps, the generation_config.json of each checkpoint otherwise as published (its suppressed
tokens included).

The inputs: the five LibriVox sentences of Debian's pocketsphinx-testdata, six short sentences that
espeak-ng says (speech_<language>_<n>.wav beside the fixtures), and two long ones built from the
LibriVox recordings, which are not stored: "librivox_joined" is the five in the transcription file's
order with 0.5 s (8000 samples) of silence between each two, none before the first or after the last
(26.7 s, one 30 s window); "librivox_joined_twice" is that, 0.5 s of silence, and that again (54 s),
decoded by the reference's sequential long-form decoding, which needs timestamps.
"""

import argparse
import hashlib
import json
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
import soundfile
import torch
import transformers
from transformers import WhisperForConditionalGeneration, WhisperProcessor

ROOT = pathlib.Path(__file__).resolve().parent.parent
FIXTURES = ROOT / "tests/local_service/fixtures/whisper"
LIBRIVOX = pathlib.Path("/usr/share/pocketsphinx/test/data/librivox")
RATE = 16000
GAP = RATE // 2  # the silence between two joined recordings, in samples
MAX_NEW_TOKENS = 440
MAX_TARGET_POSITIONS = 448

# (file stem, espeak-ng voice, Whisper language, sentence)
SPEECH = [
    ("speech_en_1", "en-us", "en", "The quick brown fox jumps over the lazy dog."),
    ("speech_en_2", "en-us", "en", "Please send the report to the team before Friday morning."),
    ("speech_en_3", "en-us", "en", "The weather today is cold, but the sky is clear."),
    ("speech_de_1", "de", "de", "Guten Morgen, wie geht es Ihnen heute?"),
    ("speech_fr_1", "fr-fr", "fr", "Bonjour, je voudrais un café, s'il vous plaît."),
    ("speech_es_1", "es", "es", "Buenos días, ¿dónde está la estación de tren?"),
]

# (folder, model id); the .en checkpoints hear only the English inputs.
MODELS = [
    ("whisper-tiny", "openai/whisper-tiny"),
    ("whisper-base", "openai/whisper-base"),
    ("whisper-small", "openai/whisper-small"),
    ("whisper-tiny.en", "openai/whisper-tiny.en"),
    ("whisper-base.en", "openai/whisper-base.en"),
]

DEBUG_INPUT = "librivox_0870"
PROMPT = "Paddy, Ralph"


def make_speech(out_dir):
    """Says each sentence with espeak-ng and writes it as 16 kHz mono s16le (sox without dither, so a
    second run writes the same bytes)."""
    out_dir.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        for stem, voice, _, sentence in SPEECH:
            raw = pathlib.Path(tmp) / (stem + ".wav")
            subprocess.run(["espeak-ng", "-v", voice, "-w", str(raw), sentence], check=True)
            out = out_dir / (stem + ".wav")
            subprocess.run(["sox", "-D", str(raw), "-r", str(RATE), "-c", "1", "-b", "16", str(out)], check=True)
            print(f"{out.relative_to(ROOT)}: {soundfile.info(str(out)).duration:.2f} s")


def read_s16(path):
    samples, rate = soundfile.read(str(path), dtype="int16")
    if rate != RATE or samples.ndim != 1:
        sys.exit(f"{path} is not 16 kHz mono.")
    return samples


def librivox_words(text):
    """Lower case, every character but letters, digits and apostrophes dropped: the words the word
    error rate counts."""
    words = []
    for word in text.split():
        clean = "".join(c for c in word.lower() if c.isalnum() or c == "'")
        if clean:
            words.append(clean)
    return words


def inputs():
    """Every input, in a stable order: name -> {language, samples (int16), about (for the fixture)}."""
    found = {}
    recordings = []
    for line in (LIBRIVOX / "transcription").read_text().splitlines():
        text, _, rest = line.rpartition("(")
        name = rest.rstrip(") ")
        reference = " ".join(w for w in text.split() if w not in ("<s>", "</s>"))
        samples = read_s16(LIBRIVOX / (name + ".wav"))
        recordings.append(samples)
        found["librivox_" + name.rsplit("-", 1)[1]] = {
            "language": "en",
            "samples": samples,
            "about": {"file": str(LIBRIVOX / (name + ".wav")), "reference": reference},
        }
    if len(recordings) != 5:
        sys.exit(f"{LIBRIVOX} does not hold the five LibriVox recordings; install pocketsphinx-testdata.")
    for stem, voice, language, sentence in SPEECH:
        path = FIXTURES / (stem + ".wav")
        if not path.exists():
            sys.exit(f"{path} is missing; make it with `{sys.argv[0]} speech`.")
        found[stem] = {
            "language": language,
            "samples": read_s16(path),
            "about": {"file": path.name, "espeak_voice": voice, "said": sentence},
        }
    gap = np.zeros(GAP, dtype=np.int16)
    joined = [recordings[0]]
    for samples in recordings[1:]:
        joined += [gap, samples]
    joined = np.concatenate(joined)
    references = " ".join(found[n]["about"]["reference"] for n in found if n.startswith("librivox_"))
    found["librivox_joined"] = {
        "language": "en",
        "samples": joined,
        "about": {
            "recipe": "the five LibriVox recordings in the transcription file's order, 8000 zero samples "
                      "(0.5 s) between each two, none before the first or after the last",
            "samples": int(joined.size),
            "reference": references,
        },
    }
    twice = np.concatenate([joined, gap, joined])
    found["librivox_joined_twice"] = {
        "language": "en",
        "samples": twice,
        "about": {
            "recipe": "librivox_joined, 8000 zero samples (0.5 s), librivox_joined again",
            "samples": int(twice.size),
            "reference": references + " " + references,
            "decoding": "the reference's sequential long-form decoding over 30 s windows (needs timestamps; "
                        "no previous-text conditioning, no temperature fallback); text only",
        },
    }
    return found


def to_float(samples):
    return samples.astype(np.float32) / 32768.0


class Reference:
    """One checkpoint, loaded from its folder, float32 on the CPU."""

    def __init__(self, folder):
        self.processor = WhisperProcessor.from_pretrained(str(folder))
        self.model = WhisperForConditionalGeneration.from_pretrained(str(folder), dtype=torch.float32).eval()
        self.multilingual = self.model.generation_config.is_multilingual
        self.tokenizer = self.processor.tokenizer

    def features(self, samples):
        return self.processor(to_float(samples), sampling_rate=RATE, return_tensors="pt").input_features

    def generate(self, features, language=None, **extra):
        """Greedy decoding; the full sequence (prefix and end token included) and its text."""
        options = dict(num_beams=1, do_sample=False, max_new_tokens=MAX_NEW_TOKENS, return_dict_in_generate=True)
        if self.multilingual:
            options.update(language=language, task="transcribe")
        options.update(extra)
        with torch.no_grad():
            ids = self.model.generate(features, **options).sequences
        return ids[0].tolist(), self.processor.batch_decode(ids, skip_special_tokens=True)[0]

    def long_form(self, samples, language):
        features = self.processor(to_float(samples), sampling_rate=RATE, return_tensors="pt", truncation=False,
                                  padding="longest", return_attention_mask=True)
        options = dict(num_beams=1, do_sample=False, return_timestamps=True, condition_on_prev_tokens=False,
                       attention_mask=features.attention_mask)
        if self.multilingual:
            options.update(language=language, task="transcribe")
        with torch.no_grad():
            ids = self.model.generate(features.input_features, **options)
        return self.processor.batch_decode(ids, skip_special_tokens=True)[0]

    def token(self, text):
        return self.tokenizer.convert_tokens_to_ids(text)


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def greedy_fixture(models_dir, found):
    models = {}
    checkpoints = {}
    prompted = None
    for folder, model_id in MODELS:
        print(f"{model_id} ...", flush=True)
        ref = Reference(models_dir / folder)
        checkpoints[model_id] = {"model_safetensors_sha256": sha256(models_dir / folder / "model.safetensors")}
        results = {}
        for name, entry in found.items():
            if not ref.multilingual and entry["language"] != "en":
                continue
            if name == "librivox_joined_twice":
                results[name] = {"language": entry["language"], "text": ref.long_form(entry["samples"], "en")}
                continue
            features = ref.features(entry["samples"])
            ids, text = ref.generate(features, entry["language"])
            result = {"language": entry["language"], "ids": ids, "text": text}
            if ref.multilingual:
                ids, text = ref.generate(features, None)
                result["detected"] = {"language": ref.tokenizer.convert_ids_to_tokens(ids[1]), "ids": ids,
                                      "text": text}
            results[name] = result
        models[model_id] = results
        if model_id == "openai/whisper-tiny":
            prompted = prompt_fixture(ref, found[DEBUG_INPUT])
    return checkpoints, models, prompted


def prompt_fixture(ref, entry):
    """Decoding after a previous text: <|startofprev|> prompt <|startoftranscript|> <|en|> ..."""
    prompt_ids = ref.processor.get_prompt_ids(PROMPT, return_tensors="pt")
    prefix = [ref.token(t) for t in ("<|startoftranscript|>", "<|en|>", "<|transcribe|>", "<|notimestamps|>")]
    room = MAX_TARGET_POSITIONS - len(prompt_ids) - len(prefix)
    ids, _ = ref.generate(ref.features(entry["samples"]), "en", prompt_ids=prompt_ids,
                          max_new_tokens=min(MAX_NEW_TOKENS, room))
    # What generate hands back without return_dict_in_generate: the transcript after the prompt.
    text = ref.processor.batch_decode([ids[len(prompt_ids):]], skip_special_tokens=True)[0]
    return {
        "model": "openai/whisper-tiny",
        "input": DEBUG_INPUT,
        "prompt": PROMPT,
        "prompt_ids": prompt_ids.tolist(),
        "decoder_prefix": prompt_ids.tolist() + prefix,
        "ids": ids,
        "text": text,
        "about": "get_prompt_ids(prompt) passed to generate as prompt_ids; ids is the whole decoder sequence, "
                 "prompt included; text is the decoded sequence from <|startoftranscript|> on, the prompt left out",
    }


def debug_fixture(models_dir, found):
    ref = Reference(models_dir / "whisper-tiny")
    entry = found[DEBUG_INPUT]
    features = ref.features(entry["samples"])
    prefix = [ref.token(t) for t in ("<|startoftranscript|>", "<|en|>", "<|transcribe|>", "<|notimestamps|>")]
    no_speech = ref.token("<|nocaptions|>")
    with torch.no_grad():
        encoded = ref.model.model.encoder(features).last_hidden_state[0]
        logits = ref.model(input_features=features, decoder_input_ids=torch.tensor([prefix])).logits[0]
        silence = ref.model(input_features=ref.features(np.zeros(5 * RATE, dtype=np.int16)),
                            decoder_input_ids=torch.tensor([prefix[:1]])).logits[0, 0]
    top = torch.topk(logits[-1], 5)
    languages = ref.model.generation_config.lang_to_id
    language_logits = logits[0, list(languages.values())]
    language_probs = torch.softmax(language_logits, dim=-1)
    best = torch.topk(language_probs, 3)
    names = list(languages)
    return {
        "model": "openai/whisper-tiny",
        "input": DEBUG_INPUT,
        "input_file": entry["about"]["file"],
        "encoder_output_shape": list(encoded.shape),
        "encoder_output_row_0_first_8": [float(v) for v in encoded[0, :8]],
        "encoder_output_row_100_first_8": [float(v) for v in encoded[100, :8]],
        "decoder_prefix": prefix,
        "first_step_top5_logits": {
            "about": "the raw logits (nothing suppressed) after the prefix, at its last position",
            "ids": top.indices.tolist(),
            "values": [float(v) for v in top.values],
        },
        "no_speech": {
            "about": "softmax over the whole vocabulary of the logits at the <|startoftranscript|> position, "
                     "the value at <|nocaptions|>",
            "token": no_speech,
            "probability": float(torch.softmax(logits[0], dim=-1)[no_speech]),
            "probability_of_5_s_of_silence": float(torch.softmax(silence, dim=-1)[no_speech]),
        },
        "language_detection": {
            "about": "softmax over the language tokens' logits at the <|startoftranscript|> position, the best 3",
            "languages": [names[i] for i in best.indices.tolist()],
            "probabilities": [float(v) for v in best.values],
        },
    }


def dump(value, indent=0):
    """JSON with two-space indentation, lists of numbers or strings kept on one line."""
    pad = "  " * indent
    if isinstance(value, dict):
        if not value:
            return "{}"
        items = [f'{pad}  {json.dumps(k)}: {dump(v, indent + 1)}' for k, v in value.items()]
        return "{\n" + ",\n".join(items) + "\n" + pad + "}"
    if isinstance(value, list) and any(isinstance(v, (dict, list)) for v in value):
        items = [pad + "  " + dump(v, indent + 1) for v in value]
        return "[\n" + ",\n".join(items) + "\n" + pad + "]"
    return json.dumps(value, ensure_ascii=False)


def write(path, value):
    path.write_text(dump(value) + "\n", encoding="utf-8")
    print(f"wrote {path.relative_to(ROOT)}")


def versions():
    return {"transformers": transformers.__version__, "torch": torch.__version__, "numpy": np.__version__}


def fixtures(models_dir):
    torch.set_num_threads(4)
    found = inputs()
    checkpoints, models, prompted = greedy_fixture(models_dir, found)
    write(FIXTURES / "ref_greedy.json", {
        "about": "What the transformers Whisper reference decodes from each input, made by bench/whisper_reference.py. "
                 "Samples reach the feature extractor as s16 / 32768. Greedy: num_beams=1, do_sample=False, "
                 f"max_new_tokens={MAX_NEW_TOKENS}, no timestamps, no temperature fallback, each checkpoint's "
                 "suppress_tokens and begin_suppress_tokens applied. ids is the whole decoder sequence, from "
                 "<|startoftranscript|> to <|endoftext|>; text is batch_decode(ids, skip_special_tokens=True). "
                 "language is the language forced; detected is the same input with the language left to "
                 "the model (multilingual checkpoints only). The .en checkpoints hear only English inputs.",
        "versions": versions(),
        "checkpoints": checkpoints,
        "inputs": {name: dict(language=e["language"], **e["about"]) for name, e in found.items()},
        "models": models,
        "prompted": prompted,
    })
    write(FIXTURES / "ref_debug_tiny.json", dict(debug_fixture(models_dir, found), versions=versions()))


def word_error_rate(pairs):
    errors = total = 0
    for hypothesis, reference in pairs:
        h, r = librivox_words(hypothesis), librivox_words(reference)
        row = list(range(len(h) + 1))
        for i in range(1, len(r) + 1):
            diagonal, row[0] = row[0], i
            for j in range(1, len(h) + 1):
                diagonal, row[j] = row[j], min(row[j] + 1, row[j - 1] + 1, diagonal + (r[i - 1] != h[j - 1]))
        errors += row[len(h)]
        total += len(r)
    return errors / total


def measure(models_dir):
    """Prints the reference's LibriVox word error rate and the time of one generate on two cores."""
    torch.set_num_threads(4)
    found = inputs()
    librivox = [e for n, e in found.items() if n.startswith("librivox_") and "joined" not in n]
    print(f"transformers {transformers.__version__}, torch {torch.__version__}")
    for folder in ("whisper-tiny", "whisper-base", "whisper-small"):
        ref = Reference(models_dir / folder)
        pairs = [(ref.generate(ref.features(e["samples"]), "en")[1], e["about"]["reference"]) for e in librivox]
        for hypothesis, _ in pairs:
            print(f"  {hypothesis}")
        print(f"{folder}: word error rate {100 * word_error_rate(pairs):.1f} % over the five LibriVox sentences")
    torch.set_num_threads(2)
    ref = Reference(models_dir / "whisper-base")
    twice = found["librivox_joined_twice"]["samples"]
    for seconds in (5, 30):
        features = ref.features(twice[:seconds * RATE])
        ref.generate(features, "en")
        times = []
        for _ in range(3):
            began = time.perf_counter()
            ids, _ = ref.generate(features, "en")
            times.append(time.perf_counter() - began)
        print(f"whisper-base, 2 threads, {seconds} s of LibriVox ({len(ids)} tokens): one generate "
              f"{statistics.median(times):.3f} s (median of 3)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    parser.add_argument("what", choices=("speech", "fixtures", "measure"))
    parser.add_argument("--models", type=pathlib.Path, default=pathlib.Path("/tmp/models"),
                        help="the folder holding the whisper-* checkpoints (default /tmp/models)")
    args = parser.parse_args()
    if args.what == "speech":
        make_speech(FIXTURES)
    elif args.what == "fixtures":
        fixtures(args.models)
    else:
        measure(args.models)


if __name__ == "__main__":
    main()
